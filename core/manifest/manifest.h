// The manifest: the publisher's description of one installation, and the slice
// arithmetic and manifest-path mapping that every other module shares.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/base/heap_optional.h"
#include "core/base/result.h"
#include "core/util/hash_value.h"
#include "core/util/owned_names.h"

namespace tavlo {

namespace json {
class Source;
}

constexpr uint32_t SUPPORTED_SCHEMA = 2;
// Inflating stops past this many bytes of JSON: a real manifest is far smaller, and a
// 16 MiB download must not be able to exhaust memory.
constexpr uint64_t MANIFEST_JSON_LIMIT = 256ull * 1024 * 1024;
// The longest texts a manifest may hold, in bytes: the product name and the build's identity
// are shown to players; paths and the content base end up in file names, URLs and messages.
// A real manifest is far within them, and a longer text is refused before it is copied.
constexpr size_t MANIFEST_TEXT_LIMIT = 1024;
constexpr size_t MANIFEST_PATH_LIMIT = 4096;

enum class Policy : uint8_t { Replace, InstallOnce };

// The slice hashes of one file, slice 0 first. Fixed once made, so every copy of an entry
// shares one list: a plan or a run holds the entry, not another copy of its hashes. One
// pointer wide, since a manifest holds millions of entries.
class ChunkHashes {
 public:
  ChunkHashes() : ChunkHashes(std::vector<Hash>{}) {}
  explicit ChunkHashes(std::vector<Hash> hashes) : shared_(new Shared{{1}, std::move(hashes)}) {}
  ChunkHashes(const ChunkHashes& o) noexcept : shared_(o.shared_) { hold(); }
  ChunkHashes(ChunkHashes&& o) noexcept : shared_(std::exchange(o.shared_, nullptr)) {}
  ChunkHashes& operator=(ChunkHashes o) noexcept {
    std::swap(shared_, o.shared_);
    return *this;
  }
  ~ChunkHashes() { release(); }

  size_t size() const { return list().size(); }
  bool empty() const { return list().empty(); }
  const Hash& operator[](size_t i) const { return list()[i]; }
  std::vector<Hash>::const_iterator begin() const { return list().begin(); }
  std::vector<Hash>::const_iterator end() const { return list().end(); }
  bool operator==(const ChunkHashes& o) const { return shared_ == o.shared_ || list() == o.list(); }

 private:
  friend class OptionalChunkHashes;
  struct Shared {
    std::atomic<uint32_t> holders;
    const std::vector<Hash> list;
  };
  // No list: only an OptionalChunkHashes holds one this way, as its absent state.
  explicit ChunkHashes(std::nullptr_t) : shared_(nullptr) {}
  const std::vector<Hash>& list() const { return shared_->list; }
  void hold() {
    if (shared_) shared_->holders.fetch_add(1, std::memory_order_relaxed);
  }
  void release() {
    if (shared_ && shared_->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete shared_;
  }
  Shared* shared_;
};

// std::optional<ChunkHashes> in one pointer: absent is a list pointer of null.
class OptionalChunkHashes {
 public:
  OptionalChunkHashes() = default;
  OptionalChunkHashes(std::nullopt_t) {}  // implicit, as std::optional's are
  OptionalChunkHashes(ChunkHashes value) : value_(std::move(value)) {}

