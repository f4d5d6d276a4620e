// The packed form of a file: its bytes cut into frames of a fixed raw length (the last may be
// shorter), each compressed alone as one zstd frame, so that any byte range of the file can be
// had by fetching only the frames that cover it. The raw object stays beside it for clients
// that do not know this form.
//
// The side object, little-endian: a head, then the frames one after another.
//   "TVPK"            4 bytes
//   version           1 byte, 1
//   reserved          3 bytes, 0
//   frame size        4 bytes, a power of two in MIN_FRAME_SIZE..MAX_FRAME_SIZE
//   file size         8 bytes
//   file hash         32 bytes, the BLAKE3 hash of the raw file (names the content)
//   per frame         its packed length, 4 bytes, 1..max_packed_length(its raw length);
//                     exactly ceil(file size / frame size) records
// The manifest names the head by its hash and length; the frames follow it at once. What the
// frames decompress to is checked against the manifest's slice and file hashes like any
// fetched bytes: the packed form only chooses how bytes travel, never what is accepted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/result.h"
#include "core/util/hash_value.h"

namespace tavlo {

constexpr uint8_t PACKED_VERSION = 1;
constexpr uint32_t MIN_FRAME_SIZE = 4096;
constexpr uint32_t MAX_FRAME_SIZE = 4u << 20;
constexpr size_t PACKED_HEADER_SIZE = 52;

struct PackedTable {
  uint32_t frame_size = 0;
  uint64_t file_size = 0;
  Hash file_hash;
  std::vector<uint32_t> packed;  // packed length of each frame

  uint32_t frame_count() const { return static_cast<uint32_t>(packed.size()); }
  uint64_t head_size() const { return PACKED_HEADER_SIZE + 4ull * packed.size(); }
  // The raw bytes [start, end) frame i decompresses to.
  uint64_t raw_start(uint32_t i) const { return uint64_t{i} * frame_size; }
  uint64_t raw_length(uint32_t i) const;
  bool operator==(const PackedTable&) const = default;
};

// The number of frames of a file, and the length of its head.
uint64_t frame_count_for(uint64_t file_size, uint32_t frame_size);
bool valid_frame_size(uint32_t frame_size);
// The most a frame of raw_length bytes may take packed (zstd's bound for incompressible data).
uint64_t max_packed_length(uint64_t raw_length);

std::string serialize_packed_head(const PackedTable& table);
// Reads a head; any departure from the layout above is refused with a message naming the
// byte offset concerned (Invalid).
Result<PackedTable, Error> parse_packed_head(std::string_view bytes);

// One zstd context for compressing frames, reused from frame to frame (one per thread).
class FrameCompressor {
 public:
  explicit FrameCompressor(int level);
  ~FrameCompressor();
  FrameCompressor(const FrameCompressor&) = delete;
  FrameCompressor& operator=(const FrameCompressor&) = delete;
  // Appends the frame of data to out; its packed length, or zstd's failure (Internal).
  Result<size_t, Error> compress(const void* data, size_t len, std::string& out);

 private:
  void* ctx_;
  int level_;
};

// One zstd context for decompressing frames (one per thread).
class FrameDecompressor {
 public:
  FrameDecompressor();
  ~FrameDecompressor();
  FrameDecompressor(const FrameDecompressor&) = delete;
  FrameDecompressor& operator=(const FrameDecompressor&) = delete;
  // Decompresses one frame into exactly raw_length bytes at out. A frame that is damaged,
  // that holds more than one frame, or that would give any other length is refused; nothing
  // is ever written past out + raw_length. A refused frame is Invalid; a context that could
  // not be made, Internal.
  Status<Error> decompress(std::string_view frame, char* out, size_t raw_length);

 private:
  void* ctx_;
};

}  // namespace tavlo
