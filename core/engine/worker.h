// The download worker: takes work items from the run's queue under a permit, has
// download_file fetch them, retries what failed (three tries in all, 1 s then 2 s apart),
// records progress in the StateTracker, reports each failed file once, and stops the whole
// run on a full disk or when no content base serves ranged requests. With several content
// bases, a failure the base is to blame for (wrong bytes included) moves the work on to the
// next base at once; a try counts only once every base has failed it. It sees its run only
// through its WorkerContext.
//
// A worker ends only when the queue is empty or cancelled is seen: at its start, in the
// pause wait, in the permit wait, between two slices or before a retry (the item is then
// abandoned: neither completed nor reported; what was flushed stays recorded) or after an
// item. A slice under way is never interrupted. A pause is looked at after the permit is
// granted, between slices and between tries, and gives the permit back while it lasts.
// Failures of download_file are values and never end a worker.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/download/download.h"
#include "core/engine/events.h"
#include "core/engine/worker_context.h"

namespace tavlo {

enum class TryOutcome : uint8_t {
  Success,            // Verdict Complete
  Retryable,          // any FetchError, any other IoFailure, HashMismatch, Truncated, Overrun
  FatalDiskFull,      // IoFailure whose error is a full disk
  FatalRangeIgnored,  // Verdict RangeIgnored
};

TryOutcome classify(const DownloadResult& r);

// The text a failed file is reported with (FileFailed): "I/O error on {path}: {error}", the
// FetchError's text, "hash mismatch (slice Some(i))" / "hash mismatch (slice None)",
// "short body on slice {i}: got {got} of {expected} bytes", or the verdict's own text.
std::string failure_text(const DownloadResult& r);

// The text of a file whose bytes came out wrong from every content base of a run with
// several: failure_text followed by " from every content base: the manifest itself is the
// likely fault".
std::string every_base_mismatched_text(const DownloadResult& r);

// texts::disk_full, where the shortfall is what is left of byte_total after received (0 when more was received).
std::string disk_full_message(const std::string& install_folder, uint64_t byte_total, uint64_t received);

// The thread body of one worker; events is this worker's own sender. The worker holds the
// context, and with it the context's owner, until it ends.
void run_worker(std::shared_ptr<const WorkerContext> context, EventSender events);

}  // namespace tavlo
