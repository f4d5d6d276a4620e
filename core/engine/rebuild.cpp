#include "core/engine/rebuild.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "core/delta/block_match.h"
#include "core/delta/block_sums.h"
#include "core/engine/release_cleanup.h"
#include "core/hash/hash.h"
#include "core/platform/platform.h"
#include "core/util/reader.h"
#include "core/util/test_points.h"
#include "core/util/text.h"

namespace tavlo {

namespace {

using Kind = RebuildResult::Kind;

RebuildResult unavailable(std::string why) { return RebuildResult{Kind::Unavailable, std::move(why), 0, 0}; }

// Reads a response body to its end into out, at most limit bytes (one more is an error).
Status<Error> read_body(ByteReader& body, uint64_t limit, std::string& out) {
  char buf[65536];
  for (;;) {
    auto n = body.read(buf, sizeof buf);
    if (!n) return err(Error::network(n.error().text()));
    if (*n == 0) return {};
    if (*n > limit - out.size()) return err(Error::network("longer than announced"));
    out.append(buf, *n);
  }
}

// The entry's block sums, fetched and checked against the manifest's hash, of a file of the
// entry's size.
Result<BlockSums, Error> fetch_block_sums(const FileEntry& entry, RebuildIo& io, uint64_t& fetched) {
  const BlockSumsRef& ref = *entry.blocks;
  if (ref.size < BLOCK_SUMS_HEADER_SIZE || ref.size > MAX_BLOCK_SUMS_OBJECT)
    return err(Error::invalid(fmt::format("block sums of {} bytes are not fetched", ref.size)));
  auto answer = io.source.get_range(block_sums_object(ref.hash), 0, ref.size);
  if (!answer) return err(answer.error().as_error());
  std::string bytes;
  if (auto read = read_body(*answer->body, ref.size, bytes); !read) return err(std::move(read).error());
  fetched += bytes.size();
  if (bytes.size() != ref.size || hash_bytes(bytes) != ref.hash)
    return err(Error::invalid("the block sums differ from their hash"));
  auto sums = parse_block_sums(bytes);
  if (!sums) return err(std::move(sums).error());
  if (sums->file_size != entry.size) return err(Error::invalid("the block sums describe a file of another size"));
  return std::move(sums).value();
}

// One rebuild: the staging file, the slices it already holds and what has been done.
class Rebuild {
 public:
  Rebuild(const std::string& install_folder, const FileEntry& entry, uint64_t slice_size, RebuildIo& io)
      : entry_(entry),
        slice_size_(slice_size),
        io_(io),
        local_path_(local_path(install_folder, entry.path)),
        staging_path_(local_path(install_folder, entry.path + STAGING_SUFFIX)),
        n_(slices_of(entry, slice_size)) {}

  RebuildResult run() {
    auto sums = fetch_block_sums(entry_, io_, result_.fetched);
    if (!sums) return fail(std::move(sums).error().with_prefix("block sums: "));
    auto held = platform::File::open_regular(local_path_, platform::File::Mode::Read);
    if (!held) return fail(io_error(local_path_, held.error()));
    if (auto kept = open_staging(); !kept) return fail(kept.error());
    if (stopped()) return stop();

    // The scan reads in large pieces into a window of its own: a small reader buffer lets
    // them go straight to the file.
    auto reader = open_buffered(local_path_);
    if (!reader) return fail(io_error(local_path_, reader.error()));
    bool cancelled = false;
    auto plan = match_blocks(*sums, *reader, [&](uint64_t) {
      test_point("rebuild-scan", entry_.path);
      cancelled = cancelled || stopped();
      return !cancelled;
    });
    if (cancelled) return stop();
    if (!plan) return fail(io_error(local_path_, plan.error()));
    limit_missing_ranges(*plan, MAX_REBUILD_RANGES);

    for (const DeltaPiece& piece : plan->pieces) {
      if (stopped()) return stop();
      for (const ByteRange& part : unkept_parts(piece.offset, piece.offset + piece.length)) {
        auto done =
            piece.local ? copy_local(*held, part, piece.local_offset + (part.start - piece.offset)) : fetch_range(part);
        if (!done) return done.error().kind == ErrorKind::Quiet ? stop() : fail(done.error());
      }
    }
    return finish();
  }

 private:
  static Error io_error(const std::string& path, const IoError& e) {
    return e.as_error().with_prefix(fmt::format("I/O error on {}: ", to_display_text(path)));
  }

