#include "core/hash/hash.h"

#include <blake3.h>

#include <algorithm>
#include <vector>

namespace tavlo {

struct Hasher::State {
  blake3_hasher h;
};

namespace {
// BLAKE3 detects the CPU's features on first use and stores them in a global without
// synchronisation; doing that once, under a C++ static initialiser, keeps later
// concurrent first uses from racing.
bool detect_cpu_features() {
  blake3_hasher h;
  blake3_hasher_init(&h);
  uint8_t block[2 * BLAKE3_CHUNK_LEN] = {};
  blake3_hasher_update(&h, block, sizeof block);
  uint8_t out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&h, out, sizeof out);
  return true;
}

// The end of a hash that check stopped.
IoError cancelled_by_check(bool& cancelled) {
  cancelled = true;
  return IoError::other("verify cancelled");
}
}  // namespace

Hasher::Hasher() : s_(std::make_unique<State>()) {
  [[maybe_unused]] static const bool detected = detect_cpu_features();
  blake3_hasher_init(&s_->h);
}
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::update(const void* data, size_t len) { blake3_hasher_update(&s_->h, data, len); }

Hash Hasher::digest() const {
  Hash out;
  blake3_hasher_finalize(&s_->h, out.bytes.data(), out.bytes.size());
  return out;
}

Hash hash_bytes(std::string_view bytes) {
  Hasher h;
  h.update(bytes.data(), bytes.size());
  return h.digest();
}

IoResult<Hash> hash_reader(BufferedFileReader stream) {
  bool cancelled = false;
  auto result = hash_file_cancellable(
      stream, [](uint64_t) { return true; }, cancelled);
  stream.close();
  return result;
}

IoResult<Hash> hash_file_cancellable(ByteReader& stream, const std::function<bool(uint64_t)>& check, bool& cancelled) {
  Hasher h;
  std::vector<char> buf(HASH_READ_SIZE, 0);
  for (;;) {
    auto n = stream.read(buf.data(), buf.size());
    if (!n) return err(n.error());
    if (*n == 0) return h.digest();
    if (!check(*n)) return err(cancelled_by_check(cancelled));
    h.update(buf.data(), *n);
  }
}

IoResult<Hash> hash_open_file(platform::File& file, const std::function<bool(uint64_t)>& check, bool& cancelled) {
  auto length = file.length();
  if (!length) return err(length.error());
  Hasher h;
  // Small files need no more than their size (and the read that finds the end).
  auto cap = static_cast<size_t>(std::min<uint64_t>(HASH_READ_SIZE, *length + 1));
  std::unique_ptr<char[]> buf(new char[cap]);
  for (uint64_t at = 0;;) {
    auto n = file.read_at(at, buf.get(), cap);
    if (!n) return err(n.error());
    if (*n == 0) return h.digest();
    if (!check(*n)) return err(cancelled_by_check(cancelled));
    h.update(buf.get(), *n);
    at += *n;
    // A full small buffer: the file grew; the rest is read in whole pieces.
    if (*n == cap && cap < HASH_READ_SIZE) {
      cap = HASH_READ_SIZE;
      buf.reset(new char[cap]);
    }
  }
}

}  // namespace tavlo
