#include "core/manifest/manifest.h"

#include <zlib.h>

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <new>
#include <optional>
#include <stdexcept>

#include "core/json/json_reader.h"
#include "core/manifest/zlib_input.h"
#include "core/manifest/path_rules.h"
#include "core/platform/platform.h"
#include "core/util/path_segments.h"

namespace tavlo {

std::string ManifestError::text() const {
  switch (kind) {
    case Kind::Io: return "manifest I/O error: " + message;
    case Kind::Json: return "manifest JSON error: " + message;
    case Kind::SchemaTooNew:
      return "manifest schema " + std::to_string(found) + " is newer than supported schema " +
             std::to_string(supported);
    case Kind::UnusableChunkSize: return "manifest declares an unusable chunk_size of " + std::to_string(chunk_size);
    case Kind::ChunkCountMismatch:
      return "file " + path + " declares " + std::to_string(declared) + " chunk hashes but needs " +
             std::to_string(needed) + " for its size";
    case Kind::UnsafePath: return "file " + path + " has a path that leaves the install folder";
    case Kind::UnsafeLaunchTarget: return "launch_target " + path + " leaves the install folder";
    case Kind::UnstorableName: return "file " + path + " has a name that Windows cannot store as written: " + message;
    case Kind::UnstorableLaunchTarget:
      return "launch_target " + path + " has a name that Windows cannot store as written: " + message;
    case Kind::ReservedName:
      return "file " + path + " has a name that the downloader keeps for its own files: " + message;
    case Kind::ReservedLaunchTarget:
      return "launch_target " + path + " has a name that the downloader keeps for its own files: " + message;
    case Kind::PathClash: return "files " + path + " and " + other_path + " would share one local file";
    case Kind::FolderClash: return "file " + path + " has the name of a folder that file " + other_path + " needs";
  }
  return {};
}

Error ManifestError::as_error() const { return {kind == Kind::Io ? ErrorKind::Io : ErrorKind::Invalid, text()}; }

namespace {

constexpr const char* OUT_OF_MEMORY = "out of memory while reading the manifest";

ManifestError io_error(std::string text) {
  ManifestError e;
  e.kind = ManifestError::Kind::Io;
  e.message = std::move(text);
  return e;
}

ManifestError json_error(const json::Reader& r) {
  ManifestError e;
  e.kind = ManifestError::Kind::Json;
  e.message = r.error();
  return e;
}

ManifestError schema_too_new(uint32_t found) {
  ManifestError e;
  e.kind = ManifestError::Kind::SchemaTooNew;
  e.found = found;
  return e;
}

// One gzip member, inflated as the reader asks for more. A fault of the gzip data, or text
// past the limit, ends the text and is kept: it comes before anything the text says.
class GzipSource final : public json::Source {
 public:
  explicit GzipSource(std::string_view bytes) : next_(bytes.data()), remaining_(bytes.size()) {
    started_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
    if (!started_) error_ = io_error("cannot start the gzip decoder");
    // The trailer ends with the text's length (modulo 2^32): a bound on what is reserved
    // for the records, trusted no further.
    if (bytes.size() >= 4) {
      const auto* t = reinterpret_cast<const unsigned char*>(bytes.data() + bytes.size() - 4);
      declared_ = t[0] | uint64_t{t[1]} << 8 | uint64_t{t[2]} << 16 | uint64_t{t[3]} << 24;
    }
  }
  ~GzipSource() override {
    if (started_) inflateEnd(&z_);
  }
  GzipSource(const GzipSource&) = delete;
  GzipSource& operator=(const GzipSource&) = delete;

  size_t read(char* out, size_t room) override {
    while (!ended_ && !error_) {
      // zlib counts input in uInt: hand it over in pieces so that no byte is lost on 64-bit.
      feed_zlib_input(z_, next_, remaining_);
      // The limit is checked after every step of at most STEP bytes.
      const auto asked = static_cast<uInt>(std::min(room, STEP));
      z_.next_out = reinterpret_cast<Bytef*>(out);
      z_.avail_out = asked;
      int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) {
        error_ =
            io_error(rc == Z_BUF_ERROR   ? "unexpected end of gzip stream"
                     : rc == Z_MEM_ERROR ? OUT_OF_MEMORY
                                         : std::string("invalid gzip data: ") + (z_.msg ? z_.msg : "decoder error"));
        return 0;
      }
      const size_t produced = asked - z_.avail_out;
      if (produced > MANIFEST_JSON_LIMIT - total_) {
        error_ = io_error("decompressed manifest is larger than " + std::to_string(MANIFEST_JSON_LIMIT) + " bytes");
        return 0;
      }
      total_ += produced;
      ended_ = rc == Z_STREAM_END;
      if (produced > 0) return produced;
    }
    return 0;
  }