  bool stopped() const { return io_.should_stop && io_.should_stop(); }
  RebuildResult stop() {
    close_staging();
    result_.kind = Kind::Stopped;
    return result_;
  }
  // Gives up: the staging file goes, so that nothing half built is left beside the old copy
  // for the fetch that follows.
  RebuildResult fail(std::string why) {
    close_staging();
    (void)platform::remove_file(staging_path_);
    result_.kind = Kind::Unavailable;
    result_.why = std::move(why);
    return result_;
  }
  RebuildResult fail(const Error& why) { return fail(why.message); }
  void close_staging() {
    if (staging_.is_open()) (void)staging_.close();
  }

  // Opens the staging file, keeping the slices a stopped rebuild left in it that check out
  // against their chunk hashes, and sizes it to the entry.
  Status<Error> open_staging() {
    kept_.assign(n_, false);
    auto info = platform::file_info(staging_path_);
    if (info && info->is_file && info->size == entry_.size && entry_.chunks) {
      std::vector<uint32_t> every(n_);
      for (uint32_t i = 0; i < n_; ++i) every[i] = i;
      auto checked = check_slices(staging_path_, entry_, slice_size_, every, io_.should_stop);
      if (checked && !checked->stopped) {
        kept_.assign(n_, true);
        for (uint32_t i : checked->bad) kept_[i] = false;
      }
    }
    if (auto made = platform::create_dirs(platform::parent_of(staging_path_)); !made)
      return err(io_error(staging_path_, made.error()));
    auto file = platform::File::open_regular(staging_path_, platform::File::Mode::ReadWriteCreate);
    if (!file) return err(io_error(staging_path_, file.error()));
    staging_ = std::move(file).value();
    if (auto sized = staging_.set_length(entry_.size); !sized) return err(io_error(staging_path_, sized.error()));
    return {};
  }

  // The parts of [start, end) that lie in slices the staging file does not hold yet: runs
  // of such slices, each one part.
  std::vector<ByteRange> unkept_parts(uint64_t start, uint64_t end) const {
    std::vector<ByteRange> parts;
    if (start >= end) return parts;
    const uint32_t first = static_cast<uint32_t>(start / slice_size_);
    const uint32_t last = static_cast<uint32_t>((end - 1) / slice_size_);
    for (uint32_t i = first; i <= last; ++i) {
      if (kept_[i]) continue;
      ByteRange r = slice_range(i, slice_size_, entry_.size);
      r.start = std::max(r.start, start);
      r.end = std::min(r.end, end);
      if (!parts.empty() && parts.back().end == r.start)
        parts.back().end = r.end;
      else
        parts.push_back(r);
    }
    return parts;
  }

  Status<Error> copy_local(platform::File& held, const ByteRange& part, uint64_t from) {
    test_point("rebuild-local", entry_.path);
    auto copied = staging_.copy_from(held, from, part.start, part.length());
    if (!copied) return err(io_error(staging_path_, copied.error()));
    if (*copied != part.length()) return err(Error::io(to_display_text(local_path_) + " changed while it was read"));
    result_.local += *copied;
    if (io_.on_bytes) io_.on_bytes(*copied);
    return {};
  }

  // A stop of the speed cap's wait is Quiet.
  Status<Error> fetch_range(const ByteRange& part) {
    test_point("rebuild-fetch", entry_.path);
    auto answer = io_.source.get_range(entry_.path, part.start, part.end);
    if (!answer) return err(answer.error().as_error());
    // A server that answers with the whole object is left to the ordinary fetch, which
    // knows what to make of it.
    if (answer->whole_object) return err(Error::network("the server ignored the byte range"));
    // One buffer for all of the file's ranges: a new one for each would cost a page fault
    // per page, hundreds of times over for a file that changed in many places.
    std::vector<char>& buf = transfer_buf_;
    buf.resize(TRANSFER_BLOCK_SIZE);
    uint64_t at = part.start;
    for (;;) {
      auto n = answer->body->read(buf.data(), buf.size());
      if (!n) return err(Error::network("reading the body: " + n.error().text()));
      if (*n == 0) break;
      if (*n > part.end - at) return err(Error::network("the server sent more than the range"));
      if (auto w = staging_.write_all_at(at, buf.data(), *n); !w) return err(io_error(staging_path_, w.error()));
      at += *n;
      result_.fetched += *n;
      if (io_.stats) io_.stats->read_bytes.fetch_add(*n);
      if (io_.on_bytes) io_.on_bytes(*n);
      if (io_.pace_received && !io_.pace_received(*n)) return err(Error::quiet());
    }
    if (at != part.end)
      return err(Error::network(fmt::format("short body: got {} of {} bytes", at - part.start, part.length())));
    return {};
  }

