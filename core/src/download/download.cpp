/*
 * Fetches chosen slices of one file over range requests, writes each at its own offset and checks
 * it against the expected hashes. A slice goes through reading, writing, hash check and flush, and
 * is reported done only after the flush; PendingFlush lets that flush overlap with the next
 * slice's transfer. SliceFlusher does the flushing on one long-lived thread and shares its state
 * with it under a single lock. When the slices did not settle the question as they arrived, the
 * file is read back from disk. Outcomes come back as one result: a verdict, a fetch error, an I/O
 * failure or a stop.
 */
#include "download/download.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "hash/hash.h"
#include "util/reader.h"
#include "util/text.h"

namespace tavlo {

Verdict Verdict::hash_mismatch(std::optional<uint32_t> slice) {
  Verdict v;
  v.kind = Kind::HashMismatch;
  v.slice = slice;
  return v;
}

Verdict Verdict::truncated(uint32_t slice, uint64_t got, uint64_t expected) {
  Verdict v;
  v.kind = Kind::Truncated;
  v.slice = slice;
  v.got = got;
  v.expected = expected;
  return v;
}

Verdict Verdict::overrun(uint32_t slice, uint64_t expected) {
  Verdict v;
  v.kind = Kind::Overrun;
  v.slice = slice;
  v.expected = expected;
  return v;
}

Verdict Verdict::range_ignored(std::string path) {
  Verdict v;
  v.kind = Kind::RangeIgnored;
  v.path = std::move(path);
  return v;
}

std::string Verdict::text() const {
  switch (kind) {
    case Kind::Complete:
      return "complete";
    case Kind::HashMismatch:
      return slice ? fmt::format("hash mismatch on slice {}", *slice) : "hash mismatch on the whole file";
    case Kind::Truncated:
      return fmt::format("transfer truncated on slice {}: got {} of {} bytes", slice.value_or(0), got, expected);
    case Kind::Overrun:
      return fmt::format(
          "server sent more than the {} bytes it promised for slice {}: the object changed mid-transfer, or "
          "something in the path is rewriting bodies",
          expected, slice.value_or(0));
    case Kind::RangeIgnored:
      return fmt::format(
          "the server ignored the Range request for {} and returned the whole object; Range support is required "
          "for files larger than one slice \xE2\x80\x94 check the CDN/bucket configuration, not the manifest",
          path);
  }
  return {};
}

DownloadResult::Kind DownloadResult::kind() const {
  if (fetch_error()) return Kind::FetchError;
  if (io_failure()) return Kind::IoFailure;
  if (is_stopped()) return Kind::Stopped;
  return Kind::Verdict;
}

bool DownloadResult::is_complete() const {
  auto* v = verdict();
  return v && v->kind == Verdict::Kind::Complete;
}

std::string DownloadResult::text() const {
  if (auto* e = fetch_error()) return e->text();
  if (auto* f = io_failure()) return fmt::format("I/O error on {}: {}", f->path, f->error.text());
  if (is_stopped()) return "stopped";
  // The three other outcomes are ruled out above, so a verdict must be present here.
  return verdict()->text();
}

namespace {

using Clock = std::chrono::steady_clock;

uint64_t nanos_since(Clock::time_point start) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

// The flush of the last slice received, running on the worker's flusher (or here, without
// one) while the next slice streams in. A slice still counts as done only once its flush has
// succeeded, and finish() reports it then, on the caller's thread, in order. Every path out
// of download_file finishes a pending flush first, so the outcome is the one of flushing
// each slice before requesting the next.
class PendingFlush {
 public:
  explicit PendingFlush(SliceFlusher* flusher) : flusher_(flusher) {}
  PendingFlush(const PendingFlush&) = delete;
  PendingFlush& operator=(const PendingFlush&) = delete;
  // Leaving early must not abandon a flush that still uses the file, so this waits and drops the
  // result. Without a flusher the flush has already run inside start().
  ~PendingFlush() {
    uint64_t ns = 0;
    if (pending_ && flusher_) (void)flusher_->wait(ns);
  }

  bool pending() const { return pending_; }

  // There is room for one flush only: finish() has to come before the next start(), or the earlier
  // slice number and result would be overwritten.
  void start(platform::File& file, uint32_t slice) {
    pending_ = true;
    slice_ = slice;
    if (flusher_) {
      flusher_->start(file);
      return;
    }
    auto started = Clock::now();
    result_ = file.flush();
    ns_ = nanos_since(started);
  }

