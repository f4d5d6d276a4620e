#include "core/engine/worker.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "core/download/packed_source.h"
#include "core/engine/local_copy.h"
#include "core/engine/rebuild.h"
#include "core/engine/texts.h"
#include "core/hash/hash.h"
#include "core/net/fetcher.h"
#include "core/platform/platform.h"
#include "core/util/owned_names.h"
#include "core/util/reader.h"
#include "core/util/text.h"
#include "core/util/test_points.h"

namespace tavlo {

TryOutcome classify(const DownloadResult& r) {
  if (const IoFailure* f = r.io_failure())
    return f->error.is_disk_full() ? TryOutcome::FatalDiskFull : TryOutcome::Retryable;
  if (const Verdict* v = r.verdict()) {
    if (v->kind == Verdict::Kind::Complete) return TryOutcome::Success;
    if (v->kind == Verdict::Kind::RangeIgnored) return TryOutcome::FatalRangeIgnored;
  }
  return TryOutcome::Retryable;
}

std::string failure_text(const DownloadResult& r) {
  if (const Verdict* v = r.verdict()) {
    switch (v->kind) {
      case Verdict::Kind::HashMismatch:
        return v->slice ? fmt::format("hash mismatch (slice Some({}))", *v->slice) : "hash mismatch (slice None)";
      case Verdict::Kind::Truncated:
        return fmt::format("short body on slice {}: got {} of {} bytes", v->slice.value_or(0), v->got, v->expected);
      default: break;
    }
  }
  // IoFailure: "I/O error on {}: {}"; FetchError, Overrun, RangeIgnored: their own texts.
  return r.text();
}

std::string every_base_mismatched_text(const DownloadResult& r) {
  return failure_text(r) + " from every content base: the manifest itself is the likely fault";
}

std::string disk_full_message(const std::string& install_folder, uint64_t byte_total, uint64_t received) {
  const uint64_t left = byte_total > received ? byte_total - received : 0;
  return texts::disk_full(to_display_text(install_folder), left);
}

namespace {

// An InstallOnce file counts as installed as soon as it exists and has no progress record,
// so a fetch cut short (a crash, a kill, a failed item) would leave a damaged file that is
// never fetched again. It is therefore fetched under this name and moved into place only
// once whole.
std::string staging_path(const std::string& path) { return path + STAGING_SUFFIX; }

// Moves a finished InstallOnce file into place.
Status<Error> unstage(const std::string& install_folder, const FileEntry& entry) {
  const std::string from = local_path(install_folder, staging_path(entry.path));
  const std::string to = local_path(install_folder, entry.path);
  if (auto moved = platform::rename_replace(from, to); !moved)
    return err(moved.error().as_error().with_prefix(fmt::format("I/O error on {}: ", to_display_text(to))));
  return {};
}

// An InstallOnce file is moved into place only where no folder stands and the place can be
// seen; otherwise it fails like any I/O error on its destination, before anything is fetched.
std::optional<DownloadResult> blocked_destination(const std::string& install_folder, const FileEntry& entry) {
  const std::string dest = local_path(install_folder, entry.path);
  auto info = platform::file_info(dest);
  if (!info && info.error().is_not_found()) return std::nullopt;
  if (!info) return DownloadResult(IoFailure{to_display_text(dest), std::move(info).error()});
  if (info->is_dir)
    return DownloadResult(IoFailure{to_display_text(dest), IoError::other("a folder stands where the file belongs")});
  if (!info->is_file)
    return DownloadResult(
        IoFailure{to_display_text(dest), IoError::other("not a regular file: a pipe, device or socket stands there")});
  return std::nullopt;
}

// A pause seen inside an item: the permit goes back until the pause is lifted, then a new
// one is awaited. False when the run is cancelled meanwhile: the item is then abandoned.
bool sit_out_pause(const WorkerContext& run, Permit& permit) {
  if (!run.controls.is_paused()) return true;
  permit.release();
  while (run.controls.is_paused()) {
    if (run.controls.is_cancelled()) return false;
    run.clock->sleep_for(run.timing.pause_check);
  }
  if (!run.gate->acquire(run.controls)) return false;
  permit.reacquired(*run.gate);
  return true;
}

// A new range source on one content base, for one worker; a Fetcher tells events of each
// connection it opens (Connected).
std::unique_ptr<RangeSource> new_source(const WorkerContext& run, const std::string& content_base,
                                        const EventSender& events) {
  if (run.make_source) return run.make_source(content_base);
  FetchConnectionNote note = [events = &events](const std::string& origin, const std::string& protocol) {
    events->send(event::Connected{origin, protocol});
  };
  // A cancel ends a request under way at once (a server that went quiet holds it for up to
  // the read time-out otherwise); the worker then abandons its item.
  return std::make_unique<Fetcher>(
      content_base, FetchTimeouts{}, [c = run.controls] { return c.is_cancelled(); }, std::move(note));
}

// Waits until bytes just received fit under the speed cap; the nanoseconds waited (0
// without a cap), or nothing when a cancel or a pause came first.
std::optional<uint64_t> pace_received(const WorkerContext& run, uint64_t bytes) {
  if (!run.bucket) return 0;
  const auto wait = run.bucket->take(bytes, run.clock->now());
  if (wait <= std::chrono::nanoseconds::zero()) return 0;
  const auto before = run.clock->now();
  const auto until = before + wait;
  // In steps, so that a cancel or a pause is seen however low the cap (a block at 1 byte
  // per second owes days).
  for (auto now = before; now < until; now = run.clock->now()) {
    if (run.controls.is_cancelled() || run.controls.is_paused()) return std::nullopt;
    run.clock->sleep_for(std::min(run.timing.pause_check, std::chrono::ceil<std::chrono::milliseconds>(until - now)));
  }
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(run.clock->now() - before).count());
}

// Whether a failed try is the content base's doing, so that another base may do better: any
// failed request, a body that broke off, ended short or ran long, or bytes that differ from
// the manifest's hash (a damaged copy on that base). Only the disk is never the base's fault.
// (A server that ignores ranges is dealt with on its own.)
bool blames_base(const DownloadResult& r) {
  if (r.fetch_error()) return true;
  if (const IoFailure* f = r.io_failure()) return f->in_body;
  if (const Verdict* v = r.verdict())
    return v->kind == Verdict::Kind::Truncated || v->kind == Verdict::Kind::Overrun ||
           v->kind == Verdict::Kind::HashMismatch;
  return false;
}

// Whether a failure the base is to blame for counts towards setting it aside: wrong bytes or
// a wrongly framed answer, which cost a transfer each time. A base that is down, busy or
// lagging (no connection, an error status, a cut connection) costs little to ask again and
// may come back; workers return to it after the return period.
bool counts_against_base(const DownloadResult& r) {
  if (const FetchError* f = r.fetch_error())
    return f->kind == FetchError::Kind::BadContentRange || f->kind == FetchError::Kind::EmptyRange;
  if (const Verdict* v = r.verdict())
    return v->kind == Verdict::Kind::HashMismatch || v->kind == Verdict::Kind::Overrun;
  return false;
}

// The content bases as one worker sees them: a range source per base, made on first use,
// the base in use, and when the worker left the first base. What the run's workers learned
// about the bases (run.health) decides where a move goes.
class BaseCursor {
 public:
  BaseCursor(const WorkerContext& run, const EventSender& events)
      : run_(run), events_(events), sources_(run.bases.size()), current_(run.start_base) {
    if (current_ != 0) left_first_ = run.clock->now();
    make_current();
  }

