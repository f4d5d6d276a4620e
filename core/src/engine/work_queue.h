// The work of one engine run: work items (a file's slices, or a whole-file check) in a
// queue that workers use as a stack, and the per-file group that tells which item
// completes the file and which one reports its failure.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "manifest/manifest.h"

namespace tavlo {

// Shared by every work item of one file.
struct FileGroup {
  explicit FileGroup(uint32_t parts) : remaining_parts(parts) {}
  // Items of the file not yet finished; the item that brings it to 0 records the file.
  std::atomic<uint32_t> remaining_parts;
  // Set by the first item of the file that fails; that item alone reports the file.
  std::atomic<bool> failed{false};
};

struct WorkItem {
  // Slices to fetch. Empty: nothing to fetch; the file's last check reads it whole.
  std::vector<uint32_t> slices;
  std::shared_ptr<const FileEntry> entry;
  std::shared_ptr<FileGroup> group;
  // The whole file, rebuilt from its local copy where its block sums allow (engine/rebuild.h).
  bool rebuild = false;
};

// Splits a slice list into `parts` runs in list order: part i gets the positions
// [floor(i*L/P), floor((i+1)*L/P)). parts must be at least 1.
std::vector<std::vector<uint32_t>> split_slices(std::span<const uint32_t> slices, uint32_t parts);

// The work queue. Workers take the last item (a stack); the pace thread reads the length.
// One lock, held only to push, pop or count.
class WorkQueue {
 public:
  void push(WorkItem item);
  std::optional<WorkItem> take_last();
  uint32_t size() const;

 private:
  mutable std::mutex lock_;
  std::vector<WorkItem> items_;
};

}  // namespace tavlo