  // Waits for the pending flush; on success counts it and reports its slice done.
  std::optional<IoError> finish(TransferStats& stats, const std::function<void(uint32_t)>& on_slice_done) {
    if (flusher_) result_ = flusher_->wait(ns_);
    // Cleared before the result is looked at, so a failed flush is not waited for a second time by
    // download_file or the destructor.
    pending_ = false;
    if (!result_) return result_.error();
    stats.flush_ns.fetch_add(ns_, std::memory_order_relaxed);
    stats.flushes.fetch_add(1, std::memory_order_relaxed);
    on_slice_done(slice_);
    return std::nullopt;
  }

 private:
  SliceFlusher* flusher_;
  bool pending_ = false;
  uint32_t slice_ = 0;
  IoStatus result_;
  uint64_t ns_ = 0;
};

}  // namespace

// lock guards every field. The one condition variable serves both directions, new work for the
// thread and a finished flush for the callers, so wakers use notify_all and each waiter tests its
// own condition.
struct SliceFlusher::Shared {
  std::mutex lock;
  std::condition_variable wake;
  platform::File* file = nullptr;  // the flush asked for, until the thread takes it
  bool busy = false;               // a flush is asked for or running
  bool quit = false;
  IoStatus result;
  uint64_t ns = 0;
};

SliceFlusher::SliceFlusher() : shared_(std::make_shared<Shared>()) {
  try {
    thread_ = std::thread([s = shared_] {
      std::unique_lock<std::mutex> g(s->lock);
      for (;;) {
        s->wake.wait(g, [&] { return s->quit || s->file; });
        // quit takes effect only when no file is waiting, so a flush already asked for still runs
        // before the thread ends.
        if (!s->file) return;
        platform::File* file = s->file;
        // Taking the pointer keeps the loop from flushing the same file twice; busy stays true
        // until the result is stored.
        s->file = nullptr;
        // The flush runs without the lock, so callers can meanwhile sleep on the condition
        // variable instead of blocking on the mutex.
        g.unlock();
        auto started = Clock::now();
        IoStatus r = file->flush();
        const uint64_t ns = nanos_since(started);
        g.lock();
        s->result = std::move(r);
        s->ns = ns;
        s->busy = false;
        s->wake.notify_all();
      }
    });
  } catch (const std::system_error&) {
    // No thread to be had: start() flushes on the caller's thread.
  }
}

SliceFlusher::~SliceFlusher() {
  {
    std::lock_guard<std::mutex> g(shared_->lock);
    shared_->quit = true;
  }
  shared_->wake.notify_all();
  // Not joinable when the constructor could not start a thread.
  if (thread_.joinable()) thread_.join();
}

void SliceFlusher::start(platform::File& file) {
  std::unique_lock<std::mutex> g(shared_->lock);
  // An earlier flush must end first, since its result and the new one use the same fields.
  shared_->wake.wait(g, [&] { return !shared_->busy; });
  shared_->busy = true;
  if (!thread_.joinable()) {
    auto started = Clock::now();
    shared_->result = file.flush();
    shared_->ns = nanos_since(started);
    shared_->busy = false;
    return;
  }
  // Only the address is kept, so the file must stay open and in place until wait() has returned.
  shared_->file = &file;
  shared_->wake.notify_all();
}

// Returns a copy of the latest result and leaves it stored. With nothing running it returns at
// once.
IoStatus SliceFlusher::wait(uint64_t& elapsed_ns) {
  std::unique_lock<std::mutex> g(shared_->lock);
  shared_->wake.wait(g, [&] { return !shared_->busy; });
  elapsed_ns = shared_->ns;
  return shared_->result;
}

TransferPaths paths_in(const std::string& install_folder, const FileEntry& entry) {
  return TransferPaths{entry.path, local_path(install_folder, entry.path)};
}

DownloadResult download_file(RangeSource& fetcher, const TransferPaths& paths, const FileEntry& entry,
                             uint64_t slice_size, std::span<const uint32_t> slices,
                             const std::function<void(uint64_t)>& on_bytes,
                             const std::function<void(uint32_t)>& on_slice_done, TransferStats& stats,
                             const TransferOptions& options) {
  const std::string& dest = paths.destination;
  const StopCheck& should_stop = options.should_stop;
  auto io_failure = [&](IoError e) { return DownloadResult(IoFailure{to_display_text(dest), std::move(e)}); };

  if (auto made = platform::create_dirs(platform::parent_of(dest)); !made) return io_failure(made.error());
  auto opened = platform::File::open(dest, platform::File::Mode::ReadWriteCreate);
  if (!opened) return io_failure(opened.error());
  platform::File file = std::move(opened).value();
  auto length = file.length();
  if (!length) return io_failure(length.error());
  // The file gets its final size up front, so slices can be written in any order. Existing bytes
  // within that size stay, which is what lets a call fetch only the slices that are missing.
  if (*length != entry.size) {
    if (auto cut = file.set_length(entry.size); !cut) return io_failure(cut.error());
  }

  const uint32_t n = chunk_count(entry.size, slice_size);
  Hasher whole;  // fed only when the file is a single slice
  // Declared after file and so destroyed before it: the destructor's wait ends while the file
  // still exists.
  PendingFlush flush(options.flusher);
  std::vector<char> buf;

  // Runs the slices; an early end's outcome is returned once the last flush is settled.
  auto transfer = [&]() -> std::optional<DownloadResult> {
    // The first slice starts without asking should_stop, and later ones ask only between slices,
    // so a slice under way is not cut short by a stop.
    bool first = true;
    for (uint32_t i : slices) {
      // The slice before is flushed and reported on the way out.
      if (!first && should_stop && should_stop()) return DownloadResult(DownloadResult::Stop{});
      first = false;
      const ByteRange range = slice_range(i, slice_size, entry.size);
      const uint64_t len = range.length();

      auto asked = Clock::now();
      auto answer = fetcher.get_range(paths.object, range.start, range.end);
      if (!answer) return DownloadResult(std::move(answer).error());
      stats.header_ns.fetch_add(nanos_since(asked), std::memory_order_relaxed);
      stats.requests.fetch_add(1, std::memory_order_relaxed);
      RangeBody response = std::move(answer).value();
      // A whole object is the one slice of a one-slice file; for more it is a misconfigured server.
      if (n != 1 && response.whole_object) return DownloadResult(Verdict::range_ignored(paths.object));
      ByteReader& body = *response.body;

      Hasher slice_hash;
      buf.assign(TRANSFER_BLOCK_SIZE, 0);
      uint64_t got = 0;
      while (got < len) {
        // Asks for no more than the slice still lacks, so surplus bytes stay in the body for the
        // probe below to find.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(len - got, TRANSFER_BLOCK_SIZE));
        auto reading = Clock::now();
        auto k = body.read(buf.data(), want);
        if (!k) return io_failure(k.error());
        stats.read_ns.fetch_add(nanos_since(reading), std::memory_order_relaxed);
        stats.read_bytes.fetch_add(*k, std::memory_order_relaxed);
        // The body ended early; got is then below len and the slice is reported as truncated.
        if (*k == 0) break;

        auto writing = Clock::now();
        if (auto wrote = file.write_all_at(range.start + got, buf.data(), *k); !wrote)
          return io_failure(wrote.error());
        // Only full-size requests are timed as writes, with time and bytes left out together so
        // that the rate stays consistent. The test is on the size asked for, so a short read of a
        // full request still counts.
        if (want == TRANSFER_BLOCK_SIZE) {
          stats.write_ns.fetch_add(nanos_since(writing), std::memory_order_relaxed);
          stats.write_bytes.fetch_add(*k, std::memory_order_relaxed);
        }
        slice_hash.update(buf.data(), *k);
        if (n == 1) whole.update(buf.data(), *k);
        // Called before the slice's hash is known, so the bytes reported may include those of a
        // slice that is then refused.
        on_bytes(*k);
        got += *k;
      }
      if (got != len) return DownloadResult(Verdict::truncated(i, got, len));

      // One byte past the promised length means the object is not what the range described.
      char extra;
      // A probe that fails is no error: every promised byte has arrived by now, and only an actual
      // extra byte counts.
      if (auto probe = body.read(&extra, 1); probe && *probe > 0) return DownloadResult(Verdict::overrun(i, len));

      // The check comes before the flush, so a slice with a wrong hash is neither flushed nor
      // reported done.
      if (entry.chunks && i < entry.chunks->size() && slice_hash.text() != (*entry.chunks)[i])
        return DownloadResult(Verdict::hash_mismatch(i));

      // For slices 0, 1, 2 the flush of 0 runs while 1 streams in and is settled here just before
      // the flush of 1 starts; the flush of 2 is settled after transfer() returns.
      if (flush.pending()) {
        if (auto failed = flush.finish(stats, on_slice_done)) return io_failure(std::move(*failed));
      }
      flush.start(file, i);
    }
    return std::nullopt;
  };

  std::optional<DownloadResult> ended = transfer();
  // Even when the transfer ended early, the slice before was received in full, so it is flushed
  // and reported. If that flush fails, its error replaces the outcome held in ended.
  if (flush.pending()) {
    if (auto failed = flush.finish(stats, on_slice_done)) return io_failure(std::move(*failed));
  }
  if (ended) return std::move(*ended);

  // Every slice was flushed, so a failing close cannot lose them; it is still reported.
  if (auto closed = file.close(); !closed) return io_failure(closed.error());

  // An empty file is complete by its length alone; its hash is not consulted.
  if (entry.size == 0) return Verdict::complete();
  if (entry.chunks) {
    // Slices fetched here were checked as they came; with none listed, the file on disk
    // has to show its slices, or bytes that changed since they were received would pass.
    if (!slices.empty()) return Verdict::complete();
    std::vector<uint32_t> every(n);
    for (uint32_t i = 0; i < n; ++i) every[i] = i;
    auto checked = check_slices(dest, entry, slice_size, every, should_stop);
    if (!checked) return DownloadResult(std::move(checked).error());
    if (checked->stopped) return DownloadResult(DownloadResult::Stop{});
    if (!checked->bad.empty()) return Verdict::hash_mismatch(checked->bad.front());
    return Verdict::complete();
  }
  std::string actual;
  // A single slice was hashed as it arrived, which saves reading the file again. In the other
  // cases the hash has to come from the disk, since the slices fetched may be only part of the
  // file.
  if (n == 1 && !slices.empty()) {
    actual = whole.text();
  } else {
    auto reader = open_buffered(dest, 8192);
    if (!reader) return io_failure(reader.error());
    bool stopped = false;
    auto hashed = hash_file_cancellable(
        *reader, [&](uint64_t) { return !(should_stop && should_stop()); }, stopped);
    // Tested before hashed, so that a requested stop is not taken for a read error.
    if (stopped) return DownloadResult(DownloadResult::Stop{});
    if (!hashed) return io_failure(hashed.error());
    actual = std::move(hashed).value();
  }
  return actual == entry.hash ? Verdict::complete() : Verdict::hash_mismatch(std::nullopt);
}

// Reads the listed slices back from disk and collects those that do not match. Only the slices
// handed in are looked at, and bad keeps their order.
Result<SliceCheck, IoFailure> check_slices(const std::string& path, const FileEntry& entry, uint64_t slice_size,
                                           std::span<const uint32_t> slices, const StopCheck& should_stop) {
  SliceCheck out;
  auto opened = platform::File::open(path, platform::File::Mode::Read);
  if (!opened) {
    // A missing file is an answer, not a failure: every slice asked about is bad and has to be
    // fetched.
    if (!opened.error().is_not_found()) return err(IoFailure{to_display_text(path), std::move(opened).error()});
    out.bad.assign(slices.begin(), slices.end());
    return out;
  }
  platform::File file = std::move(opened).value();
  std::vector<char> buf(TRANSFER_BLOCK_SIZE);
  for (uint32_t i : slices) {
    const ByteRange range = slice_range(i, slice_size, entry.size);
    Hasher h;
    uint64_t got = 0;
    while (got < range.length()) {
      // Asked before each block, so a stop takes effect within a slice. bad then covers only the
      // slices finished so far.
      if (should_stop && should_stop()) {
        out.stopped = true;
        return out;
      }
      const size_t want = static_cast<size_t>(std::min<uint64_t>(range.length() - got, buf.size()));
      auto k = file.read_at(range.start + got, buf.data(), want);
      if (!k) return err(IoFailure{to_display_text(path), std::move(k).error()});
      // The file ends inside the slice; the length test below then marks it bad.
      if (*k == 0) break;
      h.update(buf.data(), *k);
      got += *k;
    }
    const bool listed = entry.chunks && i < entry.chunks->size();
    // A slice without a listed hash cannot be confirmed and so counts as bad. The listed test must
    // stay before the comparison, because it guards the index into the list.
    if (got != range.length() || !listed || h.text() != (*entry.chunks)[i]) out.bad.push_back(i);
  }
  return out;
}

}  // namespace tavlo