  size_t count() const { return sources_.size(); }
  size_t current() const { return current_; }

  // The source of the base in use.
  RangeSource& source() { return make_current(); }

  // Goes back to the first base once the return period has passed since the worker left
  // it, unless it has been set aside; asked before each item and each counted try, never
  // between bases within one.
  void maybe_return() {
    if (current_ != 0 && run_.clock->now() - left_first_ >= run_.timing.base_return && run_.health->in_use(0))
      switch_to(0, "");
  }

  // After a failure the base in use is blamed for (reason: its text): when it counts
  // (counts_against_base), counts it against the base, setting the base aside when it keeps
  // failing; then moves on to the next base, preferring those avoid does not name.
  void move_on(const std::string& reason, bool counts, const std::vector<bool>& avoid = {}) {
    if (count() > 1 && counts && run_.health->failed(current_))
      events_.send(event::SourceSetAside{run_.bases[current_], reason});
    switch_to(run_.health->next_after(current_, avoid), reason);
  }

  // The base in use ignored a Range request: moves on to a base that may serve ranges; false
  // when there is none.
  bool move_on_from_ignored_ranges(const std::string& reason) {
    if (count() < 2) return false;
    if (!run_.health->ignored_ranges(current_)) return false;
    events_.send(event::SourceSetAside{run_.bases[current_], reason});
    switch_to(run_.health->next_after(current_, {}), reason);
    return true;
  }

