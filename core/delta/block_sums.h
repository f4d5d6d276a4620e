// Block sums of a file: for every block of a fixed size, a weak rolling checksum and a short
// strong checksum (the start of the block's BLAKE3 hash). A client that holds an older copy
// of the file finds, with these, which blocks it already has at any offset (block_match.h).
// The sums only choose where bytes come from; what is accepted is decided by the content
// hashes, so a false match costs a refetch, never a wrong file.
//
// The side object, little-endian:
//   "TVBS"            4 bytes
//   version           1 byte, 1
//   strong length     1 byte, MIN_STRONG_LEN..MAX_STRONG_LEN
//   reserved          2 bytes, 0
//   block size        4 bytes, a power of two in MIN_BLOCK_SIZE..MAX_BLOCK_SIZE
//   file size         8 bytes
//   per block         weak (4 bytes) then strong (strong length bytes); the last block may
//                     be short; exactly ceil(file size / block size) records, nothing after
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/result.h"
#include "core/platform/platform.h"
#include "core/util/reader.h"

namespace tavlo {

constexpr uint8_t BLOCK_SUMS_VERSION = 1;
constexpr uint32_t MIN_BLOCK_SIZE = 64;
constexpr uint32_t MAX_BLOCK_SIZE = 16u << 20;
constexpr uint32_t DEFAULT_BLOCK_SIZE = 4096;
constexpr uint8_t MIN_STRONG_LEN = 4;
constexpr uint8_t MAX_STRONG_LEN = 32;
constexpr uint8_t DEFAULT_STRONG_LEN = 8;
constexpr size_t BLOCK_SUMS_HEADER_SIZE = 20;
// block_size_for's range, and the smallest file it gives sums.
constexpr uint32_t MIN_CHOSEN_BLOCK_SIZE = 256;
constexpr uint32_t MAX_CHOSEN_BLOCK_SIZE = 4096;
constexpr uint64_t MIN_SUMMED_FILE_SIZE = 4096;

// rsync's rolling checksum over a window of fixed length: s1 is the sum of the bytes, s2 the
// sum of the running sums; the value is s1 in the low 16 bits and s2 in the high 16 bits.
class RollingSum {
 public:
  RollingSum() = default;
  RollingSum(const uint8_t* data, size_t len) { reset(data, len); }
  void reset(const uint8_t* data, size_t len);
  // Slides the window one byte: out leaves at the front, in enters at the back.
  void roll(uint8_t out, uint8_t in) {
    s1_ += static_cast<uint32_t>(in) - static_cast<uint32_t>(out);
    s2_ += s1_ - static_cast<uint32_t>(len_) * static_cast<uint32_t>(out);
  }
  uint32_t value() const { return (s1_ & 0xffff) | (s2_ << 16); }
  // Rolls the window forward over data, which holds the window's bytes and steps more after
  // them, until stop(value()) holds: returns the bytes rolled, steps when stop never held
  // before the last one (whose value stop has not seen). The sums stay in registers
  // throughout, which a loop of roll() calls beside byte loads cannot count on.
  template <class Stop>
  size_t roll_until(const uint8_t* data, size_t steps, Stop&& stop) {
    uint32_t s1 = s1_, s2 = s2_;
    const auto len = static_cast<uint32_t>(len_);
    size_t i = 0;
    for (; i < steps && !stop((s1 & 0xffff) | (s2 << 16)); ++i) {
      const uint32_t out = data[i];
      s1 += static_cast<uint32_t>(data[i + len_]) - out;
      s2 += s1 - len * out;
    }
    s1_ = s1;
    s2_ = s2;
    return i;
  }

 private:
  uint32_t s1_ = 0;
  uint32_t s2_ = 0;
  size_t len_ = 0;
};

struct BlockSums {
  uint32_t block_size = DEFAULT_BLOCK_SIZE;
  uint8_t strong_len = DEFAULT_STRONG_LEN;
  uint64_t file_size = 0;
  std::vector<uint32_t> weak;   // one per block
  std::vector<uint8_t> strong;  // strong_len bytes per block, block after block

  size_t block_count() const { return weak.size(); }
  // The length of block i: block_size, less for a short last block.
  uint32_t block_length(size_t i) const;
  const uint8_t* strong_of(size_t i) const { return strong.data() + i * strong_len; }
  bool operator==(const BlockSums& o) const;
};

// The block size a publisher gives the sums of a file of this size, or 0 when a file this
// small is better fetched whole than matched (its sums and the ranges around its changes
// would cost about as much). Measured on two real releases of game data (pack files of
// 100 MB and more, and thousands of files of a few KiB to 1 MiB): the sums and the fetched
// ranges weigh least, summed over a release, with blocks of an eighth of the square root of
// the file's size; a quarter costs about 5 % more bytes and keeps large files at 4 KiB blocks,
// whose strong sums BLAKE3 makes three times as fast as those of 2 KiB blocks, so that a
// publish stays near disk speed. Between MIN_CHOSEN_BLOCK_SIZE and MAX_CHOSEN_BLOCK_SIZE.
uint32_t block_size_for(uint64_t file_size);

// The first len bytes of the BLAKE3 hash of data.
void strong_sum(const uint8_t* data, size_t size, uint8_t* out, size_t len);
// strong_sum of each of count blocks of block_size bytes laid end to end, len bytes each to
// out: the same sums, made several blocks at a time in the CPU's vector lanes (a block of a
// few KiB alone fills few of them).
void strong_sums(const uint8_t* data, size_t count, uint32_t block_size, uint8_t* out, size_t len);

// Whether block_size and strong_len are ones the side object allows.
bool valid_block_size(uint32_t block_size);
bool valid_strong_len(uint32_t strong_len);

// Accumulates the sums of a file fed in pieces of any size (a publish feeds what it hashes).
class BlockSumBuilder {
 public:
  BlockSumBuilder(uint32_t block_size = DEFAULT_BLOCK_SIZE, uint8_t strong_len = DEFAULT_STRONG_LEN);
  void update(const void* data, size_t len);
  // Adds the sums of the bytes that follow, made apart with the same block size and strong
  // length; what was fed so far must be whole blocks.
  void append(const BlockSums& next);
  // The sums of everything fed; the builder is spent.
  BlockSums finish();

 private:
  void add_block(const uint8_t* data, size_t len);
  void add_blocks(const uint8_t* data, size_t count);  // whole blocks
  BlockSums sums_;
  std::vector<uint8_t> pending_;
};

// The sums of a stream read to its end.
IoResult<BlockSums> compute_block_sums(ByteReader& stream, uint32_t block_size = DEFAULT_BLOCK_SIZE,
                                       uint8_t strong_len = DEFAULT_STRONG_LEN);

std::string serialize_block_sums(const BlockSums& sums);
// Reads a side object; any departure from the layout above is refused with a message that
// names the byte offset concerned (Invalid).
Result<BlockSums, Error> parse_block_sums(std::string_view bytes);

}  // namespace tavlo
