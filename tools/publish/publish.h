// Publishing a game build: turns a folder of game files into what the downloader reads from
// a content server. OUT_DIR receives
//   manifest.json.gz              the manifest (schema 2), written last
//   manifest.json.gz.sig          its signature, when signed (after the manifest)
//   <content folder>/<path>...    one object per file, at its manifest path
// where the content folder is the content base when that is a relative reference, and
// EXTERNAL_CONTENT_DIR when it is an absolute path or URL (the publisher uploads that
// folder to wherever the reference points).
//
// Objects are first made in a staging folder inside OUT_DIR (copies holding exactly the
// bytes that were hashed, or hard links with `link`), then moved into place once every
// file is hashed and, for copies, on the disk (one batch flush for all of them); the
// manifest replaces the old one only after all objects are in place. A failed publish
// therefore changes no served object.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/manifest/manifest.h"
#include "tools/publish/error.h"
#include "core/util/owned_names.h"

namespace tavlo::publish {

constexpr uint64_t DEFAULT_CHUNK_SIZE = 4ull * 1024 * 1024;
constexpr const char* DEFAULT_CONTENT_REF = "static";
// Packed forms: raw bytes per frame, zstd level, the smallest file packed (below it the
// head's request costs about what the frames save) and the least saving worth a packed form.
// Measured on two real releases of game data (bench/real_update/packed-frames): frames of
// 64 KiB keep most of what larger ones save on a whole release (warzone2100 12.0 % against
// 13.7 % for 4 MiB frames, freeciv 38.9 % against 40.8 %) and save two to three times as
// much on an update, whose missing ranges are mostly far shorter than a slice (warzone 3.1 %
// against 1.4 %, freeciv 17.8 % against 9.6 %). Level 9 adds about a point for three to ten
// times the compress time, level 19 three points for fifty times; decompressing costs about
// 1 s of CPU per GB at any level.
constexpr uint32_t PACK_FRAME_SIZE = 64 * 1024;
constexpr int PACK_LEVEL = 3;
constexpr uint64_t MIN_PACKED_FILE_SIZE = 16 * 1024;
constexpr uint64_t PACK_MIN_SAVING_PERCENT = 5;

// Counters a progress display may read while publish() runs.
struct PublishProgress {
  std::atomic<uint64_t> total_bytes{0};  // set once the source folder is listed
  std::atomic<uint64_t> hashed_bytes{0};
};

struct PublishOptions {
  std::string product;
  std::string launch_target;  // "/"-separated path of the game's program in the source folder
  // Slice length; unset: the chunk_size of the manifest already in OUT_DIR, so that slices
  // line up from build to build and players fetch only the slices that changed, else
  // DEFAULT_CHUNK_SIZE.
  std::optional<uint64_t> chunk_size;
  std::string content_base = DEFAULT_CONTENT_REF;
  std::vector<std::string> install_once;    // glob.h patterns
  std::optional<std::string> generated_at;  // default: default_generated_at()
  bool link = false;                        // hard links instead of copies
  // Block sums (delta/block_sums.h) for the files block_size_for finds worth them, in side
  // objects under "<content folder>/.tavlo-blocks/", so that an update fetches only what an
  // old copy lacks.
  bool block_sums = true;
  // Packed forms (delta/packed_frames.h) under "<content folder>/.tavlo-packed/" for files of
  // at least MIN_PACKED_FILE_SIZE bytes whose frames save at least PACK_MIN_SAVING_PERCENT
  // of their bytes; clients that know them fetch compressed frames instead of raw ranges.
  bool packed = true;
  unsigned threads = 0;                                        // hashing threads, 0: one per core
  std::function<std::chrono::system_clock::time_point()> now;  // default: the system clock
  PublishProgress* progress = nullptr;
  // A private release key (PEM, publish/signing.h): manifest.json.gz.sig is written beside
  // the manifest, and a generated_at that sorts before the manifest already in OUT_DIR is
  // refused (signed installs would refuse it as a rollback). Without one, a signature left
  // by an earlier signed publish is removed.
  std::optional<std::string> sign_key;
};

struct PublishReport {
  Manifest manifest;
  std::string manifest_file;              // OUT_DIR/manifest.json.gz
  std::string content_dir;                // where the objects were placed
  bool external_content = false;          // content base is an absolute path or URL
  std::vector<std::string> unused_globs;  // --install-once patterns that matched no file
  uint64_t chunked_files = 0;
  // Set when OUT_DIR holds a manifest that cannot be read, so the slice length could not be
  // kept from it: why (the default was used).
  std::optional<std::string> previous_manifest_problem;
  std::chrono::nanoseconds hash_time{0};
};

Result<PublishReport, PublishError> publish(const std::string& src_dir, const std::string& out_dir,
                                            const PublishOptions& options);

// Checks a content base reference. Relative references are folders under OUT_DIR and
// parts of URLs: "/"-separated names of letters, digits, "-", ".", "_" and "~", none "."
// or "..". Absolute ones begin with "/" or with "http://" / "https://" and hold no white
// space or control characters. Returns the reference as the manifest will carry it
// (relative ones without empty names).
Result<std::string, PublishError> normalize_content_base(std::string_view ref);
bool is_external_content_base(std::string_view ref);
// Where the objects of a manifest with this content base live under OUT_DIR.
std::string content_dir_for(const std::string& out_dir, std::string_view content_base);

// "{UTC time as YYYY-MM-DDTHH:MM:SSZ}-{first 12 hex digits of the BLAKE3 hash of the
// manifest text with an empty generated_at}": builds at different times, or with any
// difference in content, never share it.
std::string default_generated_at(const Manifest& m, std::chrono::system_clock::time_point now);

}  // namespace tavlo::publish
