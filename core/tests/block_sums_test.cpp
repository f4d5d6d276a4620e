// Block sums: the rolling checksum, the strong sums, the builder fed in any pieces, and the side
// object's round trip and strict reading.
#include "core/delta/block_sums.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/tests/delta_fixtures.h"
#include "tests/support/scripted_source.h"

namespace tavlo {
namespace {

using testing::noise;
using testing::ScriptedBody;
using testing::sums_of;

// A window holding all 3000 bytes of 0xff sums to at least 765000, far past 16 bits, so
// wrap-around is covered both as the sum grows and as the zeros bring it down again.
TEST(RollingSumTest, RollingAgreesWithComputingAfresh) {
  const std::string data = noise(5000, 1) + std::string(3000, '\xff') + std::string(3000, '\0');
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  for (size_t len : {1u, 2u, 64u, 1000u, 4096u}) {
    RollingSum sum(p, len);
    // The bound keeps the incoming byte p[i + len] inside the data; the last roll ends on the
    // window that touches the end.
    for (size_t i = 0; i + len < data.size(); ++i) {
      // The byte leaving the window comes first, the one entering second. After this roll the
      // window starts at i + 1.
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
    // Rounds up, so a short last block counts: 65 bytes give 128 / 64 = 2 blocks, and 0 bytes give
    // none.
    EXPECT_EQ(whole.block_count(), (size + 63) / 64);
    // None of these read sizes is a multiple of 64, so block borders fall inside reads and the
    // builder has to carry a partial block from one update to the next.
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
  // Each run is a multiple of the block size, so only the last share can end in a short block.
  // 299968 is 4687 blocks, which leaves a second share of just 32 bytes.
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

// The cases fit a block b that doubles once the file reaches b² × 16. For 122 MiB, 2048 reaches
// only 64 MiB and is doubled, while 4096 would need 256 MiB and stays.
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
    // Zero means that no sums are made; it is not a block size, and the reader refuses it, so
    // validity is asked only of the others.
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
      // A record is a 4-byte rolling sum followed by strong_len bytes. At 4097 bytes there are two
      // records, the second for a single byte; an empty file gives the header alone.
      EXPECT_EQ(bytes.size(), BLOCK_SUMS_HEADER_SIZE + sums.block_count() * (4u + strong_len));
      auto back = parse_block_sums(bytes);
      ASSERT_TRUE(back.ok()) << back.error().message;
      EXPECT_EQ(*back, sums);
    }
  }
}

// Each case departs from one good object, and the message must name what is wrong and, for most,
// the byte where it is. The cases show the layout: magic at 0, version at 4, strong length at 5,
// reserved bytes at 6, block size at 8, file size at 12 and records from 20.
TEST(BlockSumsTest, ReaderRefusesEveryDeparture) {
  const std::string good = serialize_block_sums(sums_of(noise(1000, 3), 256));  // 4 blocks, 12-byte records
  // Overwrites in place without changing the length, so a refusal comes from the changed field and
  // not from a shifted or shortened object.
  auto with = [&](size_t at, std::string bytes) { return good.substr(0, at) + bytes + good.substr(at + bytes.size()); };
  // Least significant byte first, the order in which the header stores its numbers.
  auto le32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  // The expected counts follow from the file size field. Bytes 01 04 make it 1025, which needs 5
  // blocks of 256; 00 03 make it 768, so 3 records end at 20 + 3 × 12 = 56. Eight bytes of ff need
  // 2^56 blocks, a count that adding 255 before dividing would wrap to zero.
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
  // The unchanged object must parse first, or the refusals below would prove nothing.
  ASSERT_TRUE(parse_block_sums(good).ok());
  for (const auto& c : cases) {
    auto r = parse_block_sums(c.bytes);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().message.find(c.message), std::string::npos) << c.name << ": " << r.error().message;
  }
}

// Whole blocks hashed side by side give each block's own strong sum, for every block size
// and any count (full groups of lanes, a group cut short, one block).
TEST(BlockSumsTest, StrongSumsOfManyBlocksAgreeWithOneByOne) {
  for (uint32_t bs : {64u, 128u, 256u, 1024u, 2048u, 4096u, 8192u, 16384u, 32768u}) {
    // The counts lie on both sides of 16, and 40 is two sixteens and a remainder of 8.
    for (size_t count : {1u, 15u, 16u, 17u, 40u}) {
      const std::string data = noise(bs * count, bs + count);
      const auto* p = reinterpret_cast<const uint8_t*>(data.data());
      for (uint8_t len : {MIN_STRONG_LEN, DEFAULT_STRONG_LEN, MAX_STRONG_LEN}) {
        std::vector<uint8_t> together(count * len), alone(count * len);
        strong_sums(p, count, bs, together.data(), len);
        // Results are packed without gaps, block i at i × len, the layout strong_sums must also
        // produce.
        for (size_t i = 0; i < count; ++i) strong_sum(p + i * bs, bs, alone.data() + i * len, len);
        EXPECT_EQ(together, alone) << "blocks of " << bs << ", " << count << " blocks, " << int{len} << " bytes";
      }
    }
  }
}

// Checks the sum against its plain definition: s1 adds the bytes, s2 adds every intermediate s1.
// Bytes 1, 2, 3 give s1 = 6 and s2 = 1 + 3 + 6 = 10, so the value is 10 × 65536 + 6 = 655366.
TEST(RollingSumTest, AFreshSumIsTheSumOfRunningSums) {
  const std::string data = noise(70000, 3) + std::string(70000, '\xff');
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  for (size_t len : {0u, 1u, 2u, 63u, 4096u, 65536u, 140000u}) {
    uint32_t s1 = 0, s2 = 0;
    for (size_t i = 0; i < len; ++i) {
      s1 += p[i];
      s2 += s1;
    }
    // s2 overflows 32 bits on the longest input, which does no harm: only its low 16 bits survive
    // the shift, and unsigned wrap-around leaves those correct.
    EXPECT_EQ(RollingSum(p, len).value(), (s1 & 0xffff) | (s2 << 16)) << "len " << len;
  }
}

// Rolling until a value is wanted stops where stepping one byte at a time finds it first.
TEST(RollingSumTest, RollUntilStopsWhereStepByStepWould) {
  const std::string data = noise(20000, 4);
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  const size_t len = 256, steps = data.size() - len;
  // values[k] is the sum of the window starting at k, so there are steps + 1 entries, counting the
  // one before any roll.
  std::vector<uint32_t> values;
  RollingSum step(p, len);
  values.push_back(step.value());
  for (size_t i = 0; i < steps; ++i) {
    step.roll(p[i], p[i + len]);
    values.push_back(step.value());
  }
  // Covers a match before the first roll, after one, in the middle, and at the last two windows,
  // where reading one byte too far would leave the data.
  for (size_t want : {size_t{0}, size_t{1}, size_t{777}, steps - 1, steps}) {
    RollingSum sum(p, len);
    const size_t rolled = sum.roll_until(p, steps, [&](uint32_t v) { return v == values[want]; });
    // Holds only while values[want] does not turn up at an earlier window, which matters when
    // changing the data or the window length.
    EXPECT_EQ(rolled, want);
    EXPECT_EQ(sum.value(), values[want]);
  }
}

}  // namespace
}  // namespace tavlo
