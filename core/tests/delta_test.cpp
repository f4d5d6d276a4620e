// Block sums and the matcher: the side object's round trip and strict reading, the rolling
// checksum, and plans for edits of every kind, each checked by rebuilding the new file from
// the old one and the fetched ranges.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "delta/block_match.h"
#include "delta/block_sums.h"
#include "scripted_source.h"

namespace tavlo {
namespace {

using testing::ScriptedBody;

std::string noise(size_t n, uint64_t seed) {
  std::string s(n, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

BlockSums sums_of(const std::string& bytes, uint32_t block_size) {
  BlockSumBuilder b(block_size);
  b.update(bytes.data(), bytes.size());
  return b.finish();
}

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

TEST(RollingSumTest, RollingAgreesWithComputingAfresh) {
  const std::string data = noise(5000, 1) + std::string(3000, '\xff') + std::string(3000, '\0');
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  for (size_t len : {1u, 2u, 64u, 1000u, 4096u}) {
    RollingSum sum(p, len);
    for (size_t i = 0; i + len < data.size(); ++i) {
      sum.roll(p[i], p[i + len]);
      ASSERT_EQ(sum.value(), RollingSum(p + i + 1, len).value()) << "len " << len << " at " << i + 1;
    }
  }
}

TEST(BlockSumsTest, BuilderFedInAnyPiecesAgreesWithOneRead) {
  for (size_t size : {0u, 1u, 63u, 64u, 65u, 1000u, 300000u}) {
    const std::string data = noise(size, size);
    const BlockSums whole = sums_of(data, 64);
    EXPECT_EQ(whole.file_size, size);
    EXPECT_EQ(whole.block_count(), (size + 63) / 64);
    for (std::vector<size_t> pieces : {std::vector<size_t>{1}, {63}, {65}, {7, 200}}) {
      ScriptedBody in(data, pieces);
      auto sums = compute_block_sums(in, 64);
      ASSERT_TRUE(sums.ok());
      EXPECT_EQ(*sums, whole) << "size " << size;
    }
  }
}

// A publisher makes the sums of a large file in runs of whole blocks on several threads and
// joins them in file order: the same sums as one pass.
TEST(BlockSumsTest, SharesAppendedInOrderAgreeWithOnePass) {
  const std::string data = noise(300000, 9);
  const BlockSums whole = sums_of(data, 64);
  for (size_t run : {64u, 640u, 65536u, 299968u}) {
    BlockSumBuilder joined(64);
    for (size_t at = 0; at < data.size(); at += run) {
      BlockSumBuilder share(64);
      share.update(data.data() + at, std::min(run, data.size() - at));
      joined.append(share.finish());
    }
    EXPECT_EQ(joined.finish(), whole) << "runs of " << run;
  }
}

TEST(BlockSumsTest, BlockSizeGrowsWithTheFileWithinItsRange) {
  const std::pair<uint64_t, uint32_t> cases[] = {
      {0, 0},                               // nothing to match
      {MIN_SUMMED_FILE_SIZE - 1, 0},        // fetched whole: cheaper than sums and ranges
      {MIN_SUMMED_FILE_SIZE, 256},          // the smallest block
      {(1ull << 20) - 1, 256},              // 256² × 16 is 1 MiB
      {1ull << 20, 512},                    //
      {122ull << 20, 4096},                 // a large pack file
      {1ull << 40, MAX_CHOSEN_BLOCK_SIZE},  // the largest block, however large the file
  };
  for (const auto& [size, block] : cases) {
    EXPECT_EQ(block_size_for(size), block) << size;
    if (block) {
      EXPECT_TRUE(valid_block_size(block));
    }
  }
}

TEST(BlockSumsTest, SideObjectReadsBackEqual) {
  for (size_t size : {0u, 1u, 4095u, 4096u, 4097u, 100000u}) {
    for (uint8_t strong_len : {MIN_STRONG_LEN, DEFAULT_STRONG_LEN, MAX_STRONG_LEN}) {
      BlockSumBuilder b(4096, strong_len);
      const std::string data = noise(size, 7);
      b.update(data.data(), data.size());
      const BlockSums sums = b.finish();
      const std::string bytes = serialize_block_sums(sums);
      EXPECT_EQ(bytes.size(), BLOCK_SUMS_HEADER_SIZE + sums.block_count() * (4u + strong_len));
      auto back = parse_block_sums(bytes);
      ASSERT_TRUE(back.ok()) << back.error();
      EXPECT_EQ(*back, sums);
    }
  }
}

TEST(BlockSumsTest, ReaderRefusesEveryDeparture) {
  const std::string good = serialize_block_sums(sums_of(noise(1000, 3), 256));  // 4 blocks, 12-byte records
  auto with = [&](size_t at, std::string bytes) { return good.substr(0, at) + bytes + good.substr(at + bytes.size()); };
  auto le32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"empty", "", "header cut short at byte 0"},
      {"header cut", good.substr(0, 19), "header cut short at byte 19"},
      {"magic", with(0, "TVBX"), "not a block-sum object at byte 0"},
      {"version 0", with(4, std::string(1, '\0')), "unknown version 0 at byte 4"},
      {"version 2", with(4, "\x02"), "unknown version 2 at byte 4"},
      {"strong length 3", with(5, "\x03"), "strong checksum length 3 at byte 5"},
      {"strong length 33", with(5, "\x21"), "strong checksum length 33 at byte 5"},
      {"reserved", with(7, "\x01"), "reserved bytes not zero at byte 6"},
      {"block size 0", with(8, le32(0)), "block size 0 at byte 8"},
      {"block size 32", with(8, le32(32)), "block size 32 at byte 8"},
      {"block size not a power of two", with(8, le32(384)), "block size 384 at byte 8"},
      {"block size too large", with(8, le32(32u << 20)), "block size 33554432 at byte 8"},
      {"one record short", good.substr(0, good.size() - 12), "records cut short (4 blocks expected)"},
      {"one byte short", good.substr(0, good.size() - 1), "records cut short (4 blocks expected)"},
      {"byte after", good + "x", "bytes after the last record at byte 68"},
      {"file size larger", with(12, std::string("\x01\x04", 2)), "records cut short (5 blocks expected)"},
      {"file size smaller", with(12, std::string("\x00\x03", 2)), "bytes after the last record at byte 56"},
      {"huge file size", with(12, std::string(8, '\xff')), "records cut short (72057594037927936 blocks expected)"},
  };
  ASSERT_TRUE(parse_block_sums(good).ok());
  for (const auto& c : cases) {
    auto r = parse_block_sums(c.bytes);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().find(c.message), std::string::npos) << c.name << ": " << r.error();
  }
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

// Whole blocks hashed side by side give each block's own strong sum, for every block size
// and any count (full groups of lanes, a group cut short, one block).
TEST(BlockSumsTest, StrongSumsOfManyBlocksAgreeWithOneByOne) {
  for (uint32_t bs : {64u, 128u, 256u, 1024u, 2048u, 4096u, 8192u, 16384u, 32768u}) {
    for (size_t count : {1u, 15u, 16u, 17u, 40u}) {
      const std::string data = noise(bs * count, bs + count);
      const auto* p = reinterpret_cast<const uint8_t*>(data.data());
      for (uint8_t len : {MIN_STRONG_LEN, DEFAULT_STRONG_LEN, MAX_STRONG_LEN}) {
        std::vector<uint8_t> together(count * len), alone(count * len);
        strong_sums(p, count, bs, together.data(), len);
        for (size_t i = 0; i < count; ++i) strong_sum(p + i * bs, bs, alone.data() + i * len, len);
        EXPECT_EQ(together, alone) << "blocks of " << bs << ", " << count << " blocks, " << int{len} << " bytes";
      }
    }
  }
}

TEST(RollingSumTest, AFreshSumIsTheSumOfRunningSums) {
  const std::string data = noise(70000, 3) + std::string(70000, '\xff');
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  for (size_t len : {0u, 1u, 2u, 63u, 4096u, 65536u, 140000u}) {
    uint32_t s1 = 0, s2 = 0;
    for (size_t i = 0; i < len; ++i) {
      s1 += p[i];
      s2 += s1;
    }
    EXPECT_EQ(RollingSum(p, len).value(), (s1 & 0xffff) | (s2 << 16)) << "len " << len;
  }
}

// Rolling until a value is wanted stops where stepping one byte at a time finds it first.
TEST(RollingSumTest, RollUntilStopsWhereStepByStepWould) {
  const std::string data = noise(20000, 4);
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  const size_t len = 256, steps = data.size() - len;
  std::vector<uint32_t> values;
  RollingSum step(p, len);
  values.push_back(step.value());
  for (size_t i = 0; i < steps; ++i) {
    step.roll(p[i], p[i + len]);
    values.push_back(step.value());
  }
  for (size_t want : {size_t{0}, size_t{1}, size_t{777}, steps - 1, steps}) {
    RollingSum sum(p, len);
    const size_t rolled = sum.roll_until(p, steps, [&](uint32_t v) { return v == values[want]; });
    EXPECT_EQ(rolled, want);
    EXPECT_EQ(sum.value(), values[want]);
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
