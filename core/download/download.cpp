#include "core/download/download.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/base/thread_start.h"
#include "core/hash/hash.h"
#include "core/util/reader.h"
#include "core/util/text.h"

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
    case Kind::Complete: return "complete";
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
  return verdict()->text();
}

namespace {

using Clock = std::chrono::steady_clock;

// Slices of at least this many bytes start towards the disk once received (durable_later).
constexpr uint64_t WRITE_BACK_FROM = 1 << 20;

// A buffer of size bytes for this thread's reads and writes, kept from one file to the
// next: a fresh 256 KiB buffer per slice costs a mapping of its own and the zeroing of its
// pages for every small file. Its content is never read before it is written.
std::span<char> thread_buffer(size_t size) {
  thread_local std::vector<char> buf;
  if (buf.size() < size) buf.resize(size);
  return std::span<char>(buf.data(), size);
}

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
  ~PendingFlush() {
    uint64_t ns = 0;
    if (pending_ && flusher_) (void)flusher_->wait(ns);
  }

  bool pending() const { return pending_; }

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
  auto spawned = spawn_guarded([s = shared_] {
    std::unique_lock<std::mutex> g(s->lock);
    for (;;) {
      s->wake.wait(g, [&] { return s->quit || s->file; });
      if (!s->file) return;
      platform::File* file = s->file;
      s->file = nullptr;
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
  // No thread to be had: start() flushes on the caller's thread.
  if (spawned) thread_ = std::move(*spawned);
}

SliceFlusher::~SliceFlusher() {
  {
    std::lock_guard<std::mutex> g(shared_->lock);
    shared_->quit = true;
  }
  shared_->wake.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SliceFlusher::start(platform::File& file) {
  std::unique_lock<std::mutex> g(shared_->lock);
  shared_->wake.wait(g, [&] { return !shared_->busy; });
  shared_->busy = true;
  if (!thread_.joinable()) {
    auto started = Clock::now();
    shared_->result = file.flush();
    shared_->ns = nanos_since(started);
    shared_->busy = false;
    return;
  }
  shared_->file = &file;
  shared_->wake.notify_all();
}

IoStatus SliceFlusher::wait(uint64_t& elapsed_ns) {
  std::unique_lock<std::mutex> g(shared_->lock);
  shared_->wake.wait(g, [&] { return !shared_->busy; });
  elapsed_ns = shared_->ns;
  return shared_->result;
}

TransferPaths paths_in(const std::string& install_folder, const FileEntry& entry) {
  return TransferPaths{entry.path, local_path(install_folder, entry.path)};
}

namespace {

// One call of download_file: the destination's handle and the state shared by its steps.
class FileTransfer {
 public:
  FileTransfer(RangeSource& fetcher, const TransferPaths& paths, const FileEntry& entry, uint64_t slice_size,
               const std::function<void(uint64_t)>& on_bytes, const std::function<void(uint32_t)>& on_slice_done,
               TransferStats& stats, const TransferOptions& options)
      : fetcher_(fetcher),
        paths_(paths),
        entry_(entry),
        slice_size_(slice_size),
        n_(slices_of(entry, slice_size)),
        on_bytes_(on_bytes),
        on_slice_done_(on_slice_done),
        stats_(stats),
        options_(options),
        flush_(options.flusher) {}

  DownloadResult run(std::span<const uint32_t> slices) {
    if (auto failed = open_destination()) return std::move(*failed);
    std::optional<DownloadResult> ended = fetch_slices(slices);
    // Whatever ended the slices, the last one's flush is settled (and reported) first.
    if (flush_.pending()) {
      if (auto failed = flush_.finish(stats_, on_slice_done_)) return io_failure(std::move(*failed));
    }
    if (ended) return std::move(*ended);
    // Every slice was flushed, so a failing close cannot lose them; it is still reported.
    if (auto closed = file_.close(); !closed) return io_failure(closed.error());
    return final_check(!slices.empty());
  }

 private:
  DownloadResult io_failure(IoError e) const {
    return DownloadResult(IoFailure{to_display_text(paths_.destination), std::move(e)});
  }
  bool stop_asked() const { return options_.should_stop && options_.should_stop(); }

  // Creates the destination's folders, opens it without truncating and sizes it to the
  // entry's size once, so that later writes at any offset never grow it. The folders are
  // made only when the open finds them missing: most files land in a folder made already.
  std::optional<DownloadResult> open_destination() {
    const std::string& dest = paths_.destination;
    auto opened = platform::File::open_regular(dest, platform::File::Mode::ReadWriteCreate);
    if (!opened && opened.error().is_not_found()) {
      if (auto made = platform::create_dirs(platform::parent_of(dest)); !made) return io_failure(made.error());
      opened = platform::File::open_regular(dest, platform::File::Mode::ReadWriteCreate);
    }
    if (!opened) return io_failure(opened.error());
    file_ = std::move(opened).value();
    auto length = file_.length();
    if (!length) return io_failure(length.error());
    if (*length != entry_.size) {
      if (auto cut = file_.set_length(entry_.size); !cut) return io_failure(cut.error());
    }
    return std::nullopt;
  }

  // The listed slices in order; the outcome of an early end. A stop is looked at between
  // slices, and inside one only while waiting for the speed cap.
  std::optional<DownloadResult> fetch_slices(std::span<const uint32_t> slices) {
    bool first = true;
    for (uint32_t i : slices) {
      if (!first && stop_asked()) return DownloadResult(DownloadResult::Stop{});
      first = false;
      if (auto ended = fetch_slice(i)) return ended;
    }
    return std::nullopt;
  }

  // Streams the body of one request into the slice at range until got reaches end or the
  // body ends; the outcome of an early stop or failure.
  std::optional<DownloadResult> stream_piece(ByteReader& body, const ByteRange& range, uint64_t end, uint64_t& got,
                                             Hasher& slice_hash) {
    while (got < end) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(end - got, buf_.size()));
      auto reading = Clock::now();
      auto k = body.read(buf_.data(), want);
      if (!k) return DownloadResult(IoFailure{to_display_text(paths_.destination), std::move(k).error(), true});
      stats_.read_ns.fetch_add(nanos_since(reading), std::memory_order_relaxed);
      stats_.read_bytes.fetch_add(*k, std::memory_order_relaxed);
      if (*k == 0) break;
      if (options_.pace_received) {
        const auto waited = options_.pace_received(*k);
        if (!waited) return DownloadResult(DownloadResult::Stop{});
        stats_.throttle_ns.fetch_add(*waited, std::memory_order_relaxed);
      }

      auto writing = Clock::now();
      if (auto wrote = file_.write_all_at(range.start + got, buf_.data(), *k); !wrote) return io_failure(wrote.error());
      if (want == TRANSFER_BLOCK_SIZE) {
        stats_.write_ns.fetch_add(nanos_since(writing), std::memory_order_relaxed);
        stats_.write_bytes.fetch_add(*k, std::memory_order_relaxed);
      }
      slice_hash.update(buf_.data(), *k);
      if (n_ == 1) whole_.update(buf_.data(), *k);
      on_bytes_(*k);
      got += *k;
    }
    return std::nullopt;
  }

  // Requests slice i (in pieces of at most max_request bytes, when set), streams it to its
  // offset while hashing it, checks its length and chunk hash, then starts its flush
  // (reported done once the flush succeeds).
  std::optional<DownloadResult> fetch_slice(uint32_t i) {
    const ByteRange range = slice_range(i, slice_size_, entry_.size);
    const uint64_t len = range.length();
    const size_t block = options_.max_read ? std::min(options_.max_read, TRANSFER_BLOCK_SIZE) : TRANSFER_BLOCK_SIZE;

    Hasher slice_hash;
    buf_ = thread_buffer(block);
    uint64_t got = 0;
    do {
      const uint64_t asked_end = options_.max_request ? std::min(len, got + options_.max_request) : len;
      auto asked = Clock::now();
      auto answer = fetcher_.get_range(paths_.object, range.start + got, range.start + asked_end);
      if (!answer) return DownloadResult(std::move(answer).error());
      stats_.header_ns.fetch_add(nanos_since(asked), std::memory_order_relaxed);
      stats_.requests.fetch_add(1, std::memory_order_relaxed);
      RangeBody response = std::move(answer).value();
      // A whole object is the one slice of a one-slice file, from its first byte; for more
      // it is a misconfigured server.
      if (response.whole_object && (n_ != 1 || got != 0)) return DownloadResult(Verdict::range_ignored(paths_.object));
      const uint64_t piece_end = response.whole_object ? len : asked_end;
      ByteReader& body = *response.body;
      if (auto ended = stream_piece(body, range, piece_end, got, slice_hash)) return ended;
      if (got != piece_end) return DownloadResult(Verdict::truncated(i, got, len));
      // One byte past the promised length means the object is not what the range described.
      char extra;
      if (auto probe = body.read(&extra, 1); probe && *probe > 0) return DownloadResult(Verdict::overrun(i, len));
    } while (got < len);

    if (entry_.chunks && i < entry_.chunks->size() && slice_hash.digest() != (*entry_.chunks)[i])
      return DownloadResult(Verdict::hash_mismatch(i));

    if (options_.durable_later) {
      // The disk starts on a large slice while the next one streams in, so the caller's
      // flush finds little left to write. Small files are left to that flush: starting
      // each on its own costs more than the write.
      if (len >= WRITE_BACK_FROM) file_.start_write_back(range.start, len);
      on_slice_done_(i);
      return std::nullopt;
    }
    if (flush_.pending()) {
      if (auto failed = flush_.finish(stats_, on_slice_done_)) return io_failure(std::move(*failed));
    }
    flush_.start(file_, i);
    return std::nullopt;
  }

  // Chunk hashes stand in for the whole file's hash of the slices fetched here; with none
  // fetched, the file on disk has to show its slices, or bytes that changed since they were
  // received would pass. Without chunk hashes the whole file's hash decides, from the bytes
  // streamed (a one-slice file fetched here) or read back.
  DownloadResult final_check(bool fetched_any) {
    if (entry_.size == 0) return Verdict::complete();
    if (entry_.chunks) {
      if (fetched_any) return Verdict::complete();
      std::vector<uint32_t> every(n_);
      for (uint32_t i = 0; i < n_; ++i) every[i] = i;
      auto checked = check_slices(paths_.destination, entry_, slice_size_, every, options_.should_stop);
      if (!checked) return DownloadResult(std::move(checked).error());
      if (checked->stopped) return DownloadResult(DownloadResult::Stop{});
      if (!checked->bad.empty()) return Verdict::hash_mismatch(checked->bad.front());
      return Verdict::complete();
    }
    Hash actual;
    if (n_ == 1 && fetched_any) {
      actual = whole_.digest();
    } else {
      auto reader = open_buffered(paths_.destination, 8192);
      if (!reader) return io_failure(reader.error());
      bool stopped = false;
      auto hashed = hash_file_cancellable(
          *reader, [&](uint64_t) { return !stop_asked(); }, stopped);
      if (stopped) return DownloadResult(DownloadResult::Stop{});
      if (!hashed) return io_failure(hashed.error());
      actual = std::move(hashed).value();
    }
    return actual == entry_.hash ? Verdict::complete() : Verdict::hash_mismatch(std::nullopt);
  }

  RangeSource& fetcher_;
  const TransferPaths& paths_;
  const FileEntry& entry_;
  const uint64_t slice_size_;
  const uint32_t n_;
  const std::function<void(uint64_t)>& on_bytes_;
  const std::function<void(uint32_t)>& on_slice_done_;
  TransferStats& stats_;
  const TransferOptions& options_;
  platform::File file_;
  PendingFlush flush_;   // after file_: destroyed first, so a pending flush never outlives the handle
  Hasher whole_;         // fed only when the file is a single slice
  std::span<char> buf_;  // the thread's buffer, for the slice under way
};

}  // namespace

DownloadResult download_file(RangeSource& fetcher, const TransferPaths& paths, const FileEntry& entry,
                             uint64_t slice_size, std::span<const uint32_t> slices,
                             const std::function<void(uint64_t)>& on_bytes,
                             const std::function<void(uint32_t)>& on_slice_done, TransferStats& stats,
                             const TransferOptions& options) {
  return FileTransfer(fetcher, paths, entry, slice_size, on_bytes, on_slice_done, stats, options).run(slices);
}

Result<SliceCheck, IoFailure> check_slices(const std::string& path, const FileEntry& entry, uint64_t slice_size,
                                           std::span<const uint32_t> slices, const StopCheck& should_stop) {
  SliceCheck out;
  auto opened = platform::File::open_regular(path, platform::File::Mode::Read);
  if (!opened) {
    if (!opened.error().is_not_found()) return err(IoFailure{to_display_text(path), std::move(opened).error()});
    out.bad.assign(slices.begin(), slices.end());
    return out;
  }
  platform::File file = std::move(opened).value();
  auto length = file.length();
  if (!length) return err(IoFailure{to_display_text(path), std::move(length).error()});
  const std::span<char> buf = thread_buffer(TRANSFER_BLOCK_SIZE);
  for (uint32_t i : slices) {
    const ByteRange range = slice_range(i, slice_size, entry.size);
    Hasher h;
    uint64_t got = 0;
    while (got < range.length()) {
      if (should_stop && should_stop()) {
        out.stopped = true;
        return out;
      }
      const size_t want = static_cast<size_t>(std::min<uint64_t>(range.length() - got, buf.size()));
      auto k = file.read_at(range.start + got, buf.data(), want);
      if (!k) return err(IoFailure{to_display_text(path), std::move(k).error()});
      if (*k == 0) break;
      h.update(buf.data(), *k);
      got += *k;
    }
    const bool listed = entry.chunks && i < entry.chunks->size();
    if (got != range.length() || !listed || h.digest() != (*entry.chunks)[i]) out.bad.push_back(i);
  }
  // A longer file shows all its slices intact; its last slice counts as bad, so that fetching
  // it has the transfer cut the file to its size first.
  const uint32_t last = slices_of(entry, slice_size) - 1;
  if (*length > entry.size && entry.size > 0 && std::find(slices.begin(), slices.end(), last) != slices.end() &&
      std::find(out.bad.begin(), out.bad.end(), last) == out.bad.end())
    out.bad.push_back(last);
  return out;
}

}  // namespace tavlo
