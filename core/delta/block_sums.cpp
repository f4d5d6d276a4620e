#include "core/delta/block_sums.h"

#include <blake3.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include "core/delta/le_bytes.h"

namespace tavlo {

namespace {

constexpr char MAGIC[4] = {'T', 'V', 'B', 'S'};

Err<Error> refuse(size_t offset, const std::string& what) {
  return err(Error::invalid("block sums: " + what + " at byte " + std::to_string(offset)));
}

// BLAKE3's own parts (blake3_impl.h, not installed as a public header): its SIMD kernel
// over many inputs, its flags and its initial vector.
extern "C" void blake3_hash_many(const uint8_t* const* inputs, size_t num_inputs, size_t blocks, const uint32_t key[8],
                                 uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start,
                                 uint8_t flags_end, uint8_t* out);
constexpr uint8_t CHUNK_START = 1 << 0;
constexpr uint8_t CHUNK_END = 1 << 1;
constexpr uint8_t PARENT = 1 << 2;
constexpr uint8_t ROOT = 1 << 3;
constexpr uint32_t IV[8] = {0x6A09E667UL, 0xBB67AE85UL, 0x3C6EF372UL, 0xA54FF53AUL,
                            0x510E527FUL, 0x9B05688CUL, 0x1F83D9ABUL, 0x5BE0CD19UL};
// Blocks hashed side by side (the widest kernel's lanes), and the most chunks a block may
// have to be hashed so; longer blocks are hashed one by one, which is as fast for them.
constexpr size_t LANES = 16;
constexpr size_t MAX_LANE_CHUNKS = 16;

}  // namespace

void RollingSum::reset(const uint8_t* data, size_t len) {
  // s2, the sum of the running sums, gains for each group of 16 bytes 16 times s1 before
  // them plus their bytes weighted 16 down to 1. All sums wrap modulo 2^32, as the
  // byte-by-byte form's do.
  uint32_t s1 = 0, s2 = 0;
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i first_weights = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
  const __m128i last_weights = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
  __m128i sums = zero;      // s1 in the low 32 bits of each 64-bit half
  __m128i before = zero;    // the sum of s1 before each group, likewise
  __m128i weighted = zero;  // four partial weighted sums
  for (; i + 16 <= len; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    before = _mm_add_epi32(before, sums);
    sums = _mm_add_epi32(sums, _mm_sad_epu8(x, zero));
    weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpacklo_epi8(x, zero), first_weights));
    weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpackhi_epi8(x, zero), last_weights));
  }
  alignas(16) uint32_t lanes[3][4];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes[0]), sums);
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes[1]), before);
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes[2]), weighted);
  s1 = lanes[0][0] + lanes[0][2];
  s2 = 16 * (lanes[1][0] + lanes[1][2]) + lanes[2][0] + lanes[2][1] + lanes[2][2] + lanes[2][3];
#endif
  for (; i < len; ++i) {
    s1 += data[i];
    s2 += s1;
  }
  s1_ = s1;
  s2_ = s2;
  len_ = len;
}

uint32_t BlockSums::block_length(size_t i) const {
  uint64_t start = uint64_t{i} * block_size;
  return static_cast<uint32_t>(std::min<uint64_t>(block_size, file_size - start));
}

bool BlockSums::operator==(const BlockSums& o) const {
  return block_size == o.block_size && strong_len == o.strong_len && file_size == o.file_size && weak == o.weak &&
         strong == o.strong;
}

uint32_t block_size_for(uint64_t file_size) {
  if (file_size < MIN_SUMMED_FILE_SIZE) return 0;
  uint32_t bs = MIN_CHOSEN_BLOCK_SIZE;
  while (bs < MAX_CHOSEN_BLOCK_SIZE && uint64_t{bs} * bs * 16 <= file_size) bs *= 2;
  return bs;
}

void strong_sum(const uint8_t* data, size_t size, uint8_t* out, size_t len) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data, size);
  blake3_hasher_finalize(&h, out, len);
}

