/*
 * Cuts a byte stream into fixed-size blocks and keeps a 4-byte rolling sum and a BLAKE3 hash of
 * chosen length for each. BlockSumBuilder takes pieces of any length, holds back an incomplete
 * block between calls and closes it as a short last block in finish(). The result can be written
 * as a compact binary object and parsed back; the parser checks the header and the total length
 * before it allocates room for the records.
 */
#include "delta/block_sums.h"

#include <blake3.h>

#include <algorithm>
#include <cassert>
#include <cstring>

#include "delta/le_bytes.h"

namespace tavlo {

namespace {

constexpr char MAGIC[4] = {'T', 'V', 'B', 'S'};

Err<std::string> refuse(size_t offset, const std::string& what) {
  return err("block sums: " + what + " at byte " + std::to_string(offset));
}

}  // namespace

// s1 is the plain sum and s2 the sum of the running sums, so s2 depends on the order of the bytes:
// 1, 2, 3 give s1 = 6 and s2 = 1 + 3 + 6 = 10. Both wrap modulo 2^32.
void RollingSum::reset(const uint8_t* data, size_t len) {
  uint32_t s1 = 0, s2 = 0;
  for (size_t i = 0; i < len; ++i) {
    s1 += data[i];
    s2 += s1;
  }
  s1_ = s1;
  s2_ = s2;
  len_ = len;
}

// Only the last block may be short: with blocks of 4096 and a file of 10000 bytes, block 2 starts
// at 8192 and has 1808. An i past the last block would make the subtraction wrap.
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
  // Doubling while 16 * bs * bs fits in the file makes the size follow the file's square root:
  // 4096 becomes 8192 from 268435456 bytes on. The product is 64 bits wide because 65536 squared
  // no longer fits in 32.
  uint32_t bs = MIN_CHOSEN_BLOCK_SIZE;
  while (bs < MAX_CHOSEN_BLOCK_SIZE && uint64_t{bs} * bs * 16 <= file_size) bs *= 2;
  return bs;
}

// A shorter BLAKE3 output is the beginning of a longer one, so len simply truncates the hash.
void strong_sum(const uint8_t* data, size_t size, uint8_t* out, size_t len) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data, size);
  blake3_hasher_finalize(&h, out, len);
}

// Clearing the lowest set bit leaves zero only for a power of two: 4096 & 4095 is 0, but 6144 &
// 6143 is 4096.
bool valid_block_size(uint32_t block_size) {
  return block_size >= MIN_BLOCK_SIZE && block_size <= MAX_BLOCK_SIZE && (block_size & (block_size - 1)) == 0;
}

bool valid_strong_len(uint32_t strong_len) { return strong_len >= MIN_STRONG_LEN && strong_len <= MAX_STRONG_LEN; }

BlockSumBuilder::BlockSumBuilder(uint32_t block_size, uint8_t strong_len) {
  sums_.block_size = block_size;
  sums_.strong_len = strong_len;
  pending_.reserve(block_size);
}

// The hashes lie end to end in one array, block i's at i * strong_len.
void BlockSumBuilder::add_block(const uint8_t* data, size_t len) {
  sums_.weak.push_back(RollingSum(data, len).value());
  size_t at = sums_.strong.size();
  sums_.strong.resize(at + sums_.strong_len);
  strong_sum(data, len, sums_.strong.data() + at, sums_.strong_len);
}

// Blocks are copied as they are, so both parts must share one block grid. Only the last part
// appended may end in a short block, since block_length() works out lengths from the position
// alone.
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
  // Held bytes are topped up first to stay on the block grid. With blocks of 4096, 1000 bytes held
  // and 10000 arriving, 3096 complete the held block, 4096 are summed straight from the caller's
  // memory and 2808 are held.
  if (!pending_.empty()) {
    size_t take = std::min(len, bs - pending_.size());
    pending_.insert(pending_.end(), p, p + take);
    p += take;
    len -= take;
    if (pending_.size() < bs) return;
    add_block(pending_.data(), bs);
    pending_.clear();
  }
  for (; len >= bs; p += bs, len -= bs) add_block(p, bs);
  pending_.insert(pending_.end(), p, p + len);
}

// Moves the sums out, so the builder is spent afterwards. Empty input gives no blocks at all.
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

// The header is 20 bytes: magic 4, version 1, hash length 1, zeros 2, block size 4, file size 8.
// The offsets in parse_block_sums must match this order.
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

Result<BlockSums, std::string> parse_block_sums(std::string_view bytes) {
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
  // Rounds up without adding to file_size, which could overflow: 10000 bytes in blocks of 4096
  // give 2 + 1 = 3.
  const uint64_t count = sums.file_size / block_size + (sums.file_size % block_size != 0);
  const size_t record = 4 + strong_len;
  // count comes from the input, so it is compared with the records the bytes can hold before it is
  // multiplied or used as a size. This keeps the product from overflowing and the allocation in
  // proportion to the input.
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
