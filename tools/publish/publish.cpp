#include "tools/publish/publish.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>

#include "core/engine/release_cleanup.h"
#include "core/delta/packed_frames.h"
#include "core/hash/hash.h"
#include "core/manifest/manifest_writer.h"
#include "core/manifest/path_rules.h"
#include "core/net/fetch_error.h"
#include "core/platform/file_lock.h"
#include "core/platform/platform.h"
#include "tools/publish/glob.h"
#include "tools/publish/hash_pool.h"
#include "tools/publish/real_path.h"
#include "tools/publish/signing.h"
#include "tools/publish/source_tree.h"
#include "core/state/release_record.h"
#include "core/util/atomic_save.h"
#include "core/util/owned_names.h"
#include "core/util/path_segments.h"
#include "core/util/text.h"

namespace tavlo::publish {

namespace {

PublishError error(std::string message) { return PublishError{std::move(message)}; }

std::string join_names(const std::vector<std::string_view>& parts) {
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// The staging folder: removed with everything in it (copies or links, never sources) unless
// the publish completed and emptied it. While the publish runs it holds a lock inside, so
// that a later publish can tell the folder of one that was killed from that of one at work.
class Staging {
 public:
  explicit Staging(std::string dir) : dir_(std::move(dir)) {}
  ~Staging() {
    lock_ = platform::FileLock();  // an open file cannot be deleted on Windows
    (void)platform::remove_tree(dir_);
  }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  const std::string& dir() const { return dir_; }
  std::string file(size_t i) const { return platform::join(dir_, std::to_string(i)); }
  IoStatus lock() {
    auto taken = platform::FileLock::try_acquire(platform::join(dir_, std::string(PUBLISH_LOCK_FILE_NAME)));
    if (!taken) return err(std::move(taken).error());
    lock_ = std::move(taken).value();
    return {};
  }
  std::string block_sums(size_t i) const { return platform::join(dir_, "b" + std::to_string(i)); }
  std::string packed(size_t i) const { return platform::join(dir_, "p" + std::to_string(i)); }

 private:
  std::string dir_;
  platform::FileLock lock_;
};

// Removes the staging folders of publishes into out_dir that ended without clearing up (a
// kill, a power loss): those whose lock nobody holds. Best effort: what stays is retried
// by the next publish.
void remove_abandoned_staging(const std::string& out_dir) {
  auto entries = platform::list_dir_entries(out_dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (e.kind != platform::EntryKind::Folder || e.name.rfind(PUBLISH_STAGING_PREFIX, 0) != 0) continue;
    const std::string dir = platform::join(out_dir, e.name);
    const std::string lock_file = platform::join(dir, std::string(PUBLISH_LOCK_FILE_NAME));
    auto kind = platform::entry_kind(lock_file);  // only a plain file (or none) is taken as a lock
    if (kind ? *kind != platform::EntryKind::File : !kind.error().is_not_found()) continue;
    auto lock = platform::FileLock::try_acquire(lock_file);
    if (!lock || !lock->held()) continue;
    *lock = platform::FileLock();
    (void)platform::remove_tree(dir);
  }
}

// OUT_DIR and the content folder must not overlap the source folder: the walk would see
// its own output, or moving objects into place would overwrite source files.
Status<PublishError> check_overlap(const std::string& src_dir, const std::string& out_dir,
                                   const std::string& content_dir) {
  auto src = platform::canonical_path(src_dir);
  if (!src) return err(error("cannot open the source folder " + to_display_text(src_dir) + ": " + src.error().text()));
  auto out = resolve_path(out_dir);
  if (!out) return err(error("cannot resolve " + to_display_text(out_dir) + ": " + out.error().text()));
  auto content = resolve_path(content_dir);
  if (!content) return err(error("cannot resolve " + to_display_text(content_dir) + ": " + content.error().text()));
  if (is_within(*out, *src)) return err(error("the output folder must not be inside the source folder"));
  if (is_within(*src, *content) || is_within(*content, *src))
    return err(error("the source folder and the content folder " + to_display_text(content_dir) + " overlap"));
  return {};
}

Result<std::string, PublishError> find_launch_target(std::string_view launch, const std::vector<SourceFile>& files) {
  std::string target = join_names(path_segments(launch));
  if (target.empty()) return err(error("the launch target is empty"));
  if (auto e = launch_target_error(target)) return err(error(to_display_text(e->text())));
  for (const SourceFile& f : files)
    if (f.path == target) return target;
  std::string hint;
  for (const SourceFile& f : files)
    if (fold_name_case(f.path) == fold_name_case(target)) hint = " (there is " + to_display_text(f.path) + ")";
  return err(error("the launch target " + to_display_text(target) + " is not a file in the source folder" + hint));
}

// The object paths of the manifest already in OUT_DIR when its objects live in content_dir:
// the previous build's, which this one may replace. None when there is no such manifest.
std::vector<std::string> previous_objects(const std::string& manifest_file, const std::string& out_dir,
                                          const std::string& content_dir) {
  std::vector<std::string> paths;
  auto bytes = platform::read_file(manifest_file);
  if (!bytes) return paths;
  auto previous = parse_manifest(*bytes);
  if (!previous || content_dir_for(out_dir, previous->content_base) != content_dir) return paths;
  for (const FileEntry& f : previous->files) paths.push_back(f.path);
  std::sort(paths.begin(), paths.end());
  return paths;
}

// The side objects the manifest already in OUT_DIR names, when they live in content_dir: a
// client that a CDN still serves that manifest asks for them. Absent when that manifest
// cannot be read (nothing is then pruned); empty when there is none or it lives elsewhere.
std::optional<std::set<std::string>> previous_block_sums(const std::string& manifest_file, const std::string& out_dir,
                                                         const std::string& content_dir) {
  std::set<std::string> names;
  auto bytes = platform::read_file(manifest_file);
  if (!bytes) {
    if (bytes.error().is_not_found()) return names;
    return std::nullopt;
  }
  auto previous = parse_manifest(*bytes);
  if (!previous) return std::nullopt;
  if (content_dir_for(out_dir, previous->content_base) != content_dir) return names;
  for (const FileEntry& f : previous->files)
    if (f.blocks) names.insert(block_sums_object(f.blocks->hash));
  return names;
}

// Once a publish has succeeded: removes the side objects that neither its manifest nor the
// previous one names, so that they do not pile up from build to build. Only files named as
// side objects are (BLOCK_SUMS_FOLDER, then 64 hexadecimal digits); a failed removal is
// left for the next publish.
void prune_block_sums(const std::string& content_dir, const Manifest& m, std::set<std::string> keep) {
  for (const FileEntry& f : m.files)
    if (f.blocks) keep.insert(block_sums_object(f.blocks->hash));
  const std::string folder = platform::join(content_dir, BLOCK_SUMS_FOLDER);
  auto names = platform::list_dir(folder);
  if (!names) return;
  for (const std::string& name : *names) {
    const bool object_name = name.size() == 64 && std::all_of(name.begin(), name.end(), [](char c) {
                               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                             });
    if (!object_name || keep.contains(std::string(BLOCK_SUMS_FOLDER) + "/" + name)) continue;
    const std::string path = platform::join(folder, name);
    auto kind = platform::entry_kind(path);
    if (kind && *kind == platform::EntryKind::File) (void)platform::remove_file(path);
  }
}

// What an earlier build left where this one needs the other kind of thing: objects of the
// previous build (a file where a folder goes, or a folder holding only its objects where a
// file goes) are removed when the objects are placed; anything else in the way fails the
// publish here, before any object is moved.
Result<Obstacles, PublishError> placement_obstacles(const std::string& content_dir, const Manifest& m,
                                                    const std::vector<std::string>& previous) {
  auto found = find_obstacles(content_dir, m, previous);
  if (!found)
    return err(error("cannot place " + to_display_text(local_path(content_dir, found.error().entry)) + ": the file " +
                     to_display_text(local_path(content_dir, found.error().obstacle)) +
                     " is in the way (no object of the previous build)"));
  std::set<std::string> cleared;
  for (const std::string& f : found->folders) cleared.insert(local_path(content_dir, f));
  for (const FileEntry& f : m.files) {
    std::string dest = local_path(content_dir, f.path);
    if (auto info = platform::file_info(dest); info && info->is_dir && !cleared.contains(dest))
      return err(error("cannot place " + to_display_text(dest) + ": a folder of that name is in the way"));
  }
  return std::move(found).value();
}

}  // namespace

bool is_external_content_base(std::string_view ref) {
  return ref.starts_with("http://") || ref.starts_with("https://") || ref.starts_with("/");
}

Result<std::string, PublishError> normalize_content_base(std::string_view ref) {
  if (is_external_content_base(ref)) {
    for (char c : ref) {
      auto u = static_cast<unsigned char>(c);
      if (u <= 0x20 || u == 0x7F)
        return err(error("the content base " + to_display_text(ref) + " holds white space or control characters"));
    }
    if (ref.starts_with("/")) return "/" + join_names(path_segments(ref));
    return std::string(ref);
  }
  std::vector<std::string_view> parts = path_segments(ref);
  if (parts.empty()) return err(error("the content base is empty"));
  for (std::string_view p : parts) {
    bool plain = p != "." && p != ".." && std::all_of(p.begin(), p.end(), [](char c) {
                   return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
                 });
    if (!plain)
      return err(error("the content base " + to_display_text(ref) +
                       " must be an http:// or https:// URL, a path beginning with \"/\", or folder names made of "
                       "letters, digits, \"-\", \".\", \"_\" and \"~\""));
  }
  return join_names(parts);
}

std::string content_dir_for(const std::string& out_dir, std::string_view content_base) {
  if (is_external_content_base(content_base)) return platform::join(out_dir, EXTERNAL_CONTENT_DIR);
  return local_path(out_dir, content_base);
}

std::string default_generated_at(const Manifest& m, std::chrono::system_clock::time_point now) {
  Manifest anonymous = m;
  anonymous.generated_at.clear();
  std::string digest = hash_bytes(serialize_manifest(anonymous)).text().substr(3, 12);
  using namespace std::chrono;
  auto secs = floor<seconds>(now);
  auto day = floor<days>(secs);
  year_month_day ymd{day};
  hh_mm_ss<seconds> time{secs - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z-{}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count(), digest);
}

namespace {

// The options publish() cannot work with, before anything is read or written.
Status<PublishError> check_options(const PublishOptions& options) {
  if (options.product.empty() || !is_valid_utf8(options.product))
    return err(error("the product name must be non-empty UTF-8 text"));
  if (options.generated_at && !is_valid_utf8(*options.generated_at))
    return err(error("generated_at must be UTF-8 text"));
  if (options.chunk_size && *options.chunk_size == 0) return err(error("the chunk size must not be 0"));
  return {};
}

// The manifest of the listed files, all but the hashes and generated_at; notes in the
// report the --install-once patterns that matched no file.
void describe_files(const std::vector<SourceFile>& files, const PublishOptions& options, uint64_t chunk_size,
                    std::string launch, std::string content_base, PublishReport& report) {
  Manifest& m = report.manifest;
  m.schema = SUPPORTED_SCHEMA;
  m.product = options.product;
  m.chunk_size = chunk_size;
  // Files above this size carry chunk hashes (has_chunk_hashes).
  m.chunk_threshold = chunk_size;
  m.launch_target = std::move(launch);
  m.content_base = std::move(content_base);
  m.file_count = static_cast<uint32_t>(files.size());
  std::vector<bool> glob_used(options.install_once.size(), false);
  for (const SourceFile& f : files) {
    FileEntry& e = m.files.emplace_back();
    e.path = f.path;
    e.size = f.size;
    m.total_bytes += f.size;
    for (size_t g = 0; g < options.install_once.size(); ++g) {
      if (glob_match(options.install_once[g], f.path)) {
        e.policy = Policy::InstallOnce;
        glob_used[g] = true;
      }
    }
  }
  for (size_t g = 0; g < options.install_once.size(); ++g)
    if (!glob_used[g]) report.unused_globs.push_back(options.install_once[g]);
}

// Creates the (emptied) staging folder and, with `link`, one hard link per file in it.
// Returns what the hashing reads: with copies, each file is copied to its staging name
// while it is hashed, so the object holds exactly the hashed bytes.
Result<std::vector<HashInput>, PublishError> stage_files(const std::vector<SourceFile>& files, Staging& staging,
                                                         bool link) {
  (void)platform::remove_tree(staging.dir());  // left by an earlier run that died
  if (auto s = platform::create_dirs(staging.dir()); !s)
    return err(error("cannot create " + to_display_text(staging.dir()) + ": " + s.error().text()));
  if (auto s = staging.lock(); !s)
    return err(error("cannot lock " + to_display_text(staging.dir()) + ": " + s.error().text()));
  std::vector<HashInput> inputs;
  inputs.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    const SourceFile& f = files[i];
    if (link) {
      if (auto s = platform::create_hard_link(f.source, staging.file(i)); !s)
        return err(error("cannot link " + to_display_text(f.source) + ": " + s.error().text() +
                         " (hard links need the source and output folders on one file system)"));
    }
    // A new link is a change of the source's attributes (its change time): it is listed
    // again, as long as its size and write time are still those of the listing.
    std::optional<platform::FileInfo> listed = f.seen;
    if (link) {
      auto now = platform::file_info(f.source);
      if (!now || now->size != f.seen.size || now->mtime_ns != f.seen.mtime_ns)
        return err(error(to_display_text(f.source) + " changed while it was being published (it was " +
                         std::to_string(f.size) + " bytes)"));
      listed = *now;
    }
    inputs.push_back({f.source, f.size, link ? std::string() : staging.file(i), listed});
  }
  return inputs;
}

// Whether a path lies in a folder of side objects (letter case aside), where its object and
// theirs would meet.
bool in_side_folder(std::string_view path, std::string_view folder) {
  auto segments = path_segments(path);
  return !segments.empty() && fold_name_case(segments.front()) == fold_name_case(folder);
}
bool any_in_side_folder(const Manifest& m, std::string_view folder) {
  for (const FileEntry& e : m.files)
    if (in_side_folder(e.path, folder)) return true;
  return false;
}

// Asks for block sums of every Replace file large enough to be worth matching (InstallOnce
// files are never updated), unless some path of the build would share their folder.
void ask_block_sums(std::vector<HashInput>& inputs, const Manifest& m) {
  if (any_in_side_folder(m, BLOCK_SUMS_FOLDER)) return;
  for (size_t i = 0; i < inputs.size(); ++i)
    if (m.files[i].policy == Policy::Replace) inputs[i].block_size = block_size_for(m.files[i].size);
}

// Asks for the packed form of every file of at least MIN_PACKED_FILE_SIZE bytes whose slices
// are whole frames, unless some path of the build would share their folder.
void ask_packed(std::vector<HashInput>& inputs, const Manifest& m, const Staging& staging) {
  if (any_in_side_folder(m, PACKED_FOLDER)) return;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const uint64_t size = m.files[i].size;
    if (size < MIN_PACKED_FILE_SIZE || (has_chunk_hashes(size, m.chunk_size) && m.chunk_size % PACK_FRAME_SIZE != 0))
      continue;
    inputs[i].frame_size = PACK_FRAME_SIZE;
    inputs[i].pack_level = PACK_LEVEL;
    inputs[i].packed_to = staging.packed(i);
  }
}

// Completes the packed forms that save enough with their heads, for the batch to make
// durable, and names them in their entries; drops the others.
Status<PublishError> stage_packed(std::vector<std::optional<std::vector<uint32_t>>>& frames, const Staging& staging,
                                  std::optional<platform::FlushBatch>& batch, Manifest& m) {
  for (size_t i = 0; i < frames.size(); ++i) {
    if (!frames[i]) continue;
    FileEntry& e = m.files[i];
    PackedTable table{PACK_FRAME_SIZE, e.size, e.hash, std::move(*frames[i])};
    frames[i].reset();
    uint64_t total = table.head_size();
    for (uint32_t n : table.packed) total += n;
    const std::string path = staging.packed(i);
    if (total * 100 > e.size * (100 - PACK_MIN_SAVING_PERCENT)) {
      (void)platform::remove_file(path);
      continue;
    }
    const std::string head = serialize_packed_head(table);
    auto file = platform::File::open(path, platform::File::Mode::ReadWriteCreate);
    IoStatus written = file ? file->write_all_at(0, head.data(), head.size()) : IoStatus(err(file.error()));
    if (written) written = file->close();
    if (!written) return err(error("cannot write " + to_display_text(path) + ": " + written.error().text()));
    if (batch) batch->add(path);
    e.packed = PackedRef{hash_bytes(head), head.size()};
  }
  return {};
}

// Writes each file's block sums into the staging folder, for the batch to make durable, and
// names them in its entry. The sums of files with equal bytes are one object.
Status<PublishError> stage_block_sums(std::vector<std::optional<BlockSums>>& sums, const Staging& staging,
                                      std::optional<platform::FlushBatch>& batch, Manifest& m) {
  for (size_t i = 0; i < sums.size(); ++i) {
    if (!sums[i]) continue;
    const std::string bytes = serialize_block_sums(*sums[i]);
    sums[i].reset();
    const std::string path = staging.block_sums(i);
    auto file = platform::File::open(path, platform::File::Mode::WriteTruncate);
    IoStatus written = file ? file->write_all(bytes.data(), bytes.size()) : IoStatus(err(file.error()));
    if (written) written = file->close();
    if (!written) return err(error("cannot write " + to_display_text(path) + ": " + written.error().text()));
    if (batch) batch->add(path);
    m.files[i].blocks = BlockSumsRef{hash_bytes(bytes), bytes.size()};
  }
  return {};
}

// Moves the staged side objects (block sums and packed forms) to their objects under the
// content folder. An object already there holds the same bytes (its name is their hash, or
// for a packed form the hash of a head that names the file's content) and is replaced.
Status<PublishError> place_side_objects(const Staging& staging, const std::string& content_dir, const Manifest& m) {
  auto place = [&](const std::string& from, const std::string& object) -> Status<PublishError> {
    const std::string dest = local_path(content_dir, object);
    if (auto s = platform::create_dirs(platform::parent_of(dest)); !s)
      return err(error("cannot create the folder of " + to_display_text(dest) + ": " + s.error().text()));
    if (auto s = platform::rename_replace(from, dest); !s)
      return err(error("cannot place " + to_display_text(dest) + ": " + s.error().text()));
    return {};
  };
  for (size_t i = 0; i < m.files.size(); ++i) {
    const FileEntry& e = m.files[i];
    if (e.blocks) {
      if (auto s = place(staging.block_sums(i), block_sums_object(e.blocks->hash)); !s) return s;
    }
    if (e.packed) {
      if (auto s = place(staging.packed(i), packed_object(e.packed->hash)); !s) return s;
    }
  }
  return {};
}

// Hashes the staged inputs into the manifest's entries (same order) and times it; the block
// sums and packed lengths asked for come back in sums and frames.
Status<PublishError> hash_into_manifest(const std::vector<HashInput>& inputs, const PublishOptions& options,
                                        PublishReport& report, std::vector<std::optional<BlockSums>>& sums,
                                        std::vector<std::optional<std::vector<uint32_t>>>& frames) {
  HashOptions hash_options;
  hash_options.chunk_size = report.manifest.chunk_size;
  hash_options.threads = options.threads;
  hash_options.hashed_bytes = options.progress ? &options.progress->hashed_bytes : nullptr;
  auto started = std::chrono::steady_clock::now();
  auto hashes = hash_files(inputs, hash_options);
  report.hash_time = std::chrono::steady_clock::now() - started;
  if (!hashes) return err(std::move(hashes).error());
  std::vector<FileEntry>& entries = report.manifest.files;
  for (size_t i = 0; i < entries.size(); ++i) {
    entries[i].hash = (*hashes)[i].hash;
    if ((*hashes)[i].chunks) entries[i].chunks.emplace(std::move(*(*hashes)[i].chunks));
    if (entries[i].chunks) ++report.chunked_files;
  }
  sums.resize(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) sums[i] = std::move((*hashes)[i].blocks);
  frames.resize(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) frames[i] = std::move((*hashes)[i].frames);
  return {};
}

// The slice length of this build: the one asked for, else the previous manifest's in OUT_DIR
// (none there: the default; one that cannot be read: the default, noted in the report).
uint64_t chosen_chunk_size(const PublishOptions& options, const std::string& manifest_file, PublishReport& report) {
  if (options.chunk_size) return *options.chunk_size;
  auto bytes = platform::read_file(manifest_file);
  if (!bytes) {
    if (!bytes.error().is_not_found())
      report.previous_manifest_problem = "cannot read " + to_display_text(manifest_file) + ": " + bytes.error().text();
    return DEFAULT_CHUNK_SIZE;
  }
  auto previous = parse_manifest(*bytes);
  if (!previous) {
    report.previous_manifest_problem = to_display_text(manifest_file) + ": " + previous.error().text();
    return DEFAULT_CHUNK_SIZE;
  }
  return previous->chunk_size;
}

// The gzip bytes of the manifest, checked the way the downloader will read them (size
// limits, parse, equality) before anything is served.
Result<std::string, PublishError> encode_manifest(const Manifest& m) {
  std::string json = serialize_manifest(m);
  if (json.size() > MANIFEST_JSON_LIMIT)
    return err(
        error(fmt::format("the manifest would be {} bytes of JSON, above the downloader's limit of {}; use a "
                          "larger chunk size",
                          json.size(), MANIFEST_JSON_LIMIT)));
  std::string gz = gzip_bytes(json);
  if (gz.size() > FETCH_LIMIT)
    return err(error(fmt::format("{} would be {} bytes, above the downloader's limit of {}; use a larger chunk size",
                                 MANIFEST_FILE, gz.size(), FETCH_LIMIT)));
  auto reread = parse_manifest(gz);
  if (!reread) return err(error("the written manifest does not read back: " + reread.error().text()));
  if (!(*reread == m)) return err(error("the written manifest reads back differently"));
  return gz;
}

// Moves every staged object to its manifest path under the content folder, replacing the
// previous build's object. Nothing is moved when any object could not be placed.
Status<PublishError> place_objects(const Staging& staging, const std::string& content_dir, const Manifest& m,
                                   const std::vector<std::string>& previous) {
  auto obstacles = placement_obstacles(content_dir, m, previous);
  if (!obstacles) return err(std::move(obstacles).error());
  if (auto s = clear_obstacles(content_dir, *obstacles); !s) return err(error("cannot remove " + s.error().message));
  const std::vector<FileEntry>& files = m.files;
  for (size_t i = 0; i < files.size(); ++i) {
    std::string dest = local_path(content_dir, files[i].path);
    if (auto s = platform::create_dirs(platform::parent_of(dest)); !s)
      return err(error("cannot create the folder of " + to_display_text(dest) + ": " + s.error().text()));
    if (auto s = platform::rename_replace(staging.file(i), dest); !s)
      return err(error("cannot place " + to_display_text(dest) + ": " + s.error().text()));
  }
  return {};
}

// Makes the staged copies durable in one batch (opened before they were written), before
// any of them replaces a served object: a copy the disk failed to take fails the publish
// with the previous build still served whole, and the manifest never names an object a
// crash could lose. Hard links share their data with the source files, which are the
// publisher's to keep.
Status<PublishError> make_durable(std::optional<platform::FlushBatch>& batch, const Staging& staging, size_t count) {
  if (!batch) return {};
  for (size_t i = 0; i < count; ++i) batch->add(staging.file(i));
  if (auto s = batch->flush(); !s)
    return err(
        error("cannot write the copies in " + to_display_text(staging.dir()) + " to the disk: " + s.error().text()));
  return {};
}

// Replaces the served manifest in one rename, after every object it names is in place.
Status<PublishError> replace_manifest(const std::string& manifest_file, const std::string& gz) {
  if (auto s = atomic_save(manifest_file, manifest_file + TEMP_SUFFIX, gz, TempOnRenameFailure::Remove); !s)
    return err(error("cannot write " + to_display_text(manifest_file) + ": " + s.error().text()));
  return {};
}

// A signed manifest must not sort before the one it replaces: installs that check
// signatures keep the newest they accepted and refuse older ones. Nor may it take the
// generated_at of another build: installs take an equal one for the same build.
Status<PublishError> check_release_order(const std::string& manifest_file, const Manifest& m) {
  auto previous = platform::read_file(manifest_file);
  if (!previous) return {};
  auto parsed = parse_manifest(*previous);
  if (!parsed) return {};
  if (parsed->generated_at == m.generated_at && !(*parsed == m))
    return err(error("generated_at " + m.generated_at + " is already that of another build in " +
                     to_display_text(manifest_file) +
                     "; installs that check signatures would take one for the other (give a later --generated-at)"));
  if (!is_older_release(m.generated_at, parsed->generated_at)) return {};
  return err(error("generated_at " + m.generated_at + " sorts before " + parsed->generated_at + " of " +
                   to_display_text(manifest_file) +
                   "; installs that check signatures would refuse it as a rollback (give a later --generated-at)"));
}

}  // namespace

