/*
 * Turns the head of a packed file into bytes and back, and compresses or decompresses its frames
 * one at a time with zstd. The frame arithmetic is shared: parsing uses the count, raw length and
 * packed bound to check a head against itself. A writer appends frames through the compressor and
 * collects the returned lengths for the table. Failures come back as error results, including a
 * zstd context that could not be created.
 */
#include "core/delta/packed_frames.h"

#include <zstd.h>

#include <cstring>

#include "core/delta/le_bytes.h"

namespace tavlo {

namespace {

constexpr char MAGIC[4] = {'T', 'V', 'P', 'K'};

Err<Error> refuse(size_t offset, const std::string& what) {
  return err(Error::invalid("packed head: " + what + " at byte " + std::to_string(offset)));
}

}  // namespace

// With file_size 10000 and frame_size 4096, frame 2 starts at 8192 and holds 1808 bytes. An index
// past the end gives 0, and testing that first keeps the unsigned subtraction from wrapping.
uint64_t PackedTable::raw_length(uint32_t i) const {
  const uint64_t start = raw_start(i);
  return start >= file_size ? 0 : std::min<uint64_t>(frame_size, file_size - start);
}

// Rounds up without adding to file_size, which could overflow: 10000 / 4096 is 2, plus 1 for the
// remainder. An empty file has no frames; frame_size must not be 0.
uint64_t frame_count_for(uint64_t file_size, uint32_t frame_size) {
  return file_size / frame_size + (file_size % frame_size != 0);
}

bool valid_frame_size(uint32_t frame_size) {
  return frame_size >= MIN_FRAME_SIZE && frame_size <= MAX_FRAME_SIZE && (frame_size & (frame_size - 1)) == 0;
}

uint64_t max_packed_length(uint64_t raw_length) { return ZSTD_COMPRESSBOUND(raw_length); }

// Checks nothing itself: a table whose packed count disagrees with its sizes yields a head that
// parse_packed_head refuses.
std::string serialize_packed_head(const PackedTable& table) {
  std::string out(MAGIC, sizeof MAGIC);
  out.reserve(static_cast<size_t>(table.head_size()));
  put_le(out, PACKED_VERSION, 1);
  put_le(out, 0, 3);
  put_le(out, table.frame_size, 4);
  put_le(out, table.file_size, 8);
  out.append(reinterpret_cast<const char*>(table.file_hash.bytes.data()), table.file_hash.bytes.size());
  for (uint32_t n : table.packed) put_le(out, n, 4);
  return out;
}

Result<PackedTable, Error> parse_packed_head(std::string_view bytes) {
  if (bytes.size() < PACKED_HEADER_SIZE) return refuse(bytes.size(), "header cut short");
  if (std::memcmp(bytes.data(), MAGIC, sizeof MAGIC) != 0) return refuse(0, "not a packed object");
  if (get_le(bytes, 4, 1) != PACKED_VERSION) return refuse(4, "unknown version " + std::to_string(get_le(bytes, 4, 1)));
  if (get_le(bytes, 5, 3) != 0) return refuse(5, "reserved bytes not zero");
  PackedTable t;
  t.frame_size = static_cast<uint32_t>(get_le(bytes, 8, 4));
  // Must come before the frame count, which divides by this value.
  if (!valid_frame_size(t.frame_size)) return refuse(8, "frame size " + std::to_string(t.frame_size));
  t.file_size = get_le(bytes, 12, 8);
  std::memcpy(t.file_hash.bytes.data(), bytes.data() + 20, t.file_hash.bytes.size());
  const uint64_t count = frame_count_for(t.file_size, t.frame_size);
  const uint64_t room = (bytes.size() - PACKED_HEADER_SIZE) / 4;
  // Comparing counts before multiplying or resizing keeps a huge claimed file_size from
  // overflowing or forcing a huge allocation. A 60-byte head has room for 2 records.
  if (count > room)
    return refuse(bytes.size(), "frame table cut short (" + std::to_string(count) + " frames expected)");
  const size_t end = PACKED_HEADER_SIZE + static_cast<size_t>(count) * 4;
  if (end != bytes.size()) return refuse(end, "bytes after the frame table");
  t.packed.resize(static_cast<size_t>(count));
  for (uint32_t i = 0; i < count; ++i) {
    const size_t at = PACKED_HEADER_SIZE + size_t{i} * 4;
    t.packed[i] = static_cast<uint32_t>(get_le(bytes, at, 4));
    if (t.packed[i] == 0 || t.packed[i] > max_packed_length(t.raw_length(i)))
      return refuse(at, "packed length " + std::to_string(t.packed[i]) + " of frame " + std::to_string(i));
  }
  return t;
}

FrameCompressor::FrameCompressor(int level) : ctx_(ZSTD_createCCtx()), level_(level) {}
FrameCompressor::~FrameCompressor() { ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(ctx_)); }

Result<size_t, Error> FrameCompressor::compress(const void* data, size_t len, std::string& out) {
  if (!ctx_) return err(Error::internal("zstd: out of memory"));
  const size_t at = out.size();
  // Grows out to the worst case behind what it already holds; the unused tail is cut off once the
  // real length is known.
  out.resize(at + ZSTD_compressBound(len));
  const size_t n =
      ZSTD_compressCCtx(static_cast<ZSTD_CCtx*>(ctx_), out.data() + at, out.size() - at, data, len, level_);
  if (ZSTD_isError(n)) {
    out.resize(at);
    return err(Error::internal(std::string("zstd: ") + ZSTD_getErrorName(n)));
  }
  out.resize(at + n);
  return n;
}

FrameDecompressor::FrameDecompressor() : ctx_(ZSTD_createDCtx()) {}
FrameDecompressor::~FrameDecompressor() { ZSTD_freeDCtx(static_cast<ZSTD_DCtx*>(ctx_)); }

Status<Error> FrameDecompressor::decompress(std::string_view frame, char* out, size_t raw_length) {
  if (!ctx_) return err(Error::internal("zstd: out of memory"));
  // One whole frame and nothing after it: a second frame could only be there to mislead.
  const size_t size = ZSTD_findFrameCompressedSize(frame.data(), frame.size());
  if (ZSTD_isError(size)) return err(Error::invalid(std::string("damaged frame: ") + ZSTD_getErrorName(size)));
  // ZSTD_decompressDCtx would decode several concatenated frames in one call, so the extent is
  // compared first.
  if (size != frame.size()) return err(Error::invalid("damaged frame: bytes after its end"));
  const size_t n = ZSTD_decompressDCtx(static_cast<ZSTD_DCtx*>(ctx_), out, raw_length, frame.data(), frame.size());
  if (ZSTD_isError(n)) return err(Error::invalid(std::string("damaged frame: ") + ZSTD_getErrorName(n)));
  // Longer output already failed above for lack of room; this catches a shorter one.
  if (n != raw_length)
    return err(
        Error::invalid("damaged frame: " + std::to_string(n) + " bytes instead of " + std::to_string(raw_length)));
  return {};
}

}  // namespace tavlo
