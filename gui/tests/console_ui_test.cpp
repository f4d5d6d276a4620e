// The terminal face of run(): when a window ends by itself, what keys and Ctrl-C do, the
// record of the engine run, and the wait for the run's channel to close.
#include "gui/console/console_ui.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "gui/tests/scripted_keys.h"

namespace tavlo::console {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const MonotonicInstant T0 = MonotonicInstant{} + seconds(100);

// A terminal with a stepped clock: each wait between ticks advances the clock and then
// runs what the script holds for that wait.
struct Terminal {
  explicit Terminal(bool with_keys) {
    io.out = &out;
    io.tty = false;
    io.keys = with_keys ? &keys : nullptr;
    io.clock = [this] { return now; };
    io.sleep = [this](milliseconds d) {
      now += d;
      ++waits;
      if (auto it = script.find(waits); it != script.end()) it->second();
      ASSERT_LT(waits, 10000) << "the window never ended";
    };
  }
  ConsoleIo io;
  std::ostringstream out;
  ScriptedKeys keys;
  MonotonicInstant now = T0;
  int waits = 0;
  std::map<int, std::function<void()>> script;
};

struct Window {
  ProgressOutcome outcome;
  EngineControls controls;
};

// Opens an engine window (keep_open) on a fresh channel whose sending end the script drives.
Window open_window(ConsoleUi& ui, EventReceiver& receiver, bool keep_open = true) {
  Window w;
  w.outcome = ui.run_progress_window(ProgressModel("Corvane", 4096, T0), receiver, w.controls, keep_open);
  return w;
}

TEST(ConsoleUiTest, EngineWindowEndsWithItsRunAndNeverAsksForPlay) {
  struct Row {
    const char* name;
    std::vector<EngineEvent> events;
    bool keys;  // whether keys can be read; with them only Retry keeps a window open
    bool complete;
    size_t failed;
  };
  const Row rows[] = {
      {"finished", {event::Progress{4096, 4096}, event::Finished{}}, true, true, 0},
      {"failures without keys",
       {event::FileFailed{"a.pak", "HTTP 500"}, event::FileFailed{"b.pak", "hash mismatch"},
        event::FinishedWithFailures{2}},
       false,
       false,
       2},
      {"fatal", {event::Fatal{"Ổ đĩa đã đầy."}}, true, false, 0},
      {"cancelled elsewhere", {event::Cancelled{}}, true, false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Terminal term(row.keys);
    EventChannel ch = EventChannel::make();
    term.script[3] = [&] {
      for (const auto& e : row.events) ch.sender.send(e);
      ch.sender.release();
    };
    ConsoleUi ui(nullptr, term.io, milliseconds(1));
    Window w = open_window(ui, ch.receiver);
    EXPECT_EQ(w.outcome, ProgressOutcome{});
    ASSERT_TRUE(ui.last_engine_run());
    const EngineRunRecord& rec = *ui.last_engine_run();
    ASSERT_TRUE(rec.terminal);
    EXPECT_EQ(*rec.terminal, row.events.back());
    EXPECT_EQ(rec.complete(), row.complete);
    EXPECT_EQ(rec.failed.size(), row.failed);
    EXPECT_FALSE(w.controls.is_cancelled());
  }
}

TEST(ConsoleUiTest, FailuresWaitForRetryOrQuitWhenKeysCanBeRead) {
  struct Row {
    char key;
    bool retry;
  };
  for (const Row row : {Row{'r', true}, Row{'q', false}}) {
    SCOPED_TRACE(row.key);
    Terminal term(/*with_keys=*/true);
    EventChannel ch = EventChannel::make();
    term.script[2] = [&] {
      ch.sender.send(event::FileFailed{"a.pak", "HTTP 500"});
      ch.sender.send(event::FinishedWithFailures{1});
      ch.sender.release();
    };
    // Long after the run has ended, the window is still waiting for the key.
    term.script[50] = [&] { term.keys.pending.push_back(row.key); };
    ConsoleUi ui(nullptr, term.io, milliseconds(1));
    Window w = open_window(ui, ch.receiver);
    EXPECT_GE(term.waits, 50);
    EXPECT_EQ(w.outcome.retry_requested, row.retry);
    EXPECT_FALSE(w.outcome.play_requested);
    ASSERT_TRUE(ui.last_engine_run());
    ASSERT_EQ(ui.last_engine_run()->failed.size(), 1u);
    EXPECT_EQ(ui.last_engine_run()->failed[0], std::make_pair(std::string("a.pak"), std::string("HTTP 500")));
  }
}

// The engine side of a run: ends with Cancelled once the window has cancelled it, after a
// little work still in flight.
struct FakeRun {
  explicit FakeRun(EngineControls c) : controls(std::move(c)) {
    thread = std::thread([this] {
      while (!controls.is_cancelled()) std::this_thread::sleep_for(milliseconds(1));
      std::this_thread::sleep_for(milliseconds(30));
      sender.send(event::Progress{1024, 4096});
      sender.send(event::Cancelled{});
      sender.release();
    });
  }
  ~FakeRun() { thread.join(); }
  EngineControls controls;
  EventChannel channel = EventChannel::make();
  EventSender& sender = channel.sender;
  std::thread thread;
};

TEST(ConsoleUiTest, CtrlCClosesTheWindowAndWaitsForTheRunsLastWords) {
  for (bool before_window : {true, false}) {
    SCOPED_TRACE(before_window ? "before the window" : "during the window");
    volatile std::sig_atomic_t interrupts = before_window ? 1 : 0;
    Terminal term(/*with_keys=*/false);
    term.script[5] = [&] { interrupts = 1; };
    EngineControls controls;
    EventReceiver receiver;
    ProgressOutcome outcome;
    {
      // The receiver is handed to the window while the fake run may already be sending.
      FakeRun run(controls);
      receiver = std::move(run.channel.receiver);
      ConsoleUi ui(&interrupts, term.io, milliseconds(1));
      outcome = ui.run_progress_window(ProgressModel("Corvane", 4096, T0), receiver, controls, true);
      // The window returned only once the run's channel had closed.
      EngineEvent e;
      EXPECT_EQ(receiver.try_recv(e), EventReceiver::Status::Closed);
      ASSERT_TRUE(ui.last_engine_run());
      ASSERT_TRUE(ui.last_engine_run()->terminal);
      EXPECT_EQ(*ui.last_engine_run()->terminal, EngineEvent(event::Cancelled{}));
      EXPECT_TRUE(ui.interrupted());
    }
    EXPECT_TRUE(controls.is_cancelled());
    EXPECT_EQ(outcome, ProgressOutcome{});
    EXPECT_EQ(term.waits, before_window ? 0 : 5) << "no display before the window when already interrupted";
  }
}

TEST(ConsoleUiTest, VerificationWindowLeavesTheEngineRecordAlone) {
  Terminal term(/*with_keys=*/false);
  EventChannel ch = EventChannel::make();
  term.script[1] = [&] {
    ch.sender.send(event::Progress{4096, 4096});
    ch.sender.release();
  };
  ConsoleUi ui(nullptr, term.io, milliseconds(1));
  ProgressModel model("Corvane", 4096, T0);
  model.phase = Phase::Verifying;
  EngineControls controls;
  ProgressOutcome outcome = ui.run_progress_window(std::move(model), ch.receiver, controls, false);
  EXPECT_EQ(outcome, ProgressOutcome{});
  EXPECT_FALSE(ui.last_engine_run());
  EXPECT_FALSE(controls.is_cancelled());
}

}  // namespace
}  // namespace tavlo::console
