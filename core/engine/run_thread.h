// Starting a run (an engine run, a verification pass) on a thread of its own, with an event
// channel and controls of its own (events.h). Engine runs and verification passes start
// only this way, in the engine and in the app alike.
#pragma once

#include <string>
#include <thread>
#include <utility>

#include "core/base/thread_start.h"
#include "core/engine/events.h"

namespace tavlo {

// The display's side of a run: where its events arrive, and its controls.
struct EngineHandle {
  EventReceiver events;
  EngineControls controls;  // both flags false
};

// A run on its own thread, with that thread still to be joined or detached.
struct RunThread {
  EventReceiver events;
  EngineControls controls;  // both flags false at start
  std::thread thread;       // not joinable when no thread could be started
};

// Makes a new channel and controls and starts body(EventSender, EngineControls) on a new
// thread with them. The body holds the channel's only sender: the channel closes once the
// body has let go of it or returned. When no thread can be started the body never runs;
// refused(const ThreadStartError&, const EventSender&) is then called on the calling thread
// with the sender the body would have had, and the channel closes after it. Nothing the body
// throws is caught here.
template <class Body, class Refused>
RunThread start_run_thread(Body&& body, Refused&& refused) {
  EventChannel channel = EventChannel::make();
  EngineControls controls;
  auto started = spawn_guarded([body = std::forward<Body>(body), events = channel.sender, controls]() mutable {
    body(std::move(events), std::move(controls));
  });
  std::thread thread;
  if (started)
    thread = std::move(*started);
  else
    refused(started.error(), channel.sender);
  channel.sender.release();
  return RunThread{std::move(channel.receiver), std::move(controls), std::move(thread)};
}

// start_run_thread, with the thread left to end on its own.
template <class Body, class Refused>
EngineHandle start_detached_run(Body&& body, Refused&& refused) {
  RunThread run = start_run_thread(std::forward<Body>(body), std::forward<Refused>(refused));
  if (run.thread.joinable()) run.thread.detach();
  return EngineHandle{std::move(run.events), std::move(run.controls)};
}

// "Không tạo được luồng xử lý: {}" — a thread could not be started; any other exception on
// the way is an internal error.
std::string thread_start_text(const ThreadStartError& e);

}  // namespace tavlo
