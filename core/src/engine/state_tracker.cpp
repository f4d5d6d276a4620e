#include "engine/state_tracker.h"

#include <optional>
#include <utility>

#include "platform/platform.h"

namespace tavlo {

namespace {

bool recorded(const FileEntry& entry) { return entry.policy == Policy::Replace; }

}  // namespace

bool StateTracker::mark_pending(const FileEntry& entry, uint64_t slice_size, std::span<const uint32_t> slices) {
  if (!recorded(entry) || slices.empty()) return false;
  const uint32_t n = slices_of(entry, slice_size);
  std::lock_guard<std::mutex> guard(lock_);
  generation_.fetch_add(1);
  auto it = state_.files.find(entry.path);
  if (it == state_.files.end()) return false;
  FileState& fs = it->second;
  if (fs.done.size() != n) fs.done.assign(n, false);
  for (uint32_t i : slices)
    if (i < fs.done.size()) fs.done[i] = false;
  return std::exchange(fs.verified, false);
}

std::vector<uint32_t> StateTracker::unverified_done(const FileEntry& entry, uint64_t slice_size) const {
  std::vector<uint32_t> out;
  if (!recorded(entry)) return out;
  const uint32_t n = slices_of(entry, slice_size);
  std::lock_guard<std::mutex> guard(lock_);
  auto it = state_.files.find(entry.path);
  if (it == state_.files.end() || it->second.verified || it->second.done.size() != n) return out;
  for (uint32_t i = 0; i < n; ++i)
    if (it->second.done[i]) out.push_back(i);
  return out;
}

void StateTracker::mark_slice_done(const FileEntry& entry, uint64_t slice_size, uint32_t index) {
  if (!recorded(entry)) return;
  const uint32_t n = slices_of(entry, slice_size);
  std::lock_guard<std::mutex> guard(lock_);
  generation_.fetch_add(1);
  auto [it, inserted] = state_.files.try_emplace(entry.path);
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
  if (index < n) fs.done[index] = true;
}

void StateTracker::mark_complete(const std::string& install_folder, const FileEntry& entry, uint64_t slice_size) {
  if (!recorded(entry)) return;
  const uint32_t n = slices_of(entry, slice_size);
  int64_t mtime = 0;
  if (auto info = platform::file_info(local_path(install_folder, entry.path)); info && info->mtime >= 0)
    mtime = info->mtime;
  FileState fs{entry.size, mtime, std::vector<bool>(n, true), true};
  std::lock_guard<std::mutex> guard(lock_);
  generation_.fetch_add(1);
  state_.files[entry.path] = std::move(fs);
}

uint64_t StateTracker::save_snapshot(const std::string& path) {
  const uint64_t gen = generation_.load();
  std::optional<State> copy;
  {
    std::lock_guard<std::mutex> guard(lock_);
    copy.emplace(state_);
  }
  (void)save_state(*copy, path);
  return gen;
}

State StateTracker::snapshot() const {
  std::lock_guard<std::mutex> guard(lock_);
  return state_;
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
