// Hashes the files of a build on every core: the whole-file hash of each file, for files
// longer than one slice the hash of every slice and, where asked, the file's block sums,
// reading each byte once. Optionally copies
// each file first (inside the system where it can, File::copy_from) and hashes the copy,
// read back from the page cache, so that what is served is exactly what was hashed.
//
// Work is cut into jobs: a file of at most one slice (or any file when slices are too large
// to buffer) is one job that streams it; a longer file is cut into runs of whole slices
// (at least RUN_BYTES each). A run job copies and reads its bytes, hashes each of its slices
// on its own, then waits for its turn to feed the file's whole-file hasher in file order.
// Jobs are taken in list order, so the run a worker waits for was taken earlier by a worker
// that is not waiting for a later run: the turns cannot deadlock.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "core/delta/block_sums.h"
#include "core/platform/platform.h"
#include "tools/publish/error.h"
#include "core/util/hash_value.h"

namespace tavlo::publish {

constexpr uint64_t RUN_BYTES = 4ull * 1024 * 1024;
// Runs are buffered whole; larger slices are streamed instead.
constexpr uint64_t MAX_RUN_BYTES = 64ull * 1024 * 1024;
constexpr size_t STREAM_READ_SIZE = 1024 * 1024;

struct HashInput {
  std::string source;   // file to read
  uint64_t size = 0;    // its size when listed; reading any other length is an error
  std::string copy_to;  // when not empty: copy the file here (created or emptied); its write-back is
                        // started, not waited for: the caller makes the copies durable
  // Its attributes when listed, when known (size and modification time not 0): a source whose
  // size or times differ from them when opened or once its bytes are copied and read is
  // refused, so that a file still being written is never published half old, half new.
  std::optional<platform::FileInfo> listed;
  // When not 0: the block sums of the file are made too, with blocks of this size.
  uint32_t block_size = 0;
  // When not 0: the file's packed form is made too (delta/packed_frames.h), frames of this
  // raw size compressed at pack_level, written into packed_to (created or emptied) after
  // room for the head, which the caller writes. For a file of more than one slice the slice
  // length must be a multiple of the frame size.
  uint32_t frame_size = 0;
  int pack_level = 0;
  std::string packed_to = {};
};

struct HashOutput {
  Hash hash;
  std::optional<std::vector<Hash>> chunks;      // present for files longer than one slice
  std::optional<BlockSums> blocks;              // present when the input asked for them
  std::optional<std::vector<uint32_t>> frames;  // packed lengths, when the input asked for them
};

struct HashOptions {
  uint64_t chunk_size = 0;
  unsigned threads = 0;                           // 0: one per core
  std::atomic<uint64_t>* hashed_bytes = nullptr;  // when set: bytes read so far, for progress
  uint64_t run_bytes = RUN_BYTES;                 // tests make runs small
  uint64_t max_run_bytes = MAX_RUN_BYTES;
};

// Whether a file of this size carries chunk hashes: only when it has more than one slice.
// A single slice's hash would repeat the whole-file hash.
inline bool has_chunk_hashes(uint64_t size, uint64_t chunk_size) { return size > chunk_size; }

// One output per input, in input order. The first failure stops the work and is returned.
Result<std::vector<HashOutput>, PublishError> hash_files(const std::vector<HashInput>& files,
                                                         const HashOptions& options);

}  // namespace tavlo::publish
