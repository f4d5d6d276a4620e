/*
 * Carries engine events from many producer threads to one receiver through a shared, mutex-guarded
 * deque. Sender handles keep a count in the queue as they are copied and released, and the
 * receiver's destructor clears a flag that makes later sends fail. The channel reads as closed
 * once the count is zero and the deque is empty, so a terminal event sent just before the last
 * release is still delivered.
 */
#include "core/engine/events.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace tavlo {

bool is_terminal(const EngineEvent& e) {
  return std::holds_alternative<event::Finished>(e) || std::holds_alternative<event::FinishedWithFailures>(e) ||
         std::holds_alternative<event::Cancelled>(e) || std::holds_alternative<event::Fatal>(e);
}

namespace detail {

// One lock guards the queue and both counts; it is held only for a push or a pop.
struct EventQueue {
  std::mutex lock;
  std::condition_variable closed;  // notified when the last sender goes
  std::deque<EngineEvent> events;
  size_t senders = 0;
  bool receiver_alive = true;
};

}  // namespace detail

namespace {

void add_sender(detail::EventQueue* q) {
  if (!q) return;
  std::lock_guard<std::mutex> guard(q->lock);
  ++q->senders;
}

}  // namespace

EventSender::EventSender(std::shared_ptr<detail::EventQueue> q) : q_(std::move(q)) { add_sender(q_.get()); }

EventSender::EventSender(const EventSender& other) : q_(other.q_) { add_sender(q_.get()); }

EventSender& EventSender::operator=(const EventSender& other) {
  if (this != &other) {
    // Without the self-check, assigning a sole handle to itself would drop the count from 1 to 0
    // here and lose the queue.
    release();
    q_ = other.q_;
    add_sender(q_.get());
  }
  return *this;
}

// The count stays as it is: the moved-from pointer is null, so that handle's later release() does
// nothing.
EventSender::EventSender(EventSender&& other) noexcept : q_(std::move(other.q_)) {}

EventSender& EventSender::operator=(EventSender&& other) noexcept {
  if (this != &other) {
    release();
    q_ = std::move(other.q_);
  }
  return *this;
}

EventSender::~EventSender() { release(); }

void EventSender::release() {
  if (!q_) return;
  {
    std::lock_guard<std::mutex> guard(q_->lock);
    if (--q_->senders == 0) q_->closed.notify_all();
  }
  // Runs after the guard's scope because this may be the last reference, and the mutex must not be
  // destroyed while locked.
  q_.reset();
}

bool EventSender::send(EngineEvent e) const {
  if (!q_) return false;
  std::lock_guard<std::mutex> guard(q_->lock);
  if (!q_->receiver_alive) return false;
  q_->events.push_back(std::move(e));
  return true;
}

EventReceiver& EventReceiver::operator=(EventReceiver&& other) noexcept {
  if (this != &other) {
    // The temporary's destructor shuts down the old queue as a destroyed receiver would, before
    // the new one is adopted.
    EventReceiver dropped(std::move(*this));
    q_ = std::move(other.q_);
  }
  return *this;
}

EventReceiver::~EventReceiver() {
  if (!q_) return;
  std::deque<EngineEvent> left;
  {
    std::lock_guard<std::mutex> guard(q_->lock);
    q_->receiver_alive = false;
    left.swap(q_->events);
  }
  // Queued events (and their texts) are freed outside the lock.
}

EventReceiver::Status EventReceiver::try_recv(EngineEvent& out) {
  if (!q_) return Status::Closed;
  std::lock_guard<std::mutex> guard(q_->lock);
  if (!q_->events.empty()) {
    out = std::move(q_->events.front());
    q_->events.pop_front();
    return Status::Received;
  }
  return q_->senders == 0 ? Status::Closed : Status::Empty;
}

void EventReceiver::wait_closed_for(std::chrono::milliseconds d) {
  if (!q_) return;
  std::unique_lock<std::mutex> guard(q_->lock);
  // The predicate absorbs spurious wakeups and returns at once if the count is already zero.
  q_->closed.wait_for(guard, d, [&] { return q_->senders == 0; });
}

EventChannel EventChannel::make() {
  auto q = std::make_shared<detail::EventQueue>();
  return EventChannel{EventSender(q), EventReceiver(q)};
}

EngineControls::EngineControls() : flags_(std::make_shared<Flags>()) {}

}  // namespace tavlo
