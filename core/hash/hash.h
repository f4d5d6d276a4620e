// BLAKE3 content hashes of bytes, streams and open files, as Hash values (util/hash_value.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/platform/platform.h"
#include "core/util/hash_value.h"
#include "core/util/reader.h"

namespace tavlo {

constexpr size_t HASH_READ_SIZE = 262144;

// An incremental BLAKE3 hasher.
class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  void update(const void* data, size_t len);
  // The hash of everything fed so far; the hasher may go on being fed.
  Hash digest() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

Hash hash_bytes(std::string_view bytes);
// Hashes a stream to its end in 256 KiB reads, then closes it, whether or not it succeeded.
IoResult<Hash> hash_reader(BufferedFileReader stream);
// Like hash_reader, but calls check(bytes just read) after every non-empty read; when check
// returns false, sets cancelled and fails with "verify cancelled" without hashing that read.
IoResult<Hash> hash_file_cancellable(ByteReader& stream, const std::function<bool(uint64_t)>& check, bool& cancelled);

// Hashes an open file from its start to its end, in plain reads of at most HASH_READ_SIZE
// bytes. Not through views of the page cache: where page faults are dear (virtual machines
// above all), faulting a view in page by page costs more than copying the bytes into a buffer
// that stays in the CPU's cache while BLAKE3 reads it (1 GB warm: reads 15-20 % faster than
// 64 MiB views, also with MAP_POPULATE), and reads keep pace with b3sum --no-mmap, which reads
// the same way, on every machine. check is called as in hash_file_cancellable, before each
// piece is hashed.
IoResult<Hash> hash_open_file(platform::File& file, const std::function<bool(uint64_t)>& check, bool& cancelled);

}  // namespace tavlo