  void succeeded() {
    if (count() > 1) run_.health->succeeded(current_);
  }

 private:
  RangeSource& make_current() {
    auto& s = sources_[current_];
    if (!s) s = new_source(run_, run_.bases[current_], events_);
    return *s;
  }

  void switch_to(size_t next, std::string reason) {
    if (next == current_) return;
    if (current_ == 0) left_first_ = run_.clock->now();
    events_.send(event::SourceSwitched{run_.bases[current_], run_.bases[next], std::move(reason)});
    current_ = next;
  }

  const WorkerContext& run_;
  const EventSender& events_;
  std::vector<std::unique_ptr<RangeSource>> sources_;
  size_t current_;
  EngineClock::TimePoint left_first_{};
};

// What became of one item's tries.
struct ItemResult {
  bool abandoned = false;            // cancelled before it ended: settled by nobody
  std::optional<std::string> error;  // the failure text when the item failed for good
};

// What the last check of a whole file found.
struct FileEnd {
  bool abandoned = false;
  std::optional<std::string> error;
  platform::FileInfo seen;  // the file as it stood while its bytes were checked
};

// One worker's view of the item under way: its done bitmap and the callbacks that report
// into the run.
class ItemTransfer {
 public:
  ItemTransfer(const WorkerContext& run, const EventSender& events, const WorkItem& item, Permit& permit)
      : run_(run),
        events_(events),
        item_(item),
        entry_(*item.entry),
        permit_(permit),
        n_(slices_of(entry_, run.slice_size)),
        done_(n_, false) {}

  // Fetches the item's slices until they are in, the item fails for good (3 tries) or is
  // abandoned. An item with no slices (a file whose slices were all received before) has
  // nothing to fetch: the file's last check reads it.
  ItemResult run_tries(BaseCursor& bases, SliceFlusher& flusher) {
    if (item_.slices.empty()) return {};
    if (!item_.copy_from.empty()) {
      if (auto copied = try_copy()) return *copied;
    }
    if (item_.rebuild) {
      if (auto rebuilt = try_rebuild(bases)) return *rebuilt;
      if (hand_out_slices()) return {};
    }
    if (!item_.copy_from.empty() && hand_out_slices()) return {};
    return fetch(std::vector<uint32_t>(item_.slices.begin(), item_.slices.end()), bases, flusher);
  }

