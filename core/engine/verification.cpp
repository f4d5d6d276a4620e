#include "core/engine/verification.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "core/base/thread_start.h"
#include "core/engine/run_thread.h"
#include "core/hash/hash.h"
#include "core/platform/platform.h"

namespace tavlo {

FileCheck check_file(const std::string& install_folder, const FileEntry& entry,
                     const std::function<bool(uint64_t)>& on_read, platform::FileInfo* seen) {
  const std::string path = local_path(install_folder, entry.path);
  auto info = platform::file_info(path);
  if (info && seen) *seen = *info;
  // A pipe, device or socket is never opened: reading it could wait forever.
  const bool other_kind = info && !info->is_dir && !info->is_file;
  if (entry.policy == Policy::InstallOnce) {
    if (!info && info.error().is_not_found()) return FileCheck::Missing;
    return other_kind ? FileCheck::NotAFile : FileCheck::Intact;
  }
  if (!info) return info.error().is_not_found() ? FileCheck::Missing : FileCheck::Unreadable;
  if (other_kind) return FileCheck::NotAFile;
  if (info->is_dir || info->size != entry.size) return FileCheck::Wrong;
  auto file = platform::File::open_regular(path, platform::File::Mode::Read);
  if (!file) return FileCheck::Unreadable;
  bool cancelled = false;
  auto hashed = hash_open_file(*file, on_read, cancelled);
  (void)file->close();
  if (!hashed) return cancelled ? FileCheck::Cancelled : FileCheck::Unreadable;
  if (*hashed != entry.hash) return FileCheck::Wrong;
  // Bytes that another program wrote while they were read are not the bytes hashed.
  auto after = platform::file_info(path);
  if (!after || !after->same_stamp(*info)) return FileCheck::Wrong;
  return FileCheck::Intact;
}

IoResult<SliceScan> scan_slices(platform::File& file, uint64_t length, const FileEntry& entry, uint64_t slice_size,
                                bool whole, const std::function<bool(uint64_t)>& on_read) {
  const uint32_t n = slices_of(entry, slice_size);
  SliceScan out;
  out.matched.assign(n, false);
  const uint64_t end = std::min(length, entry.size);
  const bool want_whole = whole && length == entry.size;
  Hasher whole_hash;
  std::vector<char> buf(HASH_READ_SIZE);
  // Slices that lie wholly within the bytes on disk; a cut-off last one can never match.
  for (uint32_t i = 0; i < n; ++i) {
    const ByteRange range = slice_range(i, slice_size, entry.size);
    if (range.end > end) break;
    Hasher slice_hash;
    for (uint64_t at = range.start; at < range.end;) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(range.end - at, buf.size()));
      auto k = file.read_at(at, buf.data(), want);
      if (!k) return err(std::move(k).error());
      // The file became shorter while read: the rest of this slice is not there.
      if (*k == 0) return out;
      if (on_read && !on_read(*k)) {
        out.stopped = true;
        return out;
      }
      slice_hash.update(buf.data(), *k);
      if (want_whole) whole_hash.update(buf.data(), *k);
      at += *k;
    }
    out.matched[i] = entry.chunks && i < entry.chunks->size() && slice_hash.digest() == (*entry.chunks)[i];
  }
  if (want_whole) out.whole = whole_hash.digest();
  return out;
}

std::optional<FileState> keep_matching_slices(const std::string& install_folder, const FileEntry& entry,
                                              uint64_t slice_size, const std::function<bool(uint64_t)>& on_read,
                                              bool& cancelled) {
  cancelled = false;
  if (entry.policy != Policy::Replace || !entry.chunks || entry.size == 0) return std::nullopt;
  const std::string path = local_path(install_folder, entry.path);
  auto opened = platform::File::open_regular(path, platform::File::Mode::Read);
  if (!opened) return std::nullopt;
  platform::File file = std::move(opened).value();
  auto length = file.length();
  if (!length) return std::nullopt;
  auto scanned = scan_slices(file, *length, entry, slice_size, false, on_read);
  if (!scanned) return std::nullopt;
  if (scanned->stopped) {
    cancelled = true;
    return std::nullopt;
  }
  const std::vector<bool>& matched = scanned->matched;
  if (std::find(matched.begin(), matched.end(), true) == matched.end()) return std::nullopt;
  // Nothing is written here: the file keeps its length until the engine run, which sizes it
  // after the free-space check, so that a refused update leaves the install as it was. Never
  // verified, so the time does not count: the engine reads these slices back.
  return FileState{entry.size, 0, matched, false};
}