void strong_sums(const uint8_t* data, size_t count, uint32_t block_size, uint8_t* out, size_t len) {
  const size_t chunks = block_size <= BLAKE3_CHUNK_LEN ? 1 : block_size / BLAKE3_CHUNK_LEN;
  if (block_size % BLAKE3_BLOCK_LEN != 0 || chunks > MAX_LANE_CHUNKS || (chunks & (chunks - 1)) != 0 ||
      (chunks > 1 && block_size % BLAKE3_CHUNK_LEN != 0)) {
    for (size_t i = 0; i < count; ++i) strong_sum(data + i * block_size, block_size, out + i * len, len);
    return;
  }
  // The kernel is chosen by the CPU's features, which BLAKE3 detects on its first hash into
  // a plain global: done once here, under a static's guard, before any call of ours.
  [[maybe_unused]] static const bool detected = [] {
    uint8_t zeros[2 * BLAKE3_CHUNK_LEN] = {}, sum[1];
    strong_sum(zeros, sizeof zeros, sum, sizeof sum);
    return true;
  }();
  const size_t chunk_blocks = std::min<size_t>(block_size, BLAKE3_CHUNK_LEN) / BLAKE3_BLOCK_LEN;
  // Chaining values, LANES blocks at a time: a block's chunks side by side, so that each
  // pair of neighbours is one parent node's input.
  std::array<uint8_t, LANES * MAX_LANE_CHUNKS * BLAKE3_OUT_LEN> cvs;
  std::array<uint8_t, LANES * MAX_LANE_CHUNKS * BLAKE3_OUT_LEN> next;
  std::array<uint8_t, LANES * MAX_LANE_CHUNKS * BLAKE3_OUT_LEN> lane_out;
  std::array<const uint8_t*, LANES * MAX_LANE_CHUNKS> inputs;
  for (size_t first = 0; first < count; first += LANES) {
    const size_t n = std::min(LANES, count - first);
    const uint8_t* base = data + first * block_size;
    // Chunk c of every block: the same chunk counter for all, so one call per chunk index.
    for (size_t c = 0; c < chunks; ++c) {
      for (size_t i = 0; i < n; ++i) inputs[i] = base + i * block_size + c * BLAKE3_CHUNK_LEN;
      const uint8_t end = chunks == 1 ? CHUNK_END | ROOT : CHUNK_END;
      blake3_hash_many(inputs.data(), n, chunk_blocks, IV, c, false, 0, CHUNK_START, end, lane_out.data());
      for (size_t i = 0; i < n; ++i)
        std::memcpy(&cvs[(i * chunks + c) * BLAKE3_OUT_LEN], &lane_out[i * BLAKE3_OUT_LEN], BLAKE3_OUT_LEN);
    }
    // Whole chunks in a power-of-two count make a full binary tree: pairs join level by
    // level up to the root, whose first bytes are the hash's.
    for (size_t level = chunks; level > 1; level /= 2) {
      const size_t parents = level / 2;
      for (size_t k = 0; k < n * parents; ++k) inputs[k] = &cvs[2 * k * BLAKE3_OUT_LEN];
      const uint8_t flags = parents == 1 ? PARENT | ROOT : PARENT;
      blake3_hash_many(inputs.data(), n * parents, 1, IV, 0, false, flags, 0, 0, next.data());
      std::memcpy(cvs.data(), next.data(), n * parents * BLAKE3_OUT_LEN);
    }
    for (size_t i = 0; i < n; ++i) std::memcpy(out + (first + i) * len, &cvs[i * BLAKE3_OUT_LEN], len);
  }
}

bool valid_block_size(uint32_t block_size) {
  return block_size >= MIN_BLOCK_SIZE && block_size <= MAX_BLOCK_SIZE && (block_size & (block_size - 1)) == 0;
}

bool valid_strong_len(uint32_t strong_len) { return strong_len >= MIN_STRONG_LEN && strong_len <= MAX_STRONG_LEN; }

BlockSumBuilder::BlockSumBuilder(uint32_t block_size, uint8_t strong_len) {
  sums_.block_size = block_size;
  sums_.strong_len = strong_len;
  pending_.reserve(block_size);
}

void BlockSumBuilder::add_block(const uint8_t* data, size_t len) {
  sums_.weak.push_back(RollingSum(data, len).value());
  size_t at = sums_.strong.size();
  sums_.strong.resize(at + sums_.strong_len);
  strong_sum(data, len, sums_.strong.data() + at, sums_.strong_len);
}

void BlockSumBuilder::add_blocks(const uint8_t* data, size_t count) {
  const size_t bs = sums_.block_size;
  for (size_t i = 0; i < count; ++i) sums_.weak.push_back(RollingSum(data + i * bs, bs).value());
  size_t at = sums_.strong.size();
  sums_.strong.resize(at + count * sums_.strong_len);
  strong_sums(data, count, sums_.block_size, sums_.strong.data() + at, sums_.strong_len);
}