  // The last check of a Replace file, once every item of it has ended: after the file's last
  // write and flush, every byte is read back and checked (chunk hashes, else the whole
  // file's hash) between two readings of its attributes. A file that another program
  // changed (size, time) during the check is not taken. Slices that differ are fetched
  // again once and the check is repeated; a file without chunk hashes that differs fails
  // with none of its slices kept. The reading returned is the one recorded.
  FileEnd finish_file(BaseCursor& bases, SliceFlusher& flusher) {
    const std::string path = local_path(run_.install_folder, entry_.path);
    for (int round = 0;; ++round) {
      auto before = platform::file_info(path);
      if (!before) return {false, io_text(path, before.error()), {}};
      std::vector<uint32_t> bad;
      if (auto read = read_all(path, before->size, bad); read.abandoned || read.error) return read;
      auto after = platform::file_info(path);
      if (!after) return {false, io_text(path, after.error()), {}};
      if (!after->same_stamp(*before)) return {false, changed_text(), {}};
      if (bad.empty()) return {false, std::nullopt, *after};
      forget(bad);
      // Without chunk hashes no slice can tell which bytes are wrong: the whole file is
      // fetched again, by a later run.
      if (!entry_.chunks) return {false, failure_text(DownloadResult(Verdict::hash_mismatch(std::nullopt))), {}};
      if (round > 0) return {false, failure_text(DownloadResult(Verdict::hash_mismatch(bad.front()))), {}};
      ItemResult fetched = fetch(bad, bases, flusher);
      if (fetched.abandoned || fetched.error) return {fetched.abandoned, std::move(fetched.error), {}};
    }
  }

 private:
  static std::string io_text(const std::string& path, const IoError& e) {
    return fmt::format("I/O error on {}: {}", to_display_text(path), e.text());
  }

  // A changed file rebuilt from its local copy (engine/rebuild.h): every slice of the item
  // is then done. Absent when the block sums, the copy or a request did not serve: the item
  // is then fetched as any other.
  std::optional<ItemResult> try_rebuild(BaseCursor& bases) {
    return until_not_stopped([&] {
      RebuildIo io{packed_.over(bases.source()), stop_check(), on_bytes(), {}, run_.stats};
      if (run_.bucket) io.pace_received = [this](uint64_t n) { return pace_received(run_, n); };
      switch (rebuild_from_local(run_.install_folder, entry_, run_.slice_size, io).kind) {
        case RebuildResult::Kind::Rebuilt: return CopyOutcome::Copied;
        case RebuildResult::Kind::Stopped: return CopyOutcome::Stopped;
        default: return CopyOutcome::Unavailable;
      }
    });
  }

  // A file copied from another file of the install (engine/local_copy.h), as try_rebuild.
  std::optional<ItemResult> try_copy() {
    return until_not_stopped(
        [&] { return copy_local_file(run_.install_folder, entry_, item_.copy_from, stop_check(), on_bytes()); });
  }

  // Makes the whole file from local bytes with attempt, again after each pause; every slice
  // is done once it is made.
  template <class Attempt>
  std::optional<ItemResult> until_not_stopped(Attempt attempt) {
    for (;;) {
      const CopyOutcome made = attempt();
      if (made == CopyOutcome::Copied) {
        auto done = on_slice_done();
        for (uint32_t i : item_.slices) done(i);
        return ItemResult{};
      }
      if (made == CopyOutcome::Unavailable) return std::nullopt;
      if (run_.controls.is_cancelled() || !sit_out_pause(run_, permit_)) return ItemResult{true, std::nullopt};
    }
  }

  // A file that could not be rebuilt goes back to the queue cut into one item per slice, as
  // the coordinator would have queued it, so that every worker can take part; this item then
  // ends with nothing fetched. False for a file fetched as one item anyway.
  bool hand_out_slices() {
    if (!entry_.chunks || item_.slices.size() < 2) return false;
    const auto parts = static_cast<uint32_t>(item_.slices.size());
    item_.group->remaining_parts.fetch_add(parts);
    for (auto& part : split_slices(item_.slices, parts))
      run_.queue->push(WorkItem{std::move(part), item_.entry, item_.group});
    return true;
  }

