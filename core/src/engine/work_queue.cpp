#include "engine/work_queue.h"

#include <cassert>

namespace tavlo {

std::vector<std::vector<uint32_t>> split_slices(std::span<const uint32_t> slices, uint32_t parts) {
  assert(parts >= 1);
  const uint64_t len = slices.size();
  std::vector<std::vector<uint32_t>> out;
  out.reserve(parts);
  for (uint64_t i = 0; i < parts; ++i) {
    const uint64_t from = i * len / parts;
    const uint64_t to = (i + 1) * len / parts;
    out.emplace_back(slices.begin() + static_cast<ptrdiff_t>(from), slices.begin() + static_cast<ptrdiff_t>(to));
  }
  return out;
}

void WorkQueue::push(WorkItem item) {
  std::lock_guard<std::mutex> guard(lock_);
  items_.push_back(std::move(item));
}

std::optional<WorkItem> WorkQueue::take_last() {
  std::lock_guard<std::mutex> guard(lock_);
  if (items_.empty()) return std::nullopt;
  WorkItem item = std::move(items_.back());
  items_.pop_back();
  return item;
}

uint32_t WorkQueue::size() const {
  std::lock_guard<std::mutex> guard(lock_);
  return static_cast<uint32_t>(items_.size());
}

}  // namespace tavlo
