// The display model behind every progress face: engine events in, the texts and states
// to show out. It knows nothing of windows, terminals or threads and takes the time as
// an argument; the face feeds it events, ticks and button presses and copies its view.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "gui/display_format.h"
#include "core/engine/events.h"

namespace tavlo {

using MonotonicInstant = std::chrono::steady_clock::time_point;

enum class Phase : uint8_t {
  Verifying = 0,    // the verification pass is running
  Downloading = 1,  // an engine run is in progress (a new model starts here)
  Done = 2,         // the run finished with no failed file
  Failed = 3,       // the run finished with failed files
  Stopped = 4,      // the run ended because it was cancelled
  Aborted = 5,      // the run ended with a fatal message
};

// Highest position of the progress bar.
constexpr uint32_t BAR_SCALE = 1000;

// What the taskbar button shows over its copy of the bar.
enum class TaskbarMark : uint8_t {
  None,    // no bar: the work is done
  Normal,  // the work goes on
  Paused,  // paused, or stopped by the user
  Error,   // ended with failed files or a fatal message
};

// What a face shows; all texts UTF-8.
struct ProgressView {
  std::string title;
  std::string status;
  std::string downloaded;
  std::string percent;
  std::string total;
  // What this run fetches (or this pass checks), the figure downloaded and percent are of;
  // "--" until the first Progress tells it. The window shows total instead; the terminal
  // line shows both figures as one count.
  std::string run_total;
  std::string speed;
  std::string time_left;
  std::string action_label;
  std::string install_line;
  bool retry_enabled = false;
  uint32_t bar_position = 0;  // 0 to BAR_SCALE
  TaskbarMark taskbar = TaskbarMark::Normal;
  bool operator==(const ProgressView&) const = default;
};

// One model per window (verification pass, and each engine run). Counters and texts only
// grow or are replaced; a retry builds a new model. The fields are the model's record: the
// caller sets install_dir_text and, for the verification pass, phase = Verifying before
// handing the model to a face, and the face flips paused.
struct ProgressModel {
  // started_at is the time origin of the rate samples (read once, at creation).
  ProgressModel(std::string product_name, uint64_t total_bytes,
                MonotonicInstant now = std::chrono::steady_clock::now());

  // Takes one engine event into the counters and texts.
  void apply(const EngineEvent& e);
  // One rate sample at now, only while Downloading and not paused.
  void sample(MonotonicInstant now);
  // The derived picture, from the current fields and the rate of the samples.
  ProgressView view() const;

  RateSampler samples;
  MonotonicInstant started_at;
  uint64_t planned_total = 0;   // shown as the total size
  uint64_t done_bytes = 0;      // largest done_bytes received
  uint64_t progress_total = 0;  // total_bytes of the latest Progress
  std::string product;
  std::vector<std::string> failed_paths;
  std::string current_file;
  std::string fatal_message;
  std::string first_error;
  std::string install_dir_text;
  bool paused = false;
  // The face has asked the work to stop and waits for it to end: "Đang dừng..." until then.
  bool stopping = false;
  bool has_failures = false;
  Phase phase = Phase::Downloading;
};

// floor(done * BAR_SCALE / total) without overflow, at most BAR_SCALE; 0 when total is 0.
uint32_t bar_position_of(uint64_t done, uint64_t total);

}  // namespace tavlo
