// The work of one engine run: work items (a file's slices, or a whole-file check) in a
// queue that workers use as a stack, and the per-file group that tells which item
// completes the file and which one reports its failure.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/manifest/manifest.h"
#include "core/planner/planner.h"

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
  // A file of the install holding the same bytes (manifest path), copied before anything
  // is fetched (engine/local_copy.h); "" for none.
  std::string copy_from = {};
};

// Splits a slice list into `parts` runs in list order: part i gets the positions
// [floor(i*L/P), floor((i+1)*L/P)). parts must be at least 1.
std::vector<std::vector<uint32_t>> split_slices(std::span<const uint32_t> slices, uint32_t parts);

// The items a planned file makes: a Slices item of a file with chunk hashes one per slice
// (each slice is checked on its own, so they may go to different workers), in list order;
// any other Slices item and a VerifyOnly item one with all its slices; other kinds none.
uint32_t work_items_of(const PlanItem& item);

// The work queue. Workers take the last item (a stack); the pace thread reads the length.
// One lock, held only to push, pop or count.
class WorkQueue {
 public:
  // One item; items pushed this way are taken before any planned file.
  void push(WorkItem item);
  // The work of planned files, in plan order, as work_items_of makes it. The plan items are
  // kept as they are and each work item is made only when it is taken (with one FileGroup
  // per file, made when its first item is taken), so a large plan is never held twice.
  void push_planned(std::deque<PlanItem> items);
  std::optional<WorkItem> take_last();
  uint32_t size() const;

 private:
  mutable std::mutex lock_;
  std::vector<WorkItem> items_;
  // Files with work left; only the last one may have handed out some of its items.
  std::deque<PlanItem> planned_;
  std::shared_ptr<FileGroup> open_group_;  // the last planned file's group, once it has one
  uint64_t planned_left_ = 0;              // work items the planned files still make
};

}  // namespace tavlo