  static std::string changed_text() {
    return "the file changed on disk while it was checked (another program wrote to it)";
  }

  // Reads the whole file back: the slices that differ from their chunk hashes, or every slice
  // when a file without them differs from its hash. A file of another length shows its
  // missing or extra bytes as bad slices. A pause sits out and reads again.
  FileEnd read_all(const std::string& path, uint64_t length, std::vector<uint32_t>& bad) {
    for (;;) {
      bool stopped = false;
      if (entry_.chunks) {
        std::vector<uint32_t> every(n_);
        for (uint32_t i = 0; i < n_; ++i) every[i] = i;
        auto checked = check_slices(path, entry_, run_.slice_size, every, stop_check());
        if (!checked) return {false, DownloadResult(std::move(checked).error()).text(), {}};
        stopped = checked->stopped;
        bad = std::move(checked->bad);
      } else {
        auto reader = open_buffered(path, 8192);
        if (!reader) return {false, io_text(path, reader.error()), {}};
        auto hashed = hash_file_cancellable(
            *reader, [&](uint64_t) { return !stop_check()(); }, stopped);
        if (!stopped && !hashed) return {false, io_text(path, hashed.error()), {}};
        bad.clear();
        if (!stopped && (*hashed != entry_.hash || length != entry_.size))
          for (uint32_t i = 0; i < n_; ++i) bad.push_back(i);
      }
      if (!stopped) return {};
      if (run_.controls.is_cancelled() || !sit_out_pause(run_, permit_)) return {true, std::nullopt, {}};
    }
  }