Result<PublishReport, PublishError> publish(const std::string& src_dir, const std::string& out_dir,
                                            const PublishOptions& options) {
  try {
    if (auto s = check_options(options); !s) return err(std::move(s.error()));
    auto content_base = normalize_content_base(options.content_base);
    if (!content_base) return err(std::move(content_base).error());

    PublishReport report;
    report.content_dir = content_dir_for(out_dir, *content_base);
    report.external_content = is_external_content_base(*content_base);
    report.manifest_file = platform::join(out_dir, MANIFEST_FILE);

    auto files = scan_source(src_dir);
    if (!files) return err(std::move(files).error());
    if (files->size() > UINT32_MAX) return err(error("too many files for one manifest"));
    auto launch = find_launch_target(options.launch_target, *files);
    if (!launch) return err(std::move(launch).error());

    // Checked before anything is made, so that a refused publish leaves no folder behind, and
    // again once OUT_DIR exists: only then are names such as ".." under it resolved for sure.
    if (auto s = check_overlap(src_dir, out_dir, report.content_dir); !s) return err(std::move(s.error()));
    if (auto s = platform::create_dirs(out_dir); !s)
      return err(error("cannot create " + to_display_text(out_dir) + ": " + s.error().text()));
    if (auto s = check_overlap(src_dir, out_dir, report.content_dir); !s) return err(std::move(s.error()));

    const uint64_t chunk_size = chosen_chunk_size(options, report.manifest_file, report);
    const std::vector<std::string> previous = previous_objects(report.manifest_file, out_dir, report.content_dir);
    const auto previous_sums = previous_block_sums(report.manifest_file, out_dir, report.content_dir);
    describe_files(*files, options, chunk_size, std::move(*launch), std::move(*content_base), report);
    if (options.progress) options.progress->total_bytes.store(report.manifest.total_bytes);

    remove_abandoned_staging(out_dir);
    Staging staging(
        platform::join(out_dir, std::string(PUBLISH_STAGING_PREFIX) + std::to_string(platform::process_id())));
    std::optional<platform::FlushBatch> batch;
    if (!options.link) {
      auto opened = platform::FlushBatch::open(out_dir);
      if (!opened) return err(error("cannot open " + to_display_text(out_dir) + ": " + opened.error().text()));
      batch = std::move(opened).value();
    }
    auto inputs = stage_files(*files, staging, options.link);
    if (!inputs) return err(std::move(inputs).error());
    if (options.block_sums) ask_block_sums(*inputs, report.manifest);
    if (options.packed) ask_packed(*inputs, report.manifest, staging);
    std::vector<std::optional<BlockSums>> sums;
    std::vector<std::optional<std::vector<uint32_t>>> frames;
    if (auto s = hash_into_manifest(*inputs, options, report, sums, frames); !s) return err(std::move(s.error()));

    Manifest& m = report.manifest;
    // Made durable with the copies: with links, on their own.
    std::optional<platform::FlushBatch> sums_batch;
    if (options.link) {
      auto opened = platform::FlushBatch::open(out_dir);
      if (!opened) return err(error("cannot open " + to_display_text(out_dir) + ": " + opened.error().text()));
      sums_batch = std::move(opened).value();
    }
    if (auto s = stage_block_sums(sums, staging, options.link ? sums_batch : batch, m); !s)
      return err(std::move(s.error()));
    if (auto s = stage_packed(frames, staging, options.link ? sums_batch : batch, m); !s)
      return err(std::move(s.error()));
    if (sums_batch) {
      if (auto s = sums_batch->flush(); !s)
        return err(error("cannot write the block sums and packed forms in " + to_display_text(staging.dir()) +
                         " to the disk: " + s.error().text()));
    }
    auto now = options.now ? options.now() : std::chrono::system_clock::now();
    m.generated_at = options.generated_at ? *options.generated_at : default_generated_at(m, now);
    auto gz = encode_manifest(m);
    if (!gz) return err(std::move(gz).error());
    std::optional<std::string> signature;
    if (options.sign_key) {
      if (auto s = check_release_order(report.manifest_file, m); !s) return err(std::move(s.error()));
      auto signed_bytes = sign_bytes(*gz, *options.sign_key);
      if (!signed_bytes) return err(std::move(signed_bytes).error());
      signature = std::move(signed_bytes).value();
    }

    if (auto s = make_durable(batch, staging, m.files.size()); !s) return err(std::move(s.error()));
    if (auto s = place_side_objects(staging, report.content_dir, m); !s) return err(std::move(s.error()));
    if (auto s = place_objects(staging, report.content_dir, m, previous); !s) return err(std::move(s.error()));
    if (auto s = replace_manifest(report.manifest_file, *gz); !s) return err(std::move(s.error()));
    if (auto s = place_signature(report.manifest_file, signature); !s) return err(std::move(s.error()));
    if (previous_sums) prune_block_sums(report.content_dir, m, *previous_sums);
    return report;
  } catch (const std::exception& e) {
    return err(error(std::string("publishing stopped: ") + e.what()));
  }
}

}  // namespace tavlo::publish
