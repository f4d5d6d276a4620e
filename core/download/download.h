// The slice transfer: brings one manifest file to its place in the install folder, slice
// by slice, with ranged requests, checking and flushing every slice.
//
// Threads: several workers call download_file at once, each with its own fetcher; calls on
// the same file write disjoint slices. The callbacks run on the calling thread. The only
// shared object written is TransferStats, by atomic adds.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/download/transfer_stats.h"
#include "core/manifest/manifest.h"
#include "core/net/fetcher.h"
#include "core/platform/platform.h"

namespace tavlo {

// Reads and writes go in blocks of at most this many bytes.
constexpr size_t TRANSFER_BLOCK_SIZE = 262144;

struct Verdict {
  enum class Kind : uint8_t { Complete, HashMismatch, Truncated, Overrun, RangeIgnored };

  Kind kind = Kind::Complete;
  std::optional<uint32_t> slice;  // HashMismatch (absent: the whole file), Truncated, Overrun
  uint64_t got = 0;               // Truncated
  uint64_t expected = 0;          // Truncated, Overrun
  std::string path;               // RangeIgnored: the entry's relative path

  static Verdict complete() { return {}; }
  static Verdict hash_mismatch(std::optional<uint32_t> slice);
  static Verdict truncated(uint32_t slice, uint64_t got, uint64_t expected);
  static Verdict overrun(uint32_t slice, uint64_t expected);
  static Verdict range_ignored(std::string path);

  std::string text() const;
  bool operator==(const Verdict&) const = default;
};

// An I/O problem on the destination file, or a failure while reading a response body.
struct IoFailure {
  std::string path;      // the destination path as display text
  IoError error;         // keeps the OS code: error.is_disk_full() tells a full disk
  bool in_body = false;  // reading a response body failed (the connection, not the disk)
};

// The outcome of download_file: a FetchError of the failed ranged request, unchanged; an
// IoFailure; or a Verdict, of which only Complete is a success.
class DownloadResult {
 public:
  // FetchError: a ranged request failed (its own kind tells which way). Stopped: the
  // caller's stop check held between two slices (or during the final check); every slice
  // reported done stays done.
  enum class Kind : uint8_t { FetchError, IoFailure, Verdict, Stopped };

  struct Stop {};

  DownloadResult(FetchError e) : v_(std::move(e)) {}
  DownloadResult(IoFailure f) : v_(std::move(f)) {}
  DownloadResult(Verdict v) : v_(std::move(v)) {}
  DownloadResult(Stop s) : v_(s) {}

  Kind kind() const;
  bool is_complete() const;
  // The record of the kind held, nullptr for the others.
  const FetchError* fetch_error() const { return std::get_if<FetchError>(&v_); }
  const IoFailure* io_failure() const { return std::get_if<IoFailure>(&v_); }
  const Verdict* verdict() const { return std::get_if<Verdict>(&v_); }
  bool is_stopped() const { return std::holds_alternative<Stop>(v_); }

  // The FetchError's or the Verdict's text; for an IoFailure "I/O error on {path}: {error}";
  // "stopped" for Stopped.
  std::string text() const;

 private:
  std::variant<FetchError, IoFailure, Verdict, Stop> v_;
};

// Asked between slices and between blocks of a whole-file check: true when the caller wants
// the work to stop there. An empty function never stops.
using StopCheck = std::function<bool()>;

// Where a transfer reads from and where it writes.
struct TransferPaths {
  std::string object;       // the object's path below the content base ("/"-separated)
  std::string destination;  // the local file written
};

// An entry installed in place: its own path on the server, written at
// local_path(install_folder, entry.path).
TransferPaths paths_in(const std::string& install_folder, const FileEntry& entry);

// Flushes a file's slices on a thread of its own while the next slice streams in, so the
// disk works while the network does. One per worker, kept for the worker's life (a thread
// per slice costs a thread start per slice); one flush at a time.
class SliceFlusher {
 public:
  SliceFlusher();
  ~SliceFlusher();
  SliceFlusher(const SliceFlusher&) = delete;
  SliceFlusher& operator=(const SliceFlusher&) = delete;

  // Starts flushing file; the file must stay open until wait() returns.
  void start(platform::File& file);
  // Waits for the flush started last: its outcome and how long it took.
  IoStatus wait(uint64_t& elapsed_ns);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// Called after each read of a response body with the bytes it returned; returns once they
// fit under the run's speed cap, with the nanoseconds it waited for that, or nothing when a
// stop cut the wait short: the slice under way then ends unreported, with Stopped.
using ReceivePacer = std::function<std::optional<uint64_t>(uint64_t bytes)>;

struct TransferOptions {
  StopCheck should_stop;            // empty: never stops
  SliceFlusher* flusher = nullptr;  // null: each slice is flushed on the calling thread
  ReceivePacer pace_received = {};  // empty: no speed cap
  // Under a speed cap (cap_shape): a slice is asked for in ranged requests of at most
  // max_request bytes, one after the other on the same source, and each read of a body
  // takes at most max_read bytes. 0: one request per slice, reads of TRANSFER_BLOCK_SIZE.
  uint64_t max_request = 0;
  size_t max_read = 0;
  // The caller makes the bytes durable itself, with one flush of the whole file system before
  // anything records them: each slice is reported done once written and checked, without a
  // flush of its own (flusher is then unused).
  bool durable_later = false;
};

// Fetches the given slices of entry (in list order) from paths.object into
// paths.destination: the file is created when missing and sized to entry.size first (also
// when slices is empty); each slice is written at its offset, checked against its chunk
// hash when the manifest has one, flushed, and then reported through on_slice_done.
// on_bytes receives the size of every block written (at most TRANSFER_BLOCK_SIZE). Without
// chunk hashes the whole file's hash is checked at the end, re-reading the file only when it
// was not streamed in full by this call. With chunk hashes and no slices listed, every slice
// on disk is checked against its chunk hash (HashMismatch names the first that differs).
// What was written stays on disk whatever the outcome. options.should_stop is asked before
// each slice after the first and during a whole-file check; when it holds the call ends with
// Stopped once the slice before has been flushed and reported.
DownloadResult download_file(RangeSource& fetcher, const TransferPaths& paths, const FileEntry& entry,
                             uint64_t slice_size, std::span<const uint32_t> slices,
                             const std::function<void(uint64_t)>& on_bytes,
                             const std::function<void(uint32_t)>& on_slice_done, TransferStats& stats,
                             const TransferOptions& options = {});

// What reading slices of a file against their chunk hashes found.
struct SliceCheck {
  std::vector<uint32_t> bad;  // checked slices whose bytes differ from their chunk hash, in list order
  bool stopped = false;       // should_stop held: the slices after the last one checked were not read
};

// Reads the listed slices of the file at path (in list order; ascending keeps it one
// sequential pass) and compares each with entry's chunk hash. A missing file, or one that
// ends inside a slice, makes those slices bad; any other read failure is an IoFailure.
// should_stop is asked between blocks.
Result<SliceCheck, IoFailure> check_slices(const std::string& path, const FileEntry& entry, uint64_t slice_size,
                                           std::span<const uint32_t> slices, const StopCheck& should_stop = {});

}  // namespace tavlo