  // The try loop over wanted: until every slice is in, the item fails for good (3 tries) or
  // is abandoned. A try that fails on one base through the base's fault goes on at once on
  // the next; it counts, and the back-off follows, only once every base has failed it.
  ItemResult fetch(std::vector<uint32_t> wanted, BaseCursor& bases, SliceFlusher& flusher) {
    test_point("slices", entry_.path);
    const bool staged = entry_.policy == Policy::InstallOnce;
    const TransferPaths paths{entry_.path,
                              local_path(run_.install_folder, staged ? staging_path(entry_.path) : entry_.path)};
    TransferOptions options;
    options.should_stop = stop_check();
    options.flusher = &flusher;
    // An InstallOnce file counts as installed once moved into place, with no record that a
    // save could hold back: its slices are flushed before the move.
    options.durable_later = run_.durable_at_save && entry_.policy == Policy::Replace;
    if (run_.bucket) {
      options.pace_received = [this](uint64_t n) { return pace_received(run_, n); };
      options.max_request = run_.cap.request_size;
      options.max_read = run_.cap.read_size;
    }
    const uint32_t max_attempts = 3;
    size_t bases_failed = 0;                             // bases that failed the try under way
    std::vector<bool> mismatched(bases.count(), false);  // bases that sent wrong bytes for this item

    std::vector<uint32_t> remaining;
    for (uint32_t attempt = 0;;) {
      remaining.clear();
      for (uint32_t i : wanted)
        if (!(i < done_.size() && done_[i])) remaining.push_back(i);
      std::optional<DownloadResult> blocked;
      if (staged) blocked = blocked_destination(run_.install_folder, entry_);
      DownloadResult r = blocked ? std::move(*blocked)
                                 : download_file(packed_.over(bases.source()), paths, entry_, run_.slice_size,
                                                 remaining, on_bytes(), on_slice_done(), *run_.stats, options);
      if (r.is_stopped()) {
        // Stopped between slices: a cancel abandons the item, a pause sits out and goes on
        // with the same try.
        if (run_.controls.is_cancelled() || !sit_out_pause(run_, permit_)) return {true, std::nullopt};
        continue;
      }
      const TryOutcome outcome = classify(r);
      if (outcome == TryOutcome::Success) {
        bases.succeeded();
        return {};
      }
      if (outcome == TryOutcome::FatalDiskFull) {
        run_.failures->fail_fatally(disk_full_message(run_.install_folder, run_.byte_total, run_.settled->load()));
        return {false, failure_text(r)};
      }
      if (outcome == TryOutcome::FatalRangeIgnored) {
        // Fatal only once no base is left that may serve ranges; a move does not count as a try.
        if (bases.move_on_from_ignored_ranges(r.verdict()->text())) {
          if (run_.controls.is_cancelled()) return {true, std::nullopt};
          continue;
        }
        run_.failures->fail_fatally(r.verdict()->text());
        return {false, failure_text(r)};
      }
      // A try that failed once the run was cancelled may have been cut short by the cancel
      // itself: it blames no base and reports no file.
      if (run_.controls.is_cancelled()) return {true, std::nullopt};
      const Verdict* v = r.verdict();
      const bool mismatch = v && v->kind == Verdict::Kind::HashMismatch;
      if (mismatch && !v->slice) forget_every_slice(wanted);
      // A try that took frames of the packed form fails over to the raw object at once, on
      // the same base and without counting: the packed form is only a cheaper way to the
      // same bytes, and whatever went wrong with it says nothing yet about the raw object.
      if (packed_.used()) {
        packed_.set_aside();
        continue;
      }
      if (bases.count() > 1 && blames_base(r)) {
        if (mismatch) {
          // Wrong bytes are never taken; every base serving the same wrong bytes points at
          // the manifest, and asking again would only fetch them again.
          mismatched[bases.current()] = true;
          if (std::find(mismatched.begin(), mismatched.end(), false) == mismatched.end())
            return {false, every_base_mismatched_text(r)};
        }
        bases.move_on(failure_text(r), counts_against_base(r), mismatched);
        if (mismatch && mismatched[bases.current()]) return {false, every_base_mismatched_text(r)};
        if (++bases_failed < bases.count()) {
          if (run_.controls.is_cancelled()) return {true, std::nullopt};
          continue;
        }
      }
      bases_failed = 0;
      if (attempt + 1 >= max_attempts) return {false, failure_text(r)};
      if (run_.controls.is_cancelled()) return {true, std::nullopt};
      // A cancel cuts the wait short; the next try then ends at once (the source asks the
      // same flag) and the cancel is seen after it.
      run_.clock->sleep_unless(run_.timing.first_backoff * (int64_t{1} << attempt),
                               [this] { return run_.controls.is_cancelled(); });
      if (!sit_out_pause(run_, permit_)) return {true, std::nullopt};
      bases.maybe_return();
      ++attempt;
    }
  }

  // A cancel or a pause ends a transfer or a read-back between slices or blocks.
  StopCheck stop_check() {
    return [this] { return run_.controls.is_cancelled() || run_.controls.is_paused(); };
  }

  std::function<void(uint64_t)> on_bytes() {
    return [this](uint64_t k) {
      const uint64_t v = run_.received->fetch_add(k) + k;
      events_.send(event::Progress{std::min(v, run_.byte_total), run_.byte_total});
    };
  }

  std::function<void(uint32_t)> on_slice_done() {
    return [this](uint32_t i) {
      if (i < done_.size() && !done_[i]) {
        done_[i] = true;
        run_.settled->fetch_add(slice_range(i, run_.slice_size, entry_.size).length());
      }
      run_.tracker->mark_slice_done(entry_, run_.slice_size, i);
    };
  }

  // Slices found wrong on the disk are no longer done, here or in the state.
  void forget(const std::vector<uint32_t>& slices) {
    for (uint32_t i : slices)
      if (i < done_.size() && done_[i]) {
        done_[i] = false;
        run_.settled->fetch_sub(slice_range(i, run_.slice_size, entry_.size).length());
      }
    run_.tracker->mark_pending(entry_, run_.slice_size, slices);
  }