  // Checks every slice of the staging file (or the whole file without chunk hashes), fetches
  // again what came out wrong, and moves the file into place.
  RebuildResult finish() {
    test_point("rebuild-flush", entry_.path);
    if (auto flushed = staging_.flush(); !flushed) return fail(io_error(staging_path_, flushed.error()));
    close_staging();
    if (stopped()) return stop();
    std::vector<uint32_t> bad;
    if (entry_.chunks) {
      std::vector<uint32_t> every(n_);
      for (uint32_t i = 0; i < n_; ++i) every[i] = i;
      auto checked = check_slices(staging_path_, entry_, slice_size_, every, io_.should_stop);
      if (!checked) return fail(checked.error().path + ": " + checked.error().error.text());
      if (checked->stopped) return stop();
      bad = std::move(checked->bad);
    } else {
      auto reader = open_buffered(staging_path_);  // hash reads go straight to the file
      if (!reader) return fail(io_error(staging_path_, reader.error()));
      bool cancelled = false;
      auto hashed = hash_file_cancellable(
          *reader, [&](uint64_t) { return !stopped(); }, cancelled);
      if (cancelled) return stop();
      if (!hashed) return fail(io_error(staging_path_, hashed.error()));
      if (*hashed != entry_.hash)
        for (uint32_t i = 0; i < n_; ++i) bad.push_back(i);
    }
    if (!bad.empty()) {
      // Blocks the weak and short strong sums took for the new ones but that differ: those
      // slices are fetched whole, checked as every fetched slice is.
      TransferOptions options;
      options.should_stop = io_.should_stop;
      options.pace_received = io_.pace_received;
      TransferStats scratch;
      DownloadResult r = download_file(
          io_.source, TransferPaths{entry_.path, staging_path_}, entry_, slice_size_, bad,
          [this](uint64_t k) {
            result_.fetched += k;
            if (io_.on_bytes) io_.on_bytes(k);
          },
          [](uint32_t) {}, io_.stats ? *io_.stats : scratch, options);
      if (r.is_stopped()) return stop();
      if (!r.is_complete()) return fail(r.text());
    }
    test_point("rebuild-rename", entry_.path);
    if (auto moved = platform::rename_replace(staging_path_, local_path_); !moved)
      return fail(io_error(local_path_, moved.error()));
    test_point("rebuild-done", entry_.path);
    result_.kind = Kind::Rebuilt;
    return result_;
  }

  const FileEntry& entry_;
  const uint64_t slice_size_;
  RebuildIo& io_;
  const std::string local_path_;
  const std::string staging_path_;
  const uint32_t n_;
  std::vector<bool> kept_;
  platform::File staging_;
  std::vector<char> transfer_buf_;
  RebuildResult result_;
};

}  // namespace

bool rebuild_candidate(const std::string& install_folder, const PlanItem& item) {
  const FileEntry& e = *item.entry;
  if (item.action.kind != PlanAction::Kind::Slices || e.policy != Policy::Replace || !e.blocks || e.size == 0)
    return false;
  auto info = platform::file_info(local_path(install_folder, e.path));
  return info && info->is_file && info->size > 0;
}

uint64_t rebuild_space(const std::string& install_folder, const Plan& plan) {
  uint64_t total = 0;
  for (const PlanItem& item : plan.items)
    if (rebuild_candidate(install_folder, item)) total += item.entry->size;
  return total;
}

void remove_unneeded_staging(const std::string& install_folder, const Plan& plan,
                             const std::vector<std::string>& dropped) {
  auto remove_staging = [&](const std::string& path) {
    if (staging_standing_of(install_folder, path) == Standing::File)
      (void)platform::remove_file(local_path(install_folder, path + STAGING_SUFFIX));
  };
  for (const PlanItem& item : plan.items) {
    const FileEntry& e = *item.entry;
    const bool fetching = item.action.kind == PlanAction::Kind::Slices;
    const bool needed = e.policy == Policy::InstallOnce ? fetching : rebuild_candidate(install_folder, item);
    if (!needed) remove_staging(e.path);
  }
  for (const std::string& path : dropped) remove_staging(path);
}

RebuildResult rebuild_from_local(const std::string& install_folder, const FileEntry& entry, uint64_t slice_size,
                                 RebuildIo& io) {
  if (!entry.blocks || entry.size == 0 || slice_size == 0) return unavailable("no block sums");
  return Rebuild(install_folder, entry, slice_size, io).run();
}

}  // namespace tavlo
