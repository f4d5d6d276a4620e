/*
 * Builds the manifest's JSON by appending to one string, and compresses bytes into gzip form in
 * memory. The small helpers share the growing string and read its last character to decide on
 * commas, so members must be appended strictly in output order. No whitespace is written.
 */
#include "core/manifest/manifest_writer.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>

#include "core/json/json_reader.h"
#include "core/manifest/zlib_input.h"

namespace tavlo {

namespace {

// Needs a non-empty out. Right after "{" no comma is written; after a finished value, such as the
// 5 in {"size":5, one is. String values end in a quote, so a "{" inside one is never mistaken for
// an opening brace.
void member(std::string& out, std::string_view name) {
  if (out.back() != '{') out += ',';
  json::append_string(out, name);
  out += ':';
}

void text_member(std::string& out, std::string_view name, std::string_view value) {
  member(out, name);
  json::append_string(out, value);
}

void number_member(std::string& out, std::string_view name, uint64_t value) {
  member(out, name);
  out += std::to_string(value);
}

// An absent ref leaves the member out altogether instead of writing null.
void side_object_member(std::string& out, std::string_view name, const HeapOptional<SideObjectRef>& ref) {
  if (!ref) return;
  member(out, name);
  out += '{';
  text_member(out, "hash", ref->hash.text());
  number_member(out, "size", ref->size);
  out += '}';
}

}  // namespace

std::string serialize_manifest(const Manifest& m) {
  std::string out = "{";
  number_member(out, "schema", m.schema);
  text_member(out, "product", m.product);
  text_member(out, "generated_at", m.generated_at);
  number_member(out, "chunk_size", m.chunk_size);
  number_member(out, "chunk_threshold", m.chunk_threshold);
  text_member(out, "launch_target", m.launch_target);
  text_member(out, "content_base", m.content_base);
  number_member(out, "total_bytes", m.total_bytes);
  number_member(out, "file_count", m.file_count);
  member(out, "files");
  out += '[';
  for (size_t i = 0; i < m.files.size(); ++i) {
    const FileEntry& f = m.files[i];
    // Array elements need their own comma: member() only looks for "{".
    if (i > 0) out += ',';
    out += '{';
    text_member(out, "path", f.path);
    number_member(out, "size", f.size);
    text_member(out, "hash", f.hash.text());
    // A chunk list that is present but empty is still written, as [].
    if (f.chunks) {
      member(out, "chunks");
      out += '[';
      for (size_t c = 0; c < f.chunks->size(); ++c) {
        if (c > 0) out += ',';
        json::append_string(out, (*f.chunks)[c].text());
      }
      out += ']';
    }
    text_member(out, "policy", f.policy == Policy::InstallOnce ? "install_once" : "replace");
    side_object_member(out, "blocks", f.blocks);
    side_object_member(out, "packed", f.packed);
    out += '}';
  }
  out += "]}";
  return out;
}

std::string gzip_bytes(std::string_view data, int level) {
  z_stream z{};
  // 16 + window bits: a gzip wrapper with a minimal header (no name, mtime 0). Fails only
  // for a level outside zlib's range, a programming error.
  if (deflateInit2(&z, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out;
  const char* next = data.data();
  size_t remaining = data.size();
  char buf[65536];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    feed_zlib_input(z, next, remaining);
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    // remaining reaches 0 as soon as the last piece is handed over, so that piece is already
    // compressed with Z_FINISH, repeated until Z_STREAM_END. Empty data starts with Z_FINISH and
    // still gives a complete gzip member.
    rc = deflate(&z, remaining == 0 ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_STREAM_ERROR) std::abort();  // only from a corrupted stream state
    out.append(buf, sizeof buf - z.avail_out);
  }
  deflateEnd(&z);
  return out;
}

}  // namespace tavlo
