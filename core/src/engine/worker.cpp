#include "engine/worker.h"

#include <fmt/format.h>

#include <vector>

#include "platform/platform.h"
#include "util/text.h"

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
      default:
        break;
    }
  }
  // IoFailure: "I/O error on {}: {}"; FetchError, Overrun, RangeIgnored: their own texts.
  return r.text();
}

std::string disk_full_message(const std::string& install_folder, uint64_t byte_total, uint64_t received) {
  const uint64_t left = byte_total > received ? byte_total - received : 0;
  const double gib = static_cast<double>(left) / 1073741824.0;
  return fmt::format(
      "Đĩa chứa {} đã đầy. Cần thêm khoảng {:.2f} GB để tải nốt. Hãy dọn bớt dung lượng trống rồi mở lại "
      "chương trình.",
      to_display_text(install_folder), gib);
}

namespace {

enum class ItemEnd : uint8_t { Finished, Abandoned };

// Fetches the object at `object` whatever path the transfer asks for.
class ObjectAlias final : public RangeSource {
 public:
  ObjectAlias(RangeSource& inner, std::string object) : inner_(inner), object_(std::move(object)) {}
  std::string url_for(std::string_view) const override { return inner_.url_for(object_); }
  Result<RangeBody, FetchError> get_range(std::string_view, uint64_t start, uint64_t end) override {
    return inner_.get_range(object_, start, end);
  }

