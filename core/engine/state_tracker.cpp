#include "core/engine/state_tracker.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "core/platform/platform.h"

namespace tavlo {

namespace {

bool recorded(const FileEntry& entry) { return entry.policy == Policy::Replace; }

}  // namespace

StateTracker::StateTracker(State initial) : head_(std::move(initial)) {
  // Node by node: the records are never held twice.
  while (!head_.files.empty()) {
    auto node = head_.files.extract(head_.files.begin());
    Tracked t;
    static_cast<FileState&>(t) = std::move(node.mapped());
    records_.emplace_hint(records_.end(), std::move(node.key()), std::move(t));
  }
}

bool StateTracker::mark_pending(const FileEntry& entry, uint64_t slice_size, std::span<const uint32_t> slices) {
  if (!recorded(entry) || slices.empty()) return false;
  const uint32_t n = slices_of(entry, slice_size);
  std::lock_guard<std::mutex> guard(lock_);
  generation_.fetch_add(1);
  auto it = records_.find(entry.path);
  if (it == records_.end()) return false;
  FileState& fs = it->second;
  if (fs.done.size() != n) fs.done.assign(n, false);
  for (uint32_t i : slices)
    if (i < fs.done.size()) fs.done.set(i, false);
  return std::exchange(fs.verified, false);
}

void StateTracker::mark_slice_done(const FileEntry& entry, uint64_t slice_size, uint32_t index) {
  if (!recorded(entry)) return;
  const uint32_t n = slices_of(entry, slice_size);
  std::lock_guard<std::mutex> guard(lock_);
  generation_.fetch_add(1);
  auto [it, inserted] = records_.try_emplace(entry.path);
  FileState& fs = it->second;
  if (inserted) {
    fs.size = entry.size;
    fs.mtime = 0;
    fs.done.assign(n, false);
    fs.verified = false;
  } else if (fs.done.size() != n) {
    fs.done.assign(n, false);
    fs.verified = false;
  }
  fs.size = entry.size;
  if (index < n) fs.done.set(index, true);
}

void StateTracker::mark_complete(const FileEntry& entry, uint64_t slice_size, const platform::FileInfo& seen) {
  if (!recorded(entry)) return;
  const uint32_t n = slices_of(entry, slice_size);
  FileState fs{entry.size, std::max<int64_t>(seen.mtime, 0), SliceFlags(n, true), true};
  std::lock_guard<std::mutex> guard(lock_);
  generation_.fetch_add(1);
  auto it = records_.try_emplace(entry.path).first;
  static_cast<FileState&>(it->second) = std::move(fs);
  // A file checked twice in a run keeps the second check's times.
  const Checked check{it, seen.mtime_ns, seen.ctime_ns};
  if (it->second.checked == NOT_CHECKED) {
    it->second.checked = static_cast<uint32_t>(checked_.size());
    checked_.push_back(check);
  } else {
    checked_[it->second.checked] = check;
  }
}

void StateTracker::keep_complete(const std::string& install_folder, const FileEntry& entry, uint64_t slice_size) {
  if (!recorded(entry)) return;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = records_.find(entry.path);
    if (it != records_.end() && it->second.verified) return;
  }
  const uint32_t n = slices_of(entry, slice_size);
  int64_t mtime = 0;
  if (auto info = platform::file_info(local_path(install_folder, entry.path)); info && info->mtime >= 0)
    mtime = info->mtime;
  FileState fs{entry.size, mtime, SliceFlags(n, true), true};
  std::lock_guard<std::mutex> guard(lock_);
  generation_.fetch_add(1);
  static_cast<FileState&>(records_[entry.path]) = std::move(fs);
}

std::vector<std::string> StateTracker::unverify_moved(const std::string& install_folder, bool only_checked) {
  std::vector<std::string> moved;
  std::lock_guard<std::mutex> guard(lock_);
  auto unverify = [&](const std::string& path, FileState& fs) {
    generation_.fetch_add(1);
    fs.verified = false;
    moved.push_back(path);
  };
  for (const Checked& c : checked_) {
    const std::string& path = c.record->first;
    FileState& fs = c.record->second;
    if (!fs.verified) continue;
    platform::FileInfo seen;
    seen.is_file = true;
    seen.size = fs.size;
    seen.mtime_ns = c.mtime_ns;
    seen.ctime_ns = c.ctime_ns;
    auto now = platform::file_info(local_path(install_folder, path));
    if (!now || !now->same_stamp(seen)) unverify(path, fs);
  }
  if (only_checked) return moved;
  for (auto& [path, fs] : records_) {
    if (!fs.verified || fs.checked != NOT_CHECKED) continue;
    auto now = platform::file_info(local_path(install_folder, path));
    // An empty file has no bytes to change; its time alone says nothing.
    const bool same = now && now->is_file && now->size == fs.size && (fs.size == 0 || now->mtime == fs.mtime);
    if (!same) unverify(path, fs);
  }
  return moved;
}

uint64_t StateTracker::save_snapshot(const std::string& path) {
  const uint64_t gen = generation_.load();
  std::lock_guard<std::mutex> guard(save_lock_);
  if (durability_failed_) return gen;
  (void)save_state_with(path, [&](platform::File& file) -> IoStatus {
    if (auto wrote = write_records(file); !wrote) return wrote;
    // Every record written was made before it was read here, and the file takes their place
    // only after this step: it never names bytes that a power loss could still take.
    if (durability_step_) {
      if (auto made = durability_step_(); !made) {
        durability_failed_ = made.error();
        return made;
      }
    }
    return {};
  });
  return gen;
}

IoStatus StateTracker::write_records(platform::File& file) {
  // The text is made under the lock a piece at a time and written outside it: the run never
  // holds the whole text, nor a copy of the records, and workers wait for one piece at most.
  // Records are never dropped, so the walk resumes after the last path written; a record
  // made or changed behind it meanwhile raised the generation and is saved next time.
  constexpr size_t PIECE_RECORDS = 4096;
  std::string piece;
  std::string last;
  bool first = true;
  for (bool more = true; more;) {
    piece.clear();
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (first) piece = state_text_head(head_);
      auto it = first ? records_.begin() : records_.upper_bound(last);
      for (size_t n = 0; it != records_.end() && n < PIECE_RECORDS; ++it, ++n) {
        append_state_record(piece, it->first, it->second, first);
        first = false;
        last = it->first;
      }
      more = it != records_.end();
    }
    if (!more) piece += STATE_TEXT_TAIL;
    if (auto wrote = file.write_all(piece.data(), piece.size()); !wrote) return wrote;
  }
  return {};
}

std::optional<IoError> StateTracker::durability_failure() const {
  std::lock_guard<std::mutex> guard(save_lock_);
  return durability_failed_;
}

State StateTracker::snapshot() const {
  std::lock_guard<std::mutex> guard(lock_);
  State copy = head_;
  for (const auto& [path, record] : records_) copy.files.emplace_hint(copy.files.end(), path, record);
  return copy;
}

void run_state_saver(StateTracker& tracker, const std::string& path, const std::atomic<bool>& stop, EngineClock& clock,
                     SaverTiming timing) {
  auto last = clock.now();
  bool saved_once = false;
  uint64_t saved_generation = 0;
  for (;;) {
    if (stop.load()) return;
    clock.sleep_for(timing.step);
    if (clock.now() - last < timing.period) continue;
    if (!saved_once || tracker.generation() != saved_generation) saved_generation = tracker.save_snapshot(path);
    last = clock.now();
    saved_once = true;
  }
}

}  // namespace tavlo