  // Inflates what the reader left, so that a fault anywhere in the member is found.
  void drain() {
    char buf[STEP];
    while (read(buf, sizeof buf) > 0) {
    }
  }
  const std::optional<ManifestError>& error() const { return error_; }
  // At least as long as any text the member can give without a fault.
  uint64_t text_bound() const { return std::min(declared_, MANIFEST_JSON_LIMIT); }

 private:
  static constexpr size_t STEP = 32768;
  z_stream z_{};
  bool started_ = false;
  const char* next_;
  size_t remaining_;
  uint64_t total_ = 0;
  uint64_t declared_ = MANIFEST_JSON_LIMIT;
  bool ended_ = false;
  std::optional<ManifestError> error_;
};

// A hash text into its value; scratch keeps its room from one text to the next.
bool read_hash(json::Reader& r, std::string& scratch, Hash& out) {
  // A text far longer than any hash text is refused without being copied.
  if (!r.string(scratch, 4 * HASH_TEXT_LENGTH)) return false;
  if (auto h = Hash::from_text(scratch)) {
    out = *h;
    return true;
  }
  return r.fail("invalid hash text, expected \"b3:\" and 64 lowercase hexadecimal digits");
}

// The fewest bytes of text that a file entry the reader accepts can take: its three required
// members with an empty path and a hash text; and those of one more chunk hash. A count
// beyond text / this cannot be read, so reserving for it is bounded by the text.
constexpr size_t MIN_ENTRY_TEXT = sizeof R"({"path":"","size":0,"hash":""})" - 1 + HASH_TEXT_LENGTH;
constexpr size_t MIN_CHUNK_TEXT = HASH_TEXT_LENGTH + 3;

// Reads a list into room for `expected` items (the count the document announces, bounded by
// what its text can hold): a list grown one by one would hold up to twice its size, and
// both copies while it moves. A list that does not fill its room exactly is fitted to it.
template <typename T, typename F>
bool read_list(json::Reader& r, std::vector<T>& list, uint64_t expected, uint64_t most, F&& item) {
  list.reserve(static_cast<size_t>(std::min(expected, most)));
  if (!r.array([&] { return item(list.emplace_back()); })) return false;
  if (list.capacity() != list.size()) list.shrink_to_fit();
  return true;
}

// What the document's own numbers say of the room its lists take, when they come first (as
// the publisher writes them); text_bound bounds every reservation.
struct Sizes {
  uint64_t text_bound = 0;
  uint64_t chunk_size = 0;
  std::optional<uint32_t> file_count;
};

// A side object's member: null, or its hash and length; anything else is refused.
bool read_side_object(json::Reader& r, std::string& scratch, const char* what, HeapOptional<SideObjectRef>& out) {
  if (r.take_null()) return true;
  SideObjectRef ref;
  if (!r.object(what, {{"hash", true}, {"size", true}},
                [&](size_t k) { return k == 0 ? read_hash(r, scratch, ref.hash) : r.u64(ref.size); }))
    return false;
  out = ref;
  return true;
}

bool read_entry(json::Reader& r, std::string& scratch, const Sizes& sizes, FileEntry& f) {
  return r.object("struct FileEntry",
                  {{"path", true},
                   {"size", true},
                   {"hash", true},
                   {"chunks", false},
                   {"policy", false},
                   {"blocks", false},
                   {"packed", false}},
                  [&](size_t i) {
                    switch (i) {
                      case 0: return r.string(f.path, MANIFEST_PATH_LIMIT);
                      case 1: return r.u64(f.size);
                      case 2: return read_hash(r, scratch, f.hash);
                      case 3: {
                        if (r.take_null()) return true;
                        std::vector<Hash> list;
                        const uint64_t expected = sizes.chunk_size > 0 ? chunk_count(f.size, sizes.chunk_size) : 0;
                        if (!read_list(r, list, expected, sizes.text_bound / MIN_CHUNK_TEXT,
                                       [&](Hash& h) { return read_hash(r, scratch, h); }))
                          return false;
                        f.chunks.emplace(std::move(list));
                        return true;
                      }
                      case 4: {
                        size_t p = 0;
                        if (!r.variant({"replace", "install_once"}, p)) return false;
                        f.policy = p == 0 ? Policy::Replace : Policy::InstallOnce;
                        return true;
                      }
                      case 5: return read_side_object(r, scratch, "struct BlockSumsRef", f.blocks);
                      default: return read_side_object(r, scratch, "struct PackedRef", f.packed);
                    }
                  });
}

// What reading learned of the schema member.
struct SchemaSeen {
  bool seen = false;
  bool reading = false;  // a failure now is the schema member's own
  uint32_t value = 0;
};

bool read_manifest(json::Reader& r, Manifest& m, SchemaSeen& schema, uint64_t text_bound) {
  Sizes sizes;
  sizes.text_bound = text_bound;
  return r.object("struct Manifest",
                  {{"schema", true},
                   {"product", true},
                   {"generated_at", true},
                   {"chunk_size", true},
                   {"chunk_threshold", true},
                   {"launch_target", true},
                   {"content_base", false},
                   {"total_bytes", true},
                   {"file_count", true},
                   {"files", true}},
                  [&](size_t i) {
                    switch (i) {
                      case 0: {
                        schema.reading = true;
                        if (!r.u32(m.schema)) return false;
                        schema = SchemaSeen{true, false, m.schema};
                        // A newer schema may shape everything else differently: the record
                        // is not read further (see read_document).
                        return m.schema <= SUPPORTED_SCHEMA || r.fail("newer schema");
                      }
                      case 1: return r.string(m.product, MANIFEST_TEXT_LIMIT);
                      case 2: return r.string(m.generated_at, MANIFEST_TEXT_LIMIT);
                      case 3:
                        if (!r.u64(m.chunk_size)) return false;
                        sizes.chunk_size = m.chunk_size;
                        return true;
                      case 4: return r.u64(m.chunk_threshold);
                      case 5: return r.string(m.launch_target, MANIFEST_PATH_LIMIT);
                      case 6: return r.string(m.content_base, MANIFEST_PATH_LIMIT);
                      case 7: return r.u64(m.total_bytes);
                      case 8:
                        if (!r.u32(m.file_count)) return false;
                        sizes.file_count = m.file_count;
                        return true;
                      default: {
                        std::string scratch;
                        return read_list(r, m.files, sizes.file_count.value_or(0), text_bound / MIN_ENTRY_TEXT,
                                         [&](FileEntry& f) { return read_entry(r, scratch, sizes, f); });
                      }
                    }
                  }) &&
         r.finish();
}

// The record, read in one pass as the text comes; not yet validated. The schema decides
// first, as though it were read before anything else: a document that reads as JSON with a
// newer schema is SchemaTooNew, whatever its other members hold. So a failure that reading
// the schema alone would meet stands (a fault of the text, a document that is no object, the
// schema member's own), and any other is set aside while the rest of the text is read for
// the schema; it stands only when that finds nothing newer and nothing wrong.
Result<Manifest, ManifestError> read_document(json::Reader& r, uint64_t text_bound) {
  const bool is_object = r.next_is_object();
  SchemaSeen schema;
  {
    Manifest m;
    if (read_manifest(r, m, schema, text_bound)) return m;
  }
  if (!is_object || schema.reading || r.failed_member() == "schema") return err(json_error(r));
  std::optional<std::string> first = r.set_aside_failure();
  if (!first) return err(json_error(r));
  bool fine = r.read_on("schema", [&] {
    if (schema.seen) return r.fail("duplicate field `schema`");
    schema.seen = true;
    return r.u32(schema.value);
  });
  if (fine && !schema.seen) fine = r.fail("missing field `schema`");
  if (!fine || !r.finish()) return err(json_error(r));
  if (schema.value > SUPPORTED_SCHEMA) return err(schema_too_new(schema.value));
  ManifestError e;
  e.kind = ManifestError::Kind::Json;
  e.message = std::move(*first);
  return err(std::move(e));
}

Result<Manifest, ManifestError> read_valid(json::Reader& r, uint64_t text_bound) {
  auto m = read_document(r, text_bound);
  if (!m) return m;
  if (auto e = validate_manifest(*m); !e) return err(std::move(e.error()));
  return m;
}

}  // namespace

