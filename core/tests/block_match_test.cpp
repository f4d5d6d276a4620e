// The matcher: plans for edits of every kind, each checked by rebuilding the new file from the
// old one and the fetched ranges.
#include "core/delta/block_match.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/delta/block_sums.h"
#include "core/tests/delta_fixtures.h"
#include "tests/support/scripted_source.h"

namespace tavlo {
namespace {

using testing::noise;
using testing::ScriptedBody;
using testing::sums_of;

DeltaPlan plan_for(const std::string& old_bytes, const std::string& new_bytes, uint32_t block_size,
                   std::vector<size_t> pieces = {}) {
  ScriptedBody local(old_bytes, std::move(pieces));
  auto plan = match_blocks(sums_of(new_bytes, block_size), local);
  EXPECT_TRUE(plan.ok()) << (plan ? "" : plan.error().text());
  return plan ? *plan : DeltaPlan{};
}

// Rebuilds the new file from old and the plan, fetching missing ranges from new_bytes, and
// checks that the pieces tile the file and neighbours are merged.
void expect_rebuilds(const DeltaPlan& plan, const std::string& old_bytes, const std::string& new_bytes) {
  std::string built;
  for (size_t i = 0; i < plan.pieces.size(); ++i) {
    const DeltaPiece& p = plan.pieces[i];
    ASSERT_EQ(p.offset, built.size());
    ASSERT_GT(p.length, 0u);
    if (p.local) {
      ASSERT_LE(p.local_offset + p.length, old_bytes.size());
      built += old_bytes.substr(p.local_offset, p.length);
    } else {
      built += new_bytes.substr(p.offset, p.length);
    }
    if (i > 0) {
      const DeltaPiece& q = plan.pieces[i - 1];
      EXPECT_FALSE(!q.local && !p.local) << "fetched ranges not merged at " << p.offset;
      EXPECT_FALSE(q.local && p.local && q.local_offset + q.length == p.local_offset)
          << "local ranges not merged at " << p.offset;
    }
  }
  EXPECT_EQ(built, new_bytes);
}

TEST(BlockMatchTest, PlansForEveryKindOfEdit) {
  const uint32_t B = 64;
  const std::string old20 = noise(20 * B, 11);  // 20 whole blocks
  const std::string a = noise(B, 12), b = noise(B, 13);
  struct Case {
    const char* name;
    std::string old_bytes, new_bytes;
    uint64_t missing;  // bytes to fetch
  } cases[] = {
      {"same file", old20, old20, 0},
      {"insert at start", old20, "0123456789" + old20, B},
      {"insert in middle", old20, old20.substr(0, 640) + "xyz" + old20.substr(640), B},
      {"delete in middle", old20, old20.substr(0, 640) + old20.substr(740), 0},
      {"one byte changed", old20, old20.substr(0, 700) + "!" + old20.substr(701), B},
      {"append", old20, old20 + "tail", 4},
      {"short last block changed", old20 + "abcde", old20 + "abcdX", 5},
      {"short last block kept", old20 + "abcde", old20 + "abcde", 0},
      {"truncated to a short block", old20, old20.substr(0, 30), 0},
      {"last bytes only", old20, old20.substr(old20.size() - 30), 0},
      {"halves swapped", old20, old20.substr(640) + old20.substr(0, 640), 0},
      {"repeated blocks", b + a, a + a + a + b, 0},
      {"empty new file", old20, "", 0},
      {"empty local file", "", old20, 20 * B},
      {"local shorter than a block", "abc", "abcdefgh", 8},
      {"nothing in common", old20, noise(10 * B + 7, 99), 10 * B + 7},
  };
  for (const auto& c : cases) {
    for (std::vector<size_t> pieces : {std::vector<size_t>{}, {1}, {B + 1, 3}}) {
      SCOPED_TRACE(std::string(c.name) + ", read pieces " + std::to_string(pieces.empty() ? 0 : pieces[0]));
      DeltaPlan plan = plan_for(c.old_bytes, c.new_bytes, B, pieces);
      EXPECT_EQ(plan.missing_bytes(), c.missing);
      EXPECT_EQ(plan.local_bytes() + plan.missing_bytes(), c.new_bytes.size());
      expect_rebuilds(plan, c.old_bytes, c.new_bytes);
    }
  }
}

TEST(BlockMatchTest, MergesAdjacentPieces) {
  const uint32_t B = 64;
  const std::string old_bytes = noise(10 * B, 21);
  // Blocks 2..4 and 6 changed, block 5 kept: two fetched ranges around one local block.
  std::string new_bytes = old_bytes;
  for (size_t at : {2 * B, 3 * B, 4 * B, 6 * B}) new_bytes[at] ^= 1;
  DeltaPlan plan = plan_for(old_bytes, new_bytes, B);
  const std::vector<DeltaPiece> want = {{0, 2 * B, true, 0},
                                        {2 * B, 3 * B, false, 0},
                                        {5 * B, B, true, 5 * B},
                                        {6 * B, B, false, 0},
                                        {7 * B, 3 * B, true, 7 * B}};
  EXPECT_EQ(plan.pieces, want);
  EXPECT_EQ(plan.missing_ranges(), 2u);

  limit_missing_ranges(plan, 1);
  const std::vector<DeltaPiece> joined = {{0, 2 * B, true, 0}, {2 * B, 5 * B, false, 0}, {7 * B, 3 * B, true, 7 * B}};
  EXPECT_EQ(plan.pieces, joined);
  expect_rebuilds(plan, old_bytes, new_bytes);
}

TEST(BlockMatchTest, LimitJoinsTheClosestRangesFirst) {
  const uint32_t B = 64;
  const std::string old_bytes = noise(40 * B, 31);
  std::string new_bytes = old_bytes;
  // Changed blocks 1, 3 (gap of 1), 10 (gap of 6), 30 (gap of 19).
  for (size_t blk : {1u, 3u, 10u, 30u}) new_bytes[blk * B] ^= 1;
  for (size_t max : {4u, 3u, 2u, 1u, 0u}) {
    DeltaPlan plan = plan_for(old_bytes, new_bytes, B);
    limit_missing_ranges(plan, max);
    const uint64_t want[] = {4 * B, 5 * B, 11 * B, 30 * B, 30 * B};
    EXPECT_EQ(plan.missing_ranges(), std::max<size_t>(std::min<size_t>(max, 4), 1)) << max;
    EXPECT_EQ(plan.missing_bytes(), want[4 - max]) << max;
    expect_rebuilds(plan, old_bytes, new_bytes);
  }
}

TEST(BlockMatchTest, FindsMovedDataAcrossTheReadBuffer) {
  // Large enough that the scan's buffer is refilled and compacted many times.
  const uint32_t B = 4096;
  const std::string old_bytes = noise(3 << 20, 41) + "end";
  std::string new_bytes = noise(1000, 42) + old_bytes.substr(2 << 20) + old_bytes.substr(0, 1 << 20) + noise(5000, 43) +
                          old_bytes.substr(1 << 20, (1 << 20) - 1) + old_bytes.substr(old_bytes.size() - 20);
  DeltaPlan plan = plan_for(old_bytes, new_bytes, B, {100000});
  expect_rebuilds(plan, old_bytes, new_bytes);
  // Each edit costs at most two blocks beyond its own bytes.
  EXPECT_LE(plan.missing_bytes(), 1000u + 5000u + 3 * 2 * B);
}

// Most offsets are passed over without a look at the block index; one whose checksum is that
// of a block already placed (a repeat) is looked at and passed, wherever the bytes read so far
// end, and the scan goes on to the blocks after it.
TEST(BlockMatchTest, ARepeatOfAPlacedBlockDoesNotEndTheScan) {
  const uint32_t B = 64;
  const std::string a = noise(B, 61), b = noise(B, 62);
  // With reads of 1000 bytes the held bytes end at 3000, where the window starts at 2936.
  const std::string old_bytes = a + noise(2936 - B, 63) + a + noise(500, 64) + b + noise(100, 65);
  for (std::vector<size_t> pieces : {std::vector<size_t>{}, {1}, {1000}, {B + 1, 3}}) {
    SCOPED_TRACE("read pieces " + std::to_string(pieces.empty() ? 0 : pieces[0]));
    DeltaPlan plan = plan_for(old_bytes, a + b, B, pieces);
    EXPECT_EQ(plan.missing_bytes(), 0u);
    expect_rebuilds(plan, old_bytes, a + b);
  }
}

TEST(BlockMatchTest, ReadFailureAndCancelAreErrors) {
  const std::string old_bytes = noise(10000, 51);
  const BlockSums sums = sums_of(old_bytes, 64);
  ScriptedBody failing(old_bytes, {}, 5000);
  auto r = match_blocks(sums, failing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "device error");

  ScriptedBody local(old_bytes, {1000});
  uint64_t seen = 0;
  auto c = match_blocks(sums, local, [&](uint64_t n) { return (seen += n) < 3000; });
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text(), "match cancelled");
}

}  // namespace
}  // namespace tavlo