  // The file's bytes are wrong but no slice can tell which: none of its slices may stay
  // recorded done, or every later run would only hash the same bytes again. The next try
  // (of this run or a later one) fetches the whole file.
  void forget_every_slice(std::vector<uint32_t>& wanted) {
    wanted.clear();
    for (uint32_t i = 0; i < n_; ++i) wanted.push_back(i);
    forget(wanted);
  }

  const WorkerContext& run_;
  const EventSender& events_;
  const WorkItem& item_;
  const FileEntry& entry_;
  Permit& permit_;
  const uint32_t n_;
  std::vector<bool> done_;
  PackedSource packed_{entry_};  // the file's packed form, in front of the base in use
};

// Settles a finished item with its file group: the first failing item reports the file; the
// last item of a file that nothing failed checks the whole file and records it complete (or
// moves it into place). False when that check was abandoned (the run is cancelled).
bool settle(const WorkerContext& run, const EventSender& events, ItemTransfer& transfer, const WorkItem& item,
            std::optional<std::string> error, BaseCursor& bases, SliceFlusher& flusher) {
  const FileEntry& entry = *item.entry;
  FileGroup& group = *item.group;
  auto report = [&](std::string text) {
    if (group.failed.exchange(true)) return;
    run.failures->add_failure(entry.path);
    events.send(event::FileFailed{entry.path, std::move(text)});
  };
  if (error) report(std::move(*error));
  if (group.remaining_parts.fetch_sub(1) != 1 || group.failed.load()) return true;
  if (entry.policy == Policy::InstallOnce) {
    if (auto moved = unstage(run.install_folder, entry); !moved) report(std::move(moved.error().message));
    return true;
  }
  if (entry.policy != Policy::Replace) return true;
  FileEnd end = transfer.finish_file(bases, flusher);
  if (end.abandoned) return false;
  if (end.error) {
    report(std::move(*end.error));
    return true;
  }
  run.tracker->mark_complete(entry, run.slice_size, end.seen);
  // A rebuild stopped by an earlier run may have left its staging file; the file is whole
  // without it.
  if (entry.blocks || !item.copy_from.empty())
    (void)platform::remove_file(local_path(run.install_folder, staging_path(entry.path)));
  return true;
}

void worker_loop(const WorkerContext& run, const EventSender& events) {
  BaseCursor bases(run, events);
  SliceFlusher flusher;
  if (run.controls.is_cancelled()) return;
  // Kept from one item to the next while the limit allows, so that the connection that
  // just finished an answer asks for the next one at once.
  std::optional<Permit> permit;
  for (;;) {
    if (run.controls.is_paused()) {
      permit.reset();
      while (run.controls.is_paused()) {
        if (run.controls.is_cancelled()) return;
        run.clock->sleep_for(run.timing.pause_check);
      }
    }
    if (!permit) {
      if (!run.gate->acquire(run.controls)) return;
      permit.emplace(*run.gate);
    }
    // A pause that came during the permit wait: no item is taken while it lasts.
    if (run.controls.is_paused()) continue;
    std::optional<WorkItem> item = run.queue->take_last();
    if (!item) return;
    events.send(event::FileStarted{item->entry->path});
    run.tracker->mark_pending(*item->entry, run.slice_size, item->slices);
    bases.maybe_return();
    ItemTransfer transfer(run, events, *item, *permit);
    ItemResult result = transfer.run_tries(bases, flusher);
    if (!result.abandoned)
      result.abandoned = !settle(run, events, transfer, *item, std::move(result.error), bases, flusher);
    item.reset();
    if (result.abandoned || run.controls.is_cancelled()) return;
    if (!permit->keep()) permit.reset();
  }
}

}  // namespace

void run_worker(std::shared_ptr<const WorkerContext> context, EventSender events) {
  run_guarded(*context->failures, [&] { worker_loop(*context, events); });
}

}  // namespace tavlo