Result<Manifest, ManifestError> parse_manifest(std::string_view bytes) {
  GzipSource gz(bytes);
  if (gz.error()) return err(*gz.error());
  // The records read are the program's largest allocations; a 32-bit build can run out of
  // address space on a large document. That is a manifest that cannot be read, reported
  // like one, not a crash. The text itself is never held whole: it is read as it inflates.
  try {
    Manifest m;
    {
      json::Reader r(gz);
      auto read = read_document(r, gz.text_bound());
      gz.drain();
      if (gz.error()) return err(*gz.error());
      if (!read) return err(std::move(read.error()));
      m = std::move(*read);
    }
    if (auto e = validate_manifest(m); !e) return err(std::move(e.error()));
    return m;
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  gz.drain();
  if (gz.error()) return err(*gz.error());
  return err(io_error(OUT_OF_MEMORY));
}

Result<Manifest, ManifestError> parse_manifest_json(std::string_view text) {
  json::Reader r(text);
  return read_valid(r, text.size());
}

Result<Manifest, ManifestError> parse_manifest_json(json::Source& source) {
  json::Reader r(source);
  return read_valid(r, MANIFEST_JSON_LIMIT);
}

Status<ManifestError> validate_manifest(const Manifest& m) {
  if (m.schema > SUPPORTED_SCHEMA) return err(schema_too_new(m.schema));
  if (m.chunk_size == 0) {
    ManifestError e;
    e.kind = ManifestError::Kind::UnusableChunkSize;
    e.chunk_size = 0;
    return err(std::move(e));
  }
  // Slice indices and counts are 32-bit: a chunk_size so small that some file would need
  // more slices than that can describe is as unusable as 0 (the count would wrap and the
  // file would look shorter than it is).
  for (const FileEntry& f : m.files) {
    if (f.size > 0 && (f.size - 1) / m.chunk_size >= UINT32_MAX) {
      ManifestError e;
      e.kind = ManifestError::Kind::UnusableChunkSize;
      e.chunk_size = m.chunk_size;
      return err(std::move(e));
    }
  }
  for (const FileEntry& f : m.files) {
    if (!f.chunks) continue;
    uint32_t needed = chunk_count(f.size, m.chunk_size);
    if (f.chunks->size() != needed) {
      ManifestError e;
      e.kind = ManifestError::Kind::ChunkCountMismatch;
      e.path = f.path;
      e.declared = static_cast<uint32_t>(f.chunks->size());
      e.needed = needed;
      return err(std::move(e));
    }
  }
  for (const FileEntry& f : m.files)
    if (auto e = entry_path_error(f.path)) return err(std::move(*e));
  if (auto e = launch_target_error(m.launch_target)) return err(std::move(*e));
  // Windows compares names regardless of letter case: entries that differ only in case, or
  // in empty segments, are one file there.
  std::vector<std::string_view> paths;
  paths.reserve(m.files.size());
  for (const FileEntry& f : m.files) paths.push_back(f.path);
  if (auto e = path_clash(paths)) return err(std::move(*e));
  return {};
}

uint32_t chunk_count(uint64_t size, uint64_t chunk_size) {
  if (chunk_size == 0) {
    assert(!"chunk_count with chunk_size 0");
    std::abort();
  }
  if (size == 0) return 0;
  return static_cast<uint32_t>((size - 1) / chunk_size + 1);
}

ByteRange slice_range(uint32_t i, uint64_t chunk_size, uint64_t size) {
  // Saturating: a slice past the end of the file is an empty range at size.
  ByteRange r{size, size};
  if (chunk_size == 0 || i > size / chunk_size) return r;
  uint64_t start = static_cast<uint64_t>(i) * chunk_size;  // <= size, no overflow
  r.start = start;
  r.end = size - start < chunk_size ? size : start + chunk_size;
  return r;
}

std::string block_sums_object(const Hash& hash) { return std::string(BLOCK_SUMS_FOLDER) + "/" + hash.text().substr(3); }
std::string packed_object(const Hash& head_hash) {
  return std::string(PACKED_FOLDER) + "/" + head_hash.text().substr(3);
}

std::string local_path(const std::string& root, std::string_view path) {
  std::string out = root;
  for (std::string_view segment : path_segments(path)) out = platform::join(out, std::string(segment));
  return out;
}

bool path_stays_inside(std::string_view path) {
  size_t segments = 0;
  bool inside = true;
  for_each_segment(path, [&](std::string_view seg) {
    if (seg == "." || seg == ".." || seg.find_first_of(":\\") != std::string_view::npos) inside = false;
    ++segments;
  });
  return inside && segments > 0;
}

}  // namespace tavlo
