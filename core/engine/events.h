// What crosses between the engine side (coordinator, workers, pace thread, verification
// pass) and the progress display: the event channel and the two control flags. There is
// no other path between them.
//
// Ownership and lifetime:
// - Every engine run and every verification pass makes its own channel and its own
//   EngineControls; nothing is reused between runs.
// - Each engine-side thread that sends owns its own EventSender (copy one per thread).
//   When the last sender is gone the receiver sees the channel closed, but only after it
//   has taken every event that was still queued.
// - The display is the only receiver. Once the EventReceiver is gone, sends fail quietly
//   and the event is discarded; producers carry on as if it had been delivered.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

namespace tavlo {

// The event kinds, in their fixed order (the index of EngineEvent's alternative).
namespace event {

// Bytes done out of a total; done_bytes never exceeds total_bytes.
struct Progress {
  uint64_t done_bytes = 0;
  uint64_t total_bytes = 0;
  bool operator==(const Progress&) const = default;
};
// A file (verification pass) or a work item (worker) is being started; path as in the manifest.
struct FileStarted {
  std::string path;
  bool operator==(const FileStarted&) const = default;
};
// Pace tick: permits held at the tick and the permit limit just set.
struct Workers {
  uint32_t active = 0;
  uint32_t limit = 0;
  bool operator==(const Workers&) const = default;
};
// A file failed; sent once per file, by the first of its parts to fail.
struct FileFailed {
  std::string path;
  std::string error;
  bool operator==(const FileFailed&) const = default;
};
// Terminal: not cancelled, no failed file.
struct Finished {
  bool operator==(const Finished&) const = default;
};
// Terminal: not cancelled, failed_files entries in the failure list.
struct FinishedWithFailures {
  uint32_t failed_files = 0;
  bool operator==(const FinishedWithFailures&) const = default;
};
// Terminal: cancelled without a fatal message.
struct Cancelled {
  bool operator==(const Cancelled&) const = default;
};
// Terminal: cancelled because of a fatal condition; message is shown as is.
struct Fatal {
  std::string message;
  bool operator==(const Fatal&) const = default;
};

// A worker moved from one content base to another (both as URLs): after a failure the base
// is blamed for (reason: its text), or back to the first base once the return period has
// passed (reason "").
struct SourceSwitched {
  std::string from;
  std::string to;
  std::string reason;
  bool operator==(const SourceSwitched&) const = default;
};

// A content base that kept failing (reason: the text of its last failure) is no longer used
// by any worker of this run while another base can serve.
struct SourceSetAside {
  std::string base;
  std::string reason;
  bool operator==(const SourceSetAside&) const = default;
};

// A worker opened a connection to a server (origin: "scheme://host:port") that speaks
// protocol ("HTTP/1.1", "HTTP/2").
struct Connected {
  std::string origin;
  std::string protocol;
  bool operator==(const Connected&) const = default;
};

}  // namespace event

using EngineEvent = std::variant<event::Progress, event::FileStarted, event::Workers, event::FileFailed,
                                 event::Finished, event::FinishedWithFailures, event::Cancelled, event::Fatal,
                                 event::SourceSwitched, event::SourceSetAside, event::Connected>;

// Finished, FinishedWithFailures, Cancelled and Fatal end an engine run.
bool is_terminal(const EngineEvent& e);

namespace detail {
struct EventQueue;
}

// A sending handle. Copying makes another handle (give each producer thread its own); the
// channel closes when every handle has been destroyed or released. send() is safe from
// any thread; copying, assigning and releasing one handle object are not synchronised.
class EventSender {
 public:
  EventSender() = default;  // a handle to no channel: every send fails
  EventSender(const EventSender& other);
  EventSender& operator=(const EventSender& other);
  EventSender(EventSender&& other) noexcept;
  EventSender& operator=(EventSender&& other) noexcept;
  ~EventSender();

  // Puts the event at the tail and returns at once; never blocks. Returns false when the
  // receiver is gone (the event is then discarded). Callers are free to ignore the result.
  bool send(EngineEvent e) const;
  // Drops this handle now, as destruction would.
  void release();

 private:
  friend struct EventChannel;
  explicit EventSender(std::shared_ptr<detail::EventQueue> q);
  std::shared_ptr<detail::EventQueue> q_;
};

// The single receiving end. Move-only; destroying it makes every later send fail.
class EventReceiver {
 public:
  enum class Status : uint8_t {
    Received,  // an event was taken
    Empty,     // nothing queued now, senders remain
    Closed,    // nothing queued and no sender remains; stays closed
  };

  EventReceiver() = default;  // a receiver of no channel: always Closed
  EventReceiver(EventReceiver&& other) noexcept = default;
  EventReceiver& operator=(EventReceiver&& other) noexcept;
  EventReceiver(const EventReceiver&) = delete;
  EventReceiver& operator=(const EventReceiver&) = delete;
  ~EventReceiver();

  // Takes the oldest queued event into out without blocking. Closed is reported only
  // once every remaining event has been taken.
  Status try_recv(EngineEvent& out);
  // Waits until no sender remains or d has passed, whichever comes first; takes nothing.
  void wait_closed_for(std::chrono::milliseconds d);

 private:
  friend struct EventChannel;
  explicit EventReceiver(std::shared_ptr<detail::EventQueue> q) : q_(std::move(q)) {}
  std::shared_ptr<detail::EventQueue> q_;
};

// A fresh unbounded channel with one sender and its receiver.
struct EventChannel {
  EventSender sender;
  EventReceiver receiver;
  static EventChannel make();
};

// The two shared flags the display writes and the engine side reads. A default-made
// value is a fresh pair (both false); copies share the same pair, which lives as long as
// any copy. Every operation is one sequentially consistent atomic access; no lock.
class EngineControls {
 public:
  EngineControls();

  void pause() const { flags_->paused.exchange(true); }
  void resume() const { flags_->paused.exchange(false); }
  // cancelled only ever goes from false to true.
  void cancel() const { flags_->cancelled.exchange(true); }
  bool is_paused() const { return flags_->paused.load(); }
  bool is_cancelled() const { return flags_->cancelled.load(); }

 private:
  struct Flags {
    std::atomic<bool> paused{false};
    std::atomic<bool> cancelled{false};
  };
  std::shared_ptr<Flags> flags_;
};

}  // namespace tavlo
