#include "core/engine/state_tracker.h"

#include <algorithm>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "core/platform/platform.h"

namespace tavlo {

namespace {

bool recorded(const FileEntry& entry) { return entry.policy == Policy::Replace; }

size_t hash_of(std::string_view path) { return std::hash<std::string_view>{}(path); }

}  // namespace

uint32_t StateTracker::KeyStore::add(std::string_view key) {
  if (key.size() > 0xffff) throw std::length_error("a recorded path is too long");
  const size_t need = 2 + key.size();
  if (used_ + need > BLOCK) {
    // Offsets are 32 bits: far more paths than any run can hold in memory.
    if (blocks_.size() >= (uint64_t{1} << 32) / BLOCK) throw std::bad_alloc();
    blocks_.push_back(std::make_unique<char[]>(BLOCK));
    used_ = 0;
  }
  char* at = blocks_.back().get() + used_;
  at[0] = static_cast<char>(key.size() & 0xff);
  at[1] = static_cast<char>(key.size() >> 8);
  std::copy(key.begin(), key.end(), at + 2);
  const auto offset = static_cast<uint32_t>((blocks_.size() - 1) * BLOCK + used_);
  used_ += need;
  return offset;
}

std::string_view StateTracker::KeyStore::at(uint32_t offset) const {
  const char* p = blocks_[offset / BLOCK].get() + offset % BLOCK;
  const size_t n = static_cast<unsigned char>(p[0]) | (size_t{static_cast<unsigned char>(p[1])} << 8);
  return {p + 2, n};
}

StateTracker::StateTracker(State initial) : head_(std::move(initial)) {
  // Node by node: the records are never held twice. The map is in path order already.
  while (!head_.files.empty()) {
    auto node = head_.files.extract(head_.files.begin());
    // A path longer than any manifest allows names no file of this install.
    if (node.key().size() > MANIFEST_PATH_LIMIT) continue;
    set_state(find_or_make(node.key()), std::move(node.mapped()));
  }
  sort_new_records();
}

void StateTracker::place(std::vector<uint32_t>& index, size_t hash, uint32_t record) {
  const size_t mask = index.size() - 1;
  size_t i = hash & mask;
  while (index[i] != NO_RECORD) i = (i + 1) & mask;
  index[i] = record;
}

uint32_t StateTracker::find(std::string_view path) const {
  if (index_.empty()) return NO_RECORD;
  const size_t mask = index_.size() - 1;
  for (size_t i = hash_of(path) & mask;; i = (i + 1) & mask) {
    const uint32_t r = index_[i];
    if (r == NO_RECORD || key_of(r) == path) return r;
  }
}

StateTracker::Record& StateTracker::find_or_make(std::string_view path) {
  if (const uint32_t r = find(path); r != NO_RECORD) return records_[r];
  if ((records_.size() + 1) * 4 > index_.size() * 3) {
    std::vector<uint32_t> bigger(std::max<size_t>(64, index_.size() * 2), NO_RECORD);
    for (uint32_t r = 0; r < records_.size(); ++r) place(bigger, hash_of(key_of(r)), r);
    index_ = std::move(bigger);
  }
  if (records_.size() >= NO_RECORD) throw std::bad_alloc();
  Record& made = records_.emplace_back();
  made.key = keys_.add(path);
  place(index_, hash_of(path), static_cast<uint32_t>(records_.size() - 1));
  return made;
}

void StateTracker::set_state(Record& r, FileState fs) {
  r.size = fs.size;
  r.mtime = fs.mtime;
  r.done = std::move(fs.done);
  r.verified = fs.verified;
}

void StateTracker::sort_new_records() {
  const size_t sorted = order_.size();
  if (sorted == records_.size()) return;
  for (size_t r = sorted; r < records_.size(); ++r) order_.push_back(static_cast<uint32_t>(r));
  auto by_path = [this](uint32_t a, uint32_t b) { return key_of(a) < key_of(b); };
  const auto middle = order_.begin() + static_cast<std::ptrdiff_t>(sorted);
  // Records are made in path order when they come from a state file, and often in plan order.
  if (!std::is_sorted(middle, order_.end(), by_path)) std::sort(middle, order_.end(), by_path);
  std::inplace_merge(order_.begin(), middle, order_.end(), by_path);
}

bool StateTracker::mark_pending(const FileEntry& entry, uint64_t slice_size, std::span<const uint32_t> slices) {
  if (!recorded(entry) || slices.empty()) return false;
  const uint32_t n = slices_of(entry, slice_size);
  std::lock_guard<std::mutex> guard(lock_);
  generation_.fetch_add(1);
  const uint32_t r = find(entry.path);
  if (r == NO_RECORD) return false;
  Record& fs = records_[r];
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
  const size_t before = records_.size();
  Record& fs = find_or_make(entry.path);
  if (records_.size() != before) {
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
  Record& r = find_or_make(entry.path);
  set_state(r, std::move(fs));
  // A file checked twice in a run keeps the second check's times.
  r.checked = true;
  r.checked_mtime_ns = seen.mtime_ns;
  r.checked_ctime_ns = seen.ctime_ns;
}

void StateTracker::keep_complete(const std::string& install_folder, const FileEntry& entry, uint64_t slice_size) {
  if (!recorded(entry)) return;
  {
    std::lock_guard<std::mutex> guard(lock_);
    const uint32_t r = find(entry.path);
    if (r != NO_RECORD && records_[r].verified) return;
  }
  const uint32_t n = slices_of(entry, slice_size);
  int64_t mtime = 0;
  if (auto info = platform::file_info(local_path(install_folder, entry.path)); info && info->mtime >= 0)
    mtime = info->mtime;
  FileState fs{entry.size, mtime, SliceFlags(n, true), true};
  std::lock_guard<std::mutex> guard(lock_);
  generation_.fetch_add(1);
  set_state(find_or_make(entry.path), std::move(fs));
}

std::vector<std::string> StateTracker::unverify_moved(const std::string& install_folder, bool only_checked) {
  std::vector<std::string> moved;
  std::lock_guard<std::mutex> guard(lock_);
  auto unverify = [&](uint32_t r) {
    generation_.fetch_add(1);
    records_[r].verified = false;
    moved.emplace_back(key_of(r));
  };
  // Files checked in this run first, in the order their records were made.
  for (uint32_t r = 0; r < records_.size(); ++r) {
    const Record& fs = records_[r];
    if (!fs.verified || !fs.checked) continue;
    platform::FileInfo seen;
    seen.is_file = true;
    seen.size = fs.size;
    seen.mtime_ns = fs.checked_mtime_ns;
    seen.ctime_ns = fs.checked_ctime_ns;
    auto now = platform::file_info(local_path(install_folder, key_of(r)));
    if (!now || !now->same_stamp(seen)) unverify(r);
  }
  if (only_checked) return moved;
  sort_new_records();
  for (uint32_t r : order_) {
    const Record& fs = records_[r];
    if (!fs.verified || fs.checked) continue;
    auto now = platform::file_info(local_path(install_folder, key_of(r)));
    // An empty file has no bytes to change; its time alone says nothing.
    const bool same = now && now->is_file && now->size == fs.size && (fs.size == 0 || now->mtime == fs.mtime);
    if (!same) unverify(r);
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
  // Saves are one at a time (save_lock_), so order_ stays as sorted here until the last piece;
  // a record made or changed meanwhile raised the generation and is saved next time.
  constexpr size_t PIECE_RECORDS = 4096;
  std::string piece;
  size_t next = 0;
  for (bool more = true; more;) {
    piece.clear();
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (next == 0) {
        sort_new_records();
        piece = state_text_head(head_);
      }
      const size_t end = std::min(order_.size(), next + PIECE_RECORDS);
      for (; next < end; ++next) {
        const uint32_t r = order_[next];
        append_state_record(piece, key_of(r), state_of(records_[r]), next == 0);
      }
      more = next < order_.size();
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
  for (uint32_t r = 0; r < records_.size(); ++r) copy.files.emplace(key_of(r), state_of(records_[r]));
  return copy;
}

void run_state_saver(StateTracker& tracker, const std::string& path, const std::atomic<bool>& stop, EngineClock& clock,
                     SaverTiming timing) {
  auto last = clock.now();
  auto released = last;
  bool saved_once = false;
  uint64_t saved_generation = 0;
  for (;;) {
    if (stop.load()) return;
    clock.sleep_for(timing.step);
    if (clock.now() - released >= timing.release) {
      platform::release_free_memory();
      released = clock.now();
    }
    if (clock.now() - last < timing.period) continue;
    if (!saved_once || tracker.generation() != saved_generation) saved_generation = tracker.save_snapshot(path);
    last = clock.now();
    saved_once = true;
  }
}

}  // namespace tavlo