void BlockSumBuilder::append(const BlockSums& next) {
  assert(pending_.empty() && next.block_size == sums_.block_size && next.strong_len == sums_.strong_len);
  sums_.file_size += next.file_size;
  sums_.weak.insert(sums_.weak.end(), next.weak.begin(), next.weak.end());
  sums_.strong.insert(sums_.strong.end(), next.strong.begin(), next.strong.end());
}

void BlockSumBuilder::update(const void* data, size_t len) {
  auto p = static_cast<const uint8_t*>(data);
  sums_.file_size += len;
  const size_t bs = sums_.block_size;
  if (!pending_.empty()) {
    size_t take = std::min(len, bs - pending_.size());
    pending_.insert(pending_.end(), p, p + take);
    p += take;
    len -= take;
    if (pending_.size() < bs) return;
    add_block(pending_.data(), bs);
    pending_.clear();
  }
  if (const size_t whole = len / bs; whole > 0) {
    add_blocks(p, whole);
    p += whole * bs;
    len -= whole * bs;
  }
  pending_.insert(pending_.end(), p, p + len);
}

BlockSums BlockSumBuilder::finish() {
  if (!pending_.empty()) add_block(pending_.data(), pending_.size());
  pending_.clear();
  return std::move(sums_);
}

IoResult<BlockSums> compute_block_sums(ByteReader& stream, uint32_t block_size, uint8_t strong_len) {
  BlockSumBuilder builder(block_size, strong_len);
  std::vector<char> buf(std::max<size_t>(block_size, 1 << 18));
  for (;;) {
    auto n = stream.read(buf.data(), buf.size());
    if (!n) return err(n.error());
    if (*n == 0) return builder.finish();
    builder.update(buf.data(), *n);
  }
}

std::string serialize_block_sums(const BlockSums& sums) {
  std::string out(MAGIC, sizeof MAGIC);
  out.reserve(BLOCK_SUMS_HEADER_SIZE + sums.block_count() * (4 + sums.strong_len));
  put_le(out, BLOCK_SUMS_VERSION, 1);
  put_le(out, sums.strong_len, 1);
  put_le(out, 0, 2);
  put_le(out, sums.block_size, 4);
  put_le(out, sums.file_size, 8);
  for (size_t i = 0; i < sums.block_count(); ++i) {
    put_le(out, sums.weak[i], 4);
    out.append(reinterpret_cast<const char*>(sums.strong_of(i)), sums.strong_len);
  }
  return out;
}

Result<BlockSums, Error> parse_block_sums(std::string_view bytes) {
  if (bytes.size() < BLOCK_SUMS_HEADER_SIZE) return refuse(bytes.size(), "header cut short");
  if (std::memcmp(bytes.data(), MAGIC, sizeof MAGIC) != 0) return refuse(0, "not a block-sum object");
  if (get_le(bytes, 4, 1) != BLOCK_SUMS_VERSION)
    return refuse(4, "unknown version " + std::to_string(get_le(bytes, 4, 1)));
  BlockSums sums;
  auto strong_len = static_cast<uint32_t>(get_le(bytes, 5, 1));
  if (!valid_strong_len(strong_len)) return refuse(5, "strong checksum length " + std::to_string(strong_len));
  if (get_le(bytes, 6, 2) != 0) return refuse(6, "reserved bytes not zero");
  auto block_size = static_cast<uint32_t>(get_le(bytes, 8, 4));
  if (!valid_block_size(block_size)) return refuse(8, "block size " + std::to_string(block_size));
  sums.strong_len = static_cast<uint8_t>(strong_len);
  sums.block_size = block_size;
  sums.file_size = get_le(bytes, 12, 8);
  const uint64_t count = sums.file_size / block_size + (sums.file_size % block_size != 0);
  const size_t record = 4 + strong_len;
  const size_t room = (bytes.size() - BLOCK_SUMS_HEADER_SIZE) / record;
  if (count > room) return refuse(bytes.size(), "records cut short (" + std::to_string(count) + " blocks expected)");
  const size_t end = BLOCK_SUMS_HEADER_SIZE + static_cast<size_t>(count) * record;
  if (end != bytes.size()) return refuse(end, "bytes after the last record");
  sums.weak.resize(static_cast<size_t>(count));
  sums.strong.resize(static_cast<size_t>(count) * strong_len);
  for (size_t i = 0, at = BLOCK_SUMS_HEADER_SIZE; i < count; ++i, at += record) {
    sums.weak[i] = static_cast<uint32_t>(get_le(bytes, at, 4));
    std::memcpy(sums.strong.data() + i * strong_len, bytes.data() + at + 4, strong_len);
  }
  return sums;
}

}  // namespace tavlo
