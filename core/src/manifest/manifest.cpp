#include "manifest/manifest.h"

#include <zlib.h>

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <new>
#include <optional>
#include <stdexcept>

#include "json/json_reader.h"
#include "manifest/zlib_input.h"
#include "manifest/path_rules.h"
#include "platform/platform.h"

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

// One gzip member, inflated through a 32 KiB buffer.
Result<std::string, ManifestError> gunzip(std::string_view bytes) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return err(io_error("cannot start the gzip decoder"));
  // Ends the decoder on every way out, an allocation failure while the text grows included.
  struct DecoderEnd {
    z_stream& z;
    ~DecoderEnd() { inflateEnd(&z); }
  } decoder_end{z};
  // zlib counts input in uInt: hand it over in pieces so that no byte is lost on 64-bit.
  const char* next = bytes.data();
  size_t remaining = bytes.size();
  std::string out;
  // The gzip trailer ends with the text's length (modulo 2^32). Reserving that up front,
  // within the limit, spares the copies and the spare capacity of a doubling string, which
  // matter most to a 32-bit build; a wrong value only changes how much is reserved.
  if (bytes.size() >= 4) {
    const auto* t = reinterpret_cast<const unsigned char*>(bytes.data() + bytes.size() - 4);
    uint64_t isize = t[0] | uint64_t{t[1]} << 8 | uint64_t{t[2]} << 16 | uint64_t{t[3]} << 24;
    out.reserve(static_cast<size_t>(std::min<uint64_t>(isize, MANIFEST_JSON_LIMIT)));
  }
  char buf[32768];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    feed_zlib_input(z, next, remaining);
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      std::string why = rc == Z_BUF_ERROR   ? "unexpected end of gzip stream"
                        : rc == Z_MEM_ERROR ? OUT_OF_MEMORY
                                            : std::string("invalid gzip data: ") + (z.msg ? z.msg : "decoder error");
      return err(io_error(why));
    }
    // Checked before appending, so that the text never grows (or reallocates) past the limit.
    size_t produced = sizeof buf - z.avail_out;
    if (produced > MANIFEST_JSON_LIMIT - out.size()) {
      return err(io_error("decompressed manifest is larger than " + std::to_string(MANIFEST_JSON_LIMIT) + " bytes"));
    }
    out.append(buf, produced);
  }
  return out;
}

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

// A side object's member: null, or its hash and length; anything else is refused.
bool read_side_object(json::Reader& r, std::string& scratch, const char* what, std::optional<SideObjectRef>& out) {
  if (r.take_null()) return true;
  SideObjectRef ref;
  if (!r.object(what, {{"hash", true}, {"size", true}},
                [&](size_t k) { return k == 0 ? read_hash(r, scratch, ref.hash) : r.u64(ref.size); }))
    return false;
  out = ref;
  return true;
}

bool read_entry(json::Reader& r, std::string& scratch, FileEntry& f) {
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
                        if (!r.array([&] { return read_hash(r, scratch, list.emplace_back()); })) return false;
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

// The fewest bytes of text that a file entry the reader accepts can take: its three required
// members with an empty path and a hash text. A count of entries beyond text / this cannot
// be read, so reserving for it is bounded by the text.
constexpr size_t MIN_ENTRY_TEXT = sizeof R"({"path":"","size":0,"hash":""})" - 1 + HASH_TEXT_LENGTH;

bool read_manifest(json::Reader& r, Manifest& m, size_t entries) {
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
                      case 0: return r.u32(m.schema);
                      case 1: return r.string(m.product, MANIFEST_TEXT_LIMIT);
                      case 2: return r.string(m.generated_at, MANIFEST_TEXT_LIMIT);
                      case 3: return r.u64(m.chunk_size);
                      case 4: return r.u64(m.chunk_threshold);
                      case 5: return r.string(m.launch_target, MANIFEST_PATH_LIMIT);
                      case 6: return r.string(m.content_base, MANIFEST_PATH_LIMIT);
                      case 7: return r.u64(m.total_bytes);
                      case 8: return r.u32(m.file_count);
                      default: {
                        std::string scratch;
                        // Room for exactly the entries counted: a growing list would hold
                        // up to twice its size, and both copies while it moves.
                        m.files.reserve(entries);
                        return r.array([&] { return read_entry(r, scratch, m.files.emplace_back()); });
                      }
                    }
                  }) &&
         r.finish();
}

// The schema peek: true when the document reads as an object with a usable schema member.
bool peek_schema(json::Reader& r, uint32_t& schema) {
  // Named after what the reader of the message knows: the document is to be a manifest.
  return r.object("struct Manifest", {{"schema", true}}, [&](size_t) { return r.u32(schema); }) && r.finish();
}

// The schema peek that also counts the files when they are a list. It may fail where the
// plain peek does not (a second files member); the plain peek then decides.
bool peek_counting(json::Reader& r, uint32_t& schema, size_t& entries) {
  return r.object("struct Manifest", {{"schema", true}, {"files", false}}, [&](size_t i) {
    if (i == 0) return r.u32(schema);
    if (!r.next_is_array()) return r.skip();
    return r.array([&] {
      ++entries;
      return r.skip();
    });
  }) && r.finish();
}

// The schema peek, then the whole record; not yet validated.
Result<Manifest, ManifestError> read_document(std::string_view text) {
  uint32_t schema = 0;
  size_t entries = 0;
  json::Reader counting(text);
  std::optional<json::Reader> plain;
  json::Reader* r = &counting;
  if (!peek_counting(counting, schema, entries)) {
    entries = 0;
    r = &plain.emplace(text);
    if (!peek_schema(*r, schema)) return err(json_error(*r));
  }
  if (schema > SUPPORTED_SCHEMA) return err(schema_too_new(schema));

  r->rewind();
  Manifest m;
  if (!read_manifest(*r, m, std::min(entries, text.size() / MIN_ENTRY_TEXT))) return err(json_error(*r));
  return m;
}

}  // namespace

Result<Manifest, ManifestError> parse_manifest(std::string_view bytes) {
  // The text and the records read from it are the program's largest allocations; a 32-bit
  // build can run out of address space on a large document. That is a manifest that cannot
  // be read, reported like one, not a crash.
  try {
    Manifest m;
    {
      // The text goes before the checks, which build tables of their own.
      auto json = gunzip(bytes);
      if (!json) return err(json.error());
      auto read = read_document(*json);
      if (!read) return err(read.error());
      m = std::move(*read);
    }
    if (auto e = validate_manifest(m); !e) return err(std::move(e.error()));
    return m;
  } catch (const std::bad_alloc&) {
    return err(io_error(OUT_OF_MEMORY));
  } catch (const std::length_error&) {
    return err(io_error(OUT_OF_MEMORY));
  }
}

Result<Manifest, ManifestError> parse_manifest_json(std::string_view text) {
  auto m = read_document(text);
  if (!m) return m;
  if (auto e = validate_manifest(*m); !e) return err(std::move(e.error()));
  return m;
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

std::vector<std::string_view> path_segments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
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
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (!seg.empty()) {
      if (seg == "." || seg == ".." ||
          std::any_of(seg.begin(), seg.end(), [](char c) { return c == ':' || c == '\\'; }))
        return false;
      ++segments;
    }
    i = j + 1;
  }
  return segments > 0;
}

}  // namespace tavlo
