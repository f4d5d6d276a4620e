/*
 * Hands out a run's work from two stores under one lock: ready-made items, and planned files that
 * are cut into items only as workers take them. Both are emptied from the back. The count of
 * planned items is kept in step with what work_items_of gives for the files left, so the length is
 * known without walking the plan.
 */
#include "core/engine/work_queue.h"

#include <algorithm>
#include <cassert>
#include <iterator>

namespace tavlo {

std::vector<std::vector<uint32_t>> split_slices(std::span<const uint32_t> slices, uint32_t parts) {
  assert(parts >= 1);
  const uint64_t len = slices.size();
  std::vector<std::vector<uint32_t>> out;
  out.reserve(parts);
  for (uint64_t i = 0; i < parts; ++i) {
    // Five slices in two parts are cut at 0, 2 and 5; with more parts than slices, some runs are
    // empty.
    const uint64_t from = i * len / parts;
    const uint64_t to = (i + 1) * len / parts;
    out.emplace_back(slices.begin() + static_cast<ptrdiff_t>(from), slices.begin() + static_cast<ptrdiff_t>(to));
  }
  return out;
}

uint32_t work_items_of(const PlanItem& item) {
  switch (item.action.kind) {
    case PlanAction::Kind::VerifyOnly: return 1;
    case PlanAction::Kind::Slices:
      return item.entry->chunks ? std::max<uint32_t>(1, static_cast<uint32_t>(item.action.slices.size())) : 1;
    default: return 0;
  }
}

void WorkQueue::push_planned(std::deque<PlanItem> items) {
  // A file without items must not get in: take_last would still count one off planned_left_ for
  // it.
  std::erase_if(items, [](const PlanItem& i) { return work_items_of(i) == 0; });
  uint64_t count = 0;
  for (const PlanItem& i : items) count += work_items_of(i);
  std::lock_guard<std::mutex> guard(lock_);
  if (planned_.empty()) {
    planned_ = std::move(items);
  } else {
    planned_.insert(planned_.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
  }
  planned_left_ += count;
}

void WorkQueue::push(WorkItem item) {
  std::lock_guard<std::mutex> guard(lock_);
  items_.push_back(std::move(item));
}

std::optional<WorkItem> WorkQueue::take_last() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!items_.empty()) {
    WorkItem item = std::move(items_.back());
    items_.pop_back();
    return item;
  }
  if (planned_.empty()) return std::nullopt;
  PlanItem& file = planned_.back();
  const uint32_t parts = work_items_of(file);
  // Made before any slice is removed, because parts shrinks with each take and the group must
  // count all of the file's items.
  if (!open_group_) open_group_ = std::make_shared<FileGroup>(parts);
  --planned_left_;
  SmallList& slices = file.action.slices;
  if (parts > 1 && slices.size() > 1) {
    // One slice of several: the file stays, the last slice goes.
    WorkItem item{{slices.back()}, file.entry, open_group_};
    slices.pop_back();
    return item;
  }
  // Slices {4, 7} with chunk hashes give 7 first, then 4 here, which ends the file.
  WorkItem item{slices.to_vector(), std::move(file.entry), std::move(open_group_)};
  open_group_.reset();
  // Each block of the plan is given back once its last item is taken.
  planned_.pop_back();
  return item;
}

uint32_t WorkQueue::size() const {
  std::lock_guard<std::mutex> guard(lock_);
  return static_cast<uint32_t>(std::min<uint64_t>(items_.size() + planned_left_, UINT32_MAX));
}

}  // namespace tavlo
