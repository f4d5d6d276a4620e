// What every manifest that parse_manifest accepts must satisfy, and what its errors must
// look like; shared by the gzip and the JSON target.
#pragma once

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "core/manifest/manifest.h"
#include "core/manifest/manifest_writer.h"
#include "core/manifest/path_rules.h"

namespace tavlo::fuzz {

// A manifest path, mapped under a root, lands strictly inside it: one component per
// non-empty segment, none of them "." or "..", nothing that a Windows path would read as a
// separator or a drive or stream.
inline void check_path_inside(std::string_view path) {
  FUZZ_CHECK(path_stays_inside(path), path);
  const std::string root = "R";
  std::string local = local_path(root, path);
  FUZZ_CHECK(local.size() > root.size() + 1 && local.starts_with(root), local);
  std::string_view below = std::string_view(local).substr(root.size());
  size_t segments = 0;
  for_each_segment(path, '/', [&](std::string_view) { ++segments; });
  size_t components = 0;
  for_each_segment(below, '/', [&](std::string_view c) {
    FUZZ_CHECK(c != "." && c != "..", local);
    FUZZ_CHECK(c.find_first_of(":\\") == std::string_view::npos, local);
    ++components;
  });
  FUZZ_CHECK(components == segments, local);
}

// The non-empty segments of a path after case folding: what Windows compares.
inline std::vector<std::string> folded_segments(std::string_view path) {
  std::vector<std::string> out;
  for_each_segment(fold_name_case(path), '/', [&](std::string_view s) { out.emplace_back(s); });
  return out;
}

// No two entries are one local file and no entry is the folder of another, checked the slow
// way: every folder of every path in a set.
inline void check_no_clash(const Manifest& m) {
  std::set<std::vector<std::string>> files, folders;
  for (const FileEntry& f : m.files) {
    std::vector<std::string> segments = folded_segments(f.path);
    FUZZ_CHECK(files.insert(segments).second, f.path);
    for (size_t n = 1; n < segments.size(); ++n) folders.emplace(segments.begin(), segments.begin() + n);
  }
  for (const std::vector<std::string>& f : files) FUZZ_CHECK(!folders.contains(f), f.front());
}

inline void check_accepted(const Manifest& m) {
  auto valid = validate_manifest(m);
  FUZZ_CHECK(valid.ok(), valid.ok() ? std::string() : valid.error().text());
  FUZZ_CHECK(m.schema <= SUPPORTED_SCHEMA, "");
  FUZZ_CHECK(m.chunk_size > 0, "");
  check_path_inside(m.launch_target);
  check_no_clash(m);
  for (const FileEntry& f : m.files) {
    check_path_inside(f.path);
    uint32_t n = chunk_count(f.size, m.chunk_size);
    if (f.chunks) FUZZ_CHECK(f.chunks->size() == n, f.path);
    // The slices tile the file: the count did not wrap, the last slice ends at the size.
    if (f.size == 0) {
      FUZZ_CHECK(n == 0, f.path);
      continue;
    }
    FUZZ_CHECK(n > 0, f.path);
    FUZZ_CHECK(slice_range(0, m.chunk_size, f.size).start == 0, f.path);
    ByteRange last = slice_range(n - 1, m.chunk_size, f.size);
    FUZZ_CHECK(last.end == f.size && last.start < last.end && last.length() <= m.chunk_size, f.path);
    FUZZ_CHECK(slice_range(n, m.chunk_size, f.size).length() == 0 || n == UINT32_MAX, f.path);
  }
}

// json: the decompressed document the error is about (for the position of a JSON error).
inline void check_error(const ManifestError& e, std::string_view json) {
  std::string text = e.text();
  FUZZ_CHECK(text.starts_with("manifest ") || text.starts_with("file ") || text.starts_with("files ") ||
                 text.starts_with("launch_target "),
             text);
  switch (e.kind) {
    case ManifestError::Kind::Io: FUZZ_CHECK(!e.message.empty(), text); break;
    case ManifestError::Kind::Json: check_json_error(e.message, json); break;
    case ManifestError::Kind::SchemaTooNew:
      FUZZ_CHECK(e.found > e.supported && e.supported == SUPPORTED_SCHEMA, text);
      break;
    case ManifestError::Kind::UnusableChunkSize: break;
    case ManifestError::Kind::ChunkCountMismatch: FUZZ_CHECK(e.declared != e.needed, text); break;
    case ManifestError::Kind::UnsafePath:
    case ManifestError::Kind::UnsafeLaunchTarget: FUZZ_CHECK(!path_stays_inside(e.path), text); break;
    case ManifestError::Kind::UnstorableName:
    case ManifestError::Kind::UnstorableLaunchTarget:
    case ManifestError::Kind::ReservedName:
    case ManifestError::Kind::ReservedLaunchTarget:
      FUZZ_CHECK(path_stays_inside(e.path) && e.message.starts_with('"'), text);
      break;
    case ManifestError::Kind::PathClash:
      FUZZ_CHECK(folded_segments(e.path) == folded_segments(e.other_path), text);
      break;
    case ManifestError::Kind::FolderClash: {
      std::vector<std::string> file = folded_segments(e.path), other = folded_segments(e.other_path);
      FUZZ_CHECK(file.size() < other.size() && std::equal(file.begin(), file.end(), other.begin()), text);
      break;
    }
  }
}

// The writer and the reader agree: what was accepted reads back unchanged.
inline void check_round_trip(const Manifest& m) {
  std::string doc = serialize_manifest(m);
  auto again = parse_manifest_json(doc);
  FUZZ_CHECK(again.ok(), again ? std::string() : again.error().text());
  FUZZ_CHECK(*again == m, doc);
}

}  // namespace tavlo::fuzz