 private:
  RangeSource& inner_;
  std::string object_;
};

// An InstallOnce file counts as installed as soon as it exists and has no progress record,
// so a fetch cut short (a crash, a kill, a failed item) would leave a damaged file that is
// never fetched again. It is therefore fetched under this name and moved into place only
// once whole.
std::string staging_path(const std::string& path) { return path + STAGING_SUFFIX; }

// Moves a finished InstallOnce file into place; the error text when that fails.
std::optional<std::string> unstage(const std::string& install_folder, const FileEntry& entry) {
  const std::string from = local_path(install_folder, staging_path(entry.path));
  const std::string to = local_path(install_folder, entry.path);
  if (auto moved = platform::rename_replace(from, to); !moved)
    return fmt::format("I/O error on {}: {}", to_display_text(to), moved.error().text());
  return std::nullopt;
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
  return std::nullopt;
}

// A pause seen inside an item: the permit goes back until the pause is lifted, then a new
// one is awaited. False when the run is cancelled meanwhile: the item is then abandoned.
bool sit_out_pause(EngineShared& run, Permit& permit) {
  if (!run.controls.is_paused()) return true;
  permit.release();
  while (run.controls.is_paused()) {
    if (run.controls.is_cancelled()) return false;
    run.clock->sleep_for(run.timing.pause_check);
  }
  if (!run.gate.acquire(run.controls)) return false;
  permit.reacquired(run.gate);
  return true;
}

// Tries one item until it succeeds, fails for good or is abandoned, then settles it with
// its file group. The caller holds the permit; a pause gives it back for its length.
ItemEnd work_on(EngineShared& run, RangeSource& source, const EventSender& events, const WorkItem& item,
                Permit& permit) {
  const FileEntry& entry = *item.entry;
  events.send(event::FileStarted{entry.path});
  run.tracker.mark_pending(entry, run.slice_size, item.slices);

  const uint32_t n = entry.size == 0 ? 0 : chunk_count(entry.size, run.slice_size);
  std::vector<bool> done(n, false);
  const auto slice_bytes = [&](uint32_t i) { return slice_range(i, run.slice_size, entry.size).length(); };

  const auto on_bytes = [&](uint64_t k) {
    const uint64_t v = run.received.fetch_add(k) + k;
    events.send(event::Progress{std::min(v, run.byte_total), run.byte_total});
  };
  const auto on_slice_done = [&](uint32_t i) {
    if (i < done.size() && !done[i]) {
      done[i] = true;
      run.settled.fetch_add(slice_bytes(i));
    }
    run.tracker.mark_slice_done(entry, run.slice_size, i);
  };
  const StopCheck stop = [&] { return run.controls.is_cancelled() || run.controls.is_paused(); };

  std::optional<std::string> error;
  std::vector<uint32_t> wanted(item.slices.begin(), item.slices.end());
  // Slices received earlier are read back first; those that differ join the fetch.
  while (!item.check.empty()) {
    auto checked = check_slices(run.install_folder, entry, run.slice_size, item.check, stop);
    if (!checked) {
      error = DownloadResult(std::move(checked).error()).text();
      break;
    }
    if (checked->stopped) {
      if (run.controls.is_cancelled() || !sit_out_pause(run, permit)) return ItemEnd::Abandoned;
      continue;
    }
    run.tracker.mark_pending(entry, run.slice_size, checked->bad);
    wanted.insert(wanted.end(), checked->bad.begin(), checked->bad.end());
    break;
  }
  // A check item whose slices all held has nothing to fetch: the slices on disk are the file.
  const bool fetch_needed = !error && (!wanted.empty() || item.check.empty());

  const bool staged = entry.policy == Policy::InstallOnce;
  ObjectAlias alias(source, entry.path);
  std::optional<FileEntry> staged_entry;
  if (staged) {
    staged_entry = entry;
    staged_entry->path = staging_path(entry.path);
  }
  RangeSource& from = staged ? static_cast<RangeSource&>(alias) : source;
  const FileEntry& target = staged ? *staged_entry : entry;
  const uint32_t max_attempts = wanted.empty() ? 1 : 3;

  std::vector<uint32_t> remaining;
  for (uint32_t attempt = 0; fetch_needed;) {
    remaining.clear();
    for (uint32_t i : wanted)
      if (!(i < done.size() && done[i])) remaining.push_back(i);
    std::optional<DownloadResult> blocked;
    if (staged) blocked = blocked_destination(run.install_folder, entry);
    DownloadResult r = blocked ? std::move(*blocked)
                               : download_file(from, run.install_folder, target, run.slice_size, remaining, on_bytes,
                                               on_slice_done, run.stats, stop);
    if (r.is_stopped()) {
      // Stopped between slices: a cancel abandons the item, a pause sits out and goes on
      // with the same try.
      if (run.controls.is_cancelled() || !sit_out_pause(run, permit)) return ItemEnd::Abandoned;
      continue;
    }
    if (staged && r.verdict() && r.verdict()->kind == Verdict::Kind::RangeIgnored)
      r = Verdict::range_ignored(entry.path);
    const TryOutcome outcome = classify(r);
    if (outcome == TryOutcome::Success) break;
    if (outcome == TryOutcome::FatalDiskFull) {
      run.fail_fatally(disk_full_message(run.install_folder, run.byte_total, run.settled.load()));
      error = failure_text(r);
      break;
    }
    if (outcome == TryOutcome::FatalRangeIgnored) {
      run.fail_fatally(r.verdict()->text());
      error = failure_text(r);
      break;
    }
    if (const Verdict* v = r.verdict(); v && v->kind == Verdict::Kind::HashMismatch && !v->slice) {
      // The file's bytes are wrong but no slice can tell which: none of its slices may stay
      // recorded done, or every later run would only hash the same bytes again. The next
      // try (of this run or a later one) fetches the whole file.
      wanted.clear();
      for (uint32_t i = 0; i < n; ++i) {
        wanted.push_back(i);
        if (done[i]) run.settled.fetch_sub(slice_bytes(i));
      }
      done.assign(n, false);
      run.tracker.mark_pending(entry, run.slice_size, wanted);
    }
    if (attempt + 1 >= max_attempts) {
      error = failure_text(r);
      break;
    }
    if (run.controls.is_cancelled()) return ItemEnd::Abandoned;
    run.clock->sleep_for(run.timing.first_backoff * (int64_t{1} << attempt));
    if (!sit_out_pause(run, permit)) return ItemEnd::Abandoned;
    ++attempt;
  }

  FileGroup& group = *item.group;
  if (error && !group.failed.exchange(true)) {
    run.add_failure(entry.path);
    events.send(event::FileFailed{entry.path, std::move(*error)});
  }
  if (group.remaining_parts.fetch_sub(1) == 1 && !group.failed.load()) {
    if (!staged) {
      run.tracker.mark_complete(run.install_folder, entry, run.slice_size);
    } else if (auto failure = unstage(run.install_folder, entry); failure && !group.failed.exchange(true)) {
      run.add_failure(entry.path);
      events.send(event::FileFailed{entry.path, std::move(*failure)});
    }
  }
  return ItemEnd::Finished;
}

void worker_loop(EngineShared& run, const EventSender& events) {
  std::unique_ptr<RangeSource> source = run.new_source();
  if (run.controls.is_cancelled()) return;
  for (;;) {
    while (run.controls.is_paused()) {
      if (run.controls.is_cancelled()) return;
      run.clock->sleep_for(run.timing.pause_check);
    }
    if (!run.gate.acquire(run.controls)) return;
    Permit permit(run.gate);
    // A pause that came during the permit wait: no item is taken while it lasts.
    if (run.controls.is_paused()) continue;
    std::optional<WorkItem> item = run.queue.take_last();
    if (!item) return;
    const ItemEnd end = work_on(run, *source, events, *item, permit);
    item.reset();
    permit.release();
    if (end == ItemEnd::Abandoned || run.controls.is_cancelled()) return;
  }
}

}  // namespace

void run_worker(std::shared_ptr<EngineShared> run, EventSender events) {
  run_guarded(*run, [&] { worker_loop(*run, events); });
}

}  // namespace tavlo