  bool has_value() const { return value_.shared_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  const ChunkHashes& operator*() const { return value_; }
  const ChunkHashes* operator->() const { return &value_; }
  const ChunkHashes& value() const {
    if (!has_value()) throw std::bad_optional_access();
    return value_;
  }
  void reset() { value_ = ChunkHashes(nullptr); }
  template <typename... Args>
  const ChunkHashes& emplace(Args&&... args) {
    value_ = ChunkHashes(std::forward<Args>(args)...);
    return value_;
  }

  friend bool operator==(const OptionalChunkHashes& a, const OptionalChunkHashes& b) {
    return a.has_value() == b.has_value() && (!a.has_value() || a.value_ == b.value_);
  }
  friend bool operator==(const OptionalChunkHashes& a, std::nullopt_t) { return !a.has_value(); }

 private:
  ChunkHashes value_{nullptr};
};

// Where a side object of a file lies: named by a hash, with a length. Readers that do not
// know a side object's member skip it.
struct SideObjectRef {
  Hash hash;
  uint64_t size = 0;
  bool operator==(const SideObjectRef&) const = default;
};
// A file's block sums (block_sums_object: named by their content hash). Only an updater uses
// them, to find the blocks an old copy already holds.
using BlockSumsRef = SideObjectRef;
// A file's packed form (packed_object, delta/packed_frames.h): hash and length are those of
// its head, which the frames follow. A client may fetch frames instead of raw ranges.
using PackedRef = SideObjectRef;

struct FileEntry {
  std::string path;
  uint64_t size = 0;
  Hash hash;
  OptionalChunkHashes chunks;
  Policy policy = Policy::Replace;
  // Absent in most entries, so held on the heap: an entry stays small in a large manifest.
  HeapOptional<BlockSumsRef> blocks;
  HeapOptional<PackedRef> packed;
  bool operator==(const FileEntry&) const = default;
};

// The object path of a side object: BLOCK_SUMS_FOLDER "/" and the hash's 64 hexadecimal digits.
std::string block_sums_object(const Hash& hash);
// The object path of a packed form: PACKED_FOLDER "/" and the 64 hexadecimal digits of its
// head's hash.
std::string packed_object(const Hash& head_hash);

struct Manifest {
  uint32_t schema = 0;
  std::string product;
  std::string generated_at;
  uint64_t chunk_size = 0;
  uint64_t chunk_threshold = 0;
  std::string launch_target;
  std::string content_base = "static";
  uint64_t total_bytes = 0;
  uint32_t file_count = 0;
  std::vector<FileEntry> files;
  bool operator==(const Manifest&) const = default;
};

struct ManifestError {
  enum class Kind {
    Io,
    Json,
    SchemaTooNew,
    UnusableChunkSize,
    ChunkCountMismatch,
    UnsafePath,
    UnsafeLaunchTarget,
    UnstorableName,  // Windows would not store a name of the path as written
    UnstorableLaunchTarget,
    ReservedName,  // a name the downloader uses for its own files
    ReservedLaunchTarget,
    PathClash,    // path and other_path would be one local file
    FolderClash,  // the file path is a folder that other_path needs
  };
  Kind kind = Kind::Io;
  // Io: the I/O error's text; Json: the reader's message; Unstorable* and Reserved*: which
  // name is refused and why.
  std::string message;
  // ChunkCountMismatch, UnsafePath, UnstorableName, ReservedName, PathClash, FolderClash: the
  // entry's path; the *LaunchTarget kinds: the target.
  std::string path;
  std::string other_path;  // PathClash, FolderClash: the second entry's path
  uint32_t found = 0;
  uint32_t supported = SUPPORTED_SCHEMA;
  uint64_t chunk_size = 0;
  uint32_t declared = 0;
  uint32_t needed = 0;

  std::string text() const;
  // The error record with text(): Io for the Io kind, Invalid for every other.
  Error as_error() const;
};

// Decompresses (gzip), reads and validates a fetched manifest object. The text is read as
// it inflates, never held whole; a fault of the gzip data comes before anything the text
// says, wherever it lies.
Result<Manifest, ManifestError> parse_manifest(std::string_view bytes);
// Reads an uncompressed manifest document and validates it.
Result<Manifest, ManifestError> parse_manifest_json(std::string_view json);
// The same, for a document handed over piece by piece: the same results and messages.
Result<Manifest, ManifestError> parse_manifest_json(json::Source& source);
// The checks that every usable manifest passes; the first failure is returned.
Status<ManifestError> validate_manifest(const Manifest& m);

// Number of slices of a file: 0 for an empty file, else ceil(size / chunk_size), taken as
// a 32-bit count (validate_manifest refuses manifests where that would wrap).
// chunk_size 0 is a programming error.
uint32_t chunk_count(uint64_t size, uint64_t chunk_size);
// The slices of entry: chunk_count, but 0 for an empty entry whatever chunk_size (0 included),
// for code that may meet an empty file before any slice size is known to be usable.
inline uint32_t slices_of(const FileEntry& entry, uint64_t chunk_size) {
  return entry.size == 0 ? 0 : chunk_count(entry.size, chunk_size);
}

struct ByteRange {
  uint64_t start = 0;  // inclusive
  uint64_t end = 0;    // exclusive
  uint64_t length() const { return end - start; }
  bool operator==(const ByteRange&) const = default;
};
// Byte range of slice i: [i * chunk_size, min((i + 1) * chunk_size, size)).
ByteRange slice_range(uint32_t i, uint64_t chunk_size, uint64_t size);

// The local path of a manifest path: root with every non-empty "/"-separated segment
// appended as one component. No other character separates.
std::string local_path(const std::string& root, std::string_view path);

// True when a manifest path names something strictly inside the install folder: at least
// one non-empty segment, none "." or "..", none holding ":" or "\".
bool path_stays_inside(std::string_view path);

}  // namespace tavlo