State run_verification(const Manifest& manifest, const std::string& install_folder, const EventSender& events,
                       const EngineControls& controls, const VerificationOptions& options,
                       const CheckObserver& observer) {
  EngineClock& clock = options.clock ? *options.clock : *system_clock();
  uint64_t total = 0;
  for (const FileEntry& e : manifest.files) total += e.size;
  uint64_t done = 0;
  uint64_t hashed = 0;
  uint64_t file_size = 0;
  auto last_progress = clock.now();
  State state = new_state(manifest.generated_at);
  AwakeHold awake(options.keep_awake);

  // Returns false when cancelled was set, before or after a pause.
  auto wait_while_paused = [&] {
    if (controls.is_cancelled()) return false;
    while (controls.is_paused()) {
      awake.want(false);
      clock.sleep_for(options.pause_check);
      if (controls.is_cancelled()) return false;
    }
    awake.want(true);
    return true;
  };
  const std::function<bool(uint64_t)> on_read = [&](uint64_t n) {
    if (!wait_while_paused()) return false;
    // A second read of a file (keeping its slices) never runs ahead into the next file's share.
    hashed = std::min(hashed + n, file_size);
    const auto now = clock.now();
    if (now - last_progress < options.progress_interval) return true;
    last_progress = now;
    events.send(event::Progress{std::min(done + hashed, total), total});
    return true;
  };

  events.send(event::Progress{0, total});
  for (const FileEntry& entry : manifest.files) {
    if (!wait_while_paused()) break;
    events.send(event::FileStarted{entry.path});
    hashed = 0;
    file_size = entry.size;
    platform::FileInfo info{};
    info.mtime = -1;
    FileCheck check = check_file(install_folder, entry, on_read, &info);
    std::optional<FileState> kept;
    // A changed file with block sums is rebuilt by the engine from one scan of its old copy,
    // which finds the slices that still match among all its other blocks: reading it here
    // too would only repeat that read.
    if (check == FileCheck::Wrong && options.keep_matching_slices && !entry.blocks) {
      bool cancelled = false;
      kept = keep_matching_slices(install_folder, entry, manifest.chunk_size, on_read, cancelled);
      if (cancelled) check = FileCheck::Cancelled;
    }
    done = std::min(done + entry.size, total);
    events.send(event::Progress{done, total});
    if (observer) observer(entry, check);
    if (check == FileCheck::Cancelled) break;
    if (kept) state.files[entry.path] = std::move(*kept);
    if (check != FileCheck::Intact || entry.policy != Policy::Replace) continue;
    // The time seen before hashing: a change while the file was read shows as a newer time.
    if (info.mtime < 0) continue;
    state.files[entry.path] =
        FileState{entry.size, info.mtime, SliceFlags(chunk_count(entry.size, manifest.chunk_size), true), true};
  }
  return state;
}

VerificationPass::VerificationPass(EventReceiver events_, EngineControls controls_, std::thread thread,
                                   std::shared_ptr<Result<State, Error>> result)
    : events(std::move(events_)),
      controls(std::move(controls_)),
      thread_(std::move(thread)),
      result_(std::move(result)) {}

VerificationPass::~VerificationPass() {
  if (thread_.joinable()) thread_.detach();
}

Result<State, Error> VerificationPass::join() {
  if (thread_.joinable()) thread_.join();
  return std::move(*result_);
}

VerificationPass start_verification(Manifest manifest, std::string install_folder, VerificationOptions options,
                                    CheckObserver observer) {
  auto result = std::make_shared<Result<State, Error>>(err(Error::internal("the verification pass did not run")));
  RunThread run = start_run_thread(
      [manifest = std::move(manifest), folder = std::move(install_folder), options = std::move(options),
       observer = std::move(observer), result](EventSender events, EngineControls controls) {
        // The thread's result is its value or the text of what stopped it; nothing escapes.
        try {
          *result = run_verification(manifest, folder, events, controls, options, observer);
        } catch (...) {
          *result = err(caught_exception());
        }
        events.release();
      },
      [&result](const ThreadStartError& e, const EventSender&) {
        *result = err(Error::internal(fmt::format("cannot start the verification thread: {}", e.what)));
      });
  return VerificationPass(std::move(run.events), std::move(run.controls), std::move(run.thread), std::move(result));
}

}  // namespace tavlo
