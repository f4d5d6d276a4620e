// The packed form of a file: its head's layout and its frames.
#include "core/delta/packed_frames.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/hash/hash.h"
#include "core/tests/packed_fixtures.h"

namespace tavlo {
namespace {

using testing::compressible;
using testing::pack;
using testing::Packed;

TEST(PackedHeadTest, RoundTripsAndSizesItsFrames) {
  const std::string raw = compressible(10'000, 1);
  Packed p = pack(raw, 4096);
  ASSERT_EQ(p.table.frame_count(), 3u);
  EXPECT_EQ(p.head.size(), PACKED_HEADER_SIZE + 3 * 4);
  EXPECT_EQ(p.table.raw_length(2), 10'000u - 8192);
  auto back = parse_packed_head(p.head);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, p.table);
  // An empty file has no frames.
  PackedTable empty{4096, 0, hash_bytes(""), {}};
  auto none = parse_packed_head(serialize_packed_head(empty));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->frame_count(), 0u);
}

TEST(PackedHeadTest, RefusesEveryDepartureFromTheLayout) {
  const std::string good = pack(compressible(10'000, 2), 4096).head;
  auto put32 = [](std::string s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
    return s;
  };
  auto put64 = [](std::string s, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
    return s;
  };
  struct Case {
    const char* what;
    std::string bytes;
    const char* says;
  } cases[] = {
      {"cut inside the header", good.substr(0, 30), "header cut short at byte 30"},
      {"another magic", "XVPK" + good.substr(4), "not a packed object at byte 0"},
      {"version 2", good.substr(0, 4) + '\x02' + good.substr(5), "unknown version 2 at byte 4"},
      {"reserved byte set", good.substr(0, 6) + '\x01' + good.substr(7), "reserved bytes not zero at byte 5"},
      {"frame size not a power of two", put32(good, 8, 5000), "frame size 5000 at byte 8"},
      {"frame size too small", put32(good, 8, 2048), "frame size 2048 at byte 8"},
      {"frame size too large", put32(good, 8, 8u << 20), "frame size 8388608 at byte 8"},
      {"table cut short", good.substr(0, good.size() - 2), "frame table cut short (3 frames expected)"},
      {"bytes after the table", good + "x", "bytes after the frame table at byte 64"},
      {"a frame of no bytes", put32(good, 52, 0), "packed length 0 of frame 0 at byte 52"},
      // A hostile head that claims frames of gigabytes, or a file of petabytes behind a
      // short table, is refused before anything is fetched or allocated for them.
      {"a frame far longer than zstd can make", put32(good, 56, 0xFFFFFFF0u), "of frame 1 at byte 56"},
      {"a huge file behind a short table", put64(good, 12, uint64_t{1} << 50), "frame table cut short"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_packed_head(c.bytes);
    ASSERT_FALSE(parsed.ok()) << c.what;
    EXPECT_NE(parsed.error().message.find(c.says), std::string::npos) << c.what << ": " << parsed.error().message;
  }
}

TEST(PackedFramesTest, DecompressGivesExactlyTheRawLengthOrFails) {
  const std::string raw = compressible(8192, 3);
  FrameCompressor zstd(3);
  std::string frame;
  ASSERT_TRUE(zstd.compress(raw.data(), raw.size(), frame).ok());
  FrameDecompressor unzstd;
  std::string out(8192 + 16, '#');
  ASSERT_TRUE(unzstd.decompress(frame, out.data(), 8192).ok());
  EXPECT_EQ(out.substr(0, 8192), raw);

  std::string flipped = frame;
  flipped[flipped.size() / 2] ^= 0x55;
  struct Case {
    const char* what;
    std::string frame;
    size_t asked;
  } cases[] = {
      {"cut short", frame.substr(0, frame.size() - 3), 8192},
      {"a second frame after it", frame + frame, 8192},
      {"more bytes than its length", frame, 4096},  // never written past the buffer
      {"fewer bytes than its length", frame, 8192 + 16},
      {"garbage", std::string(100, 'x'), 8192},
      {"damaged inside", flipped, 8192},
  };
  for (const Case& c : cases) {
    std::string buf(c.asked + 16, '#');
    auto made = unzstd.decompress(c.frame, buf.data(), c.asked);
    // A damaged frame may still decompress to the right length (zstd frames carry no
    // checksum here); the slice hash is what catches it. Everything else must be refused.
    if (std::strcmp(c.what, "damaged inside") != 0) {
      EXPECT_FALSE(made.ok()) << c.what;
    }
    EXPECT_EQ(buf.substr(c.asked), std::string(16, '#')) << c.what;
  }
}

}  // namespace
}  // namespace tavlo
