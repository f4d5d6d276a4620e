// Work splitting: slices shared out among parts, and the queue of work items taken from the
// end of the plan.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "core/engine/work_queue.h"
#include "core/planner/planner.h"

namespace tavlo {
namespace {

constexpr uint64_t CHUNK = 1000;

TEST(SplitSlices, PartsTakeConsecutiveRunsInListOrder) {
  struct Case {
    std::vector<uint32_t> list;
    uint32_t parts;
    std::vector<std::vector<uint32_t>> want;
  };
  const std::vector<Case> cases = {
      // One part per slice.
      {{0, 1, 2, 3, 4}, 5, {{0}, {1}, {2}, {3}, {4}}},
      // One part holds all, in list order.
      {{0, 1, 2, 3, 4}, 1, {{0, 1, 2, 3, 4}}},
      // Uneven: floor(i*L/P) boundaries give 1, 2, 2.
      {{3, 5, 7, 9, 11}, 3, {{3}, {5, 7}, {9, 11}}},
      // An empty list in one part is one item with no slices (a whole-file check).
      {{}, 1, {{}}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_slices(c.list, c.parts), c.want);
}

TEST(WorkQueue, PlannedFilesGiveTheirItemsWhenTakenLastFirst) {
  auto make = [](const std::string& path, bool chunked) {
    FileEntry e;
    e.path = path;
    e.size = 5 * CHUNK;
    if (chunked) e.chunks = ChunkHashes(std::vector<Hash>(5));
    return e;
  };
  std::deque<PlanItem> plan = {
      {make("a", true), PlanAction::fetch({1, 3, 4})},  // one item per slice
      {make("b", false), PlanAction::fetch({0, 2})},    // one item, all its slices
      {make("c", false), PlanAction::verify_only()},    // one item, no slices
      {make("d", true), PlanAction::already_complete()}, {make("e", false), PlanAction::create_empty()},
      {make("f", true), PlanAction::verify_only()},
  };
  std::vector<const FileEntry*> entries;
  for (const PlanItem& i : plan) entries.push_back(i.entry.get());
  const std::vector<uint32_t> items_of = {3, 1, 1, 0, 0, 1};
  for (size_t i = 0; i < plan.size(); ++i) EXPECT_EQ(work_items_of(plan[i]), items_of[i]) << i;

  WorkQueue queue;
  queue.push_planned(std::move(plan));
  auto file = std::make_shared<const FileEntry>(make("pushed", false));
  queue.push(WorkItem{{7}, file, std::make_shared<FileGroup>(1)});
  EXPECT_EQ(queue.size(), 7u);

  struct Want {
    const FileEntry* entry;
    std::vector<uint32_t> slices;
    uint32_t parts;
  };
  // A pushed item first, then the planned files from the last, each file's slices from its last.
  const std::vector<Want> want = {{file.get(), {7}, 1},    {entries[5], {}, 1},  {entries[2], {}, 1},
                                  {entries[1], {0, 2}, 1}, {entries[0], {4}, 3}, {entries[0], {3}, 3},
                                  {entries[0], {1}, 3}};
  std::shared_ptr<FileGroup> group_of_a;
  for (size_t i = 0; i < want.size(); ++i) {
    auto item = queue.take_last();
    ASSERT_TRUE(item) << i;
    EXPECT_EQ(item->entry.get(), want[i].entry) << i;
    EXPECT_EQ(item->slices, want[i].slices) << i;
    ASSERT_TRUE(item->group) << i;
    EXPECT_EQ(item->group->remaining_parts.load(), want[i].parts) << i;
    EXPECT_EQ(queue.size(), want.size() - i - 1) << i;
    if (want[i].entry != entries[0]) continue;
    // Every slice of one file shares the file's one group.
    if (!group_of_a) group_of_a = item->group;
    EXPECT_EQ(item->group, group_of_a) << i;
  }
  EXPECT_FALSE(queue.take_last());
  EXPECT_EQ(queue.size(), 0u);
}

}  // namespace
}  // namespace tavlo
