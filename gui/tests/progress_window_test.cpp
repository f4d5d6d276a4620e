/*
 * Drives the progress window and its rate log without a real screen or engine. Tests queue engine
 * events on a channel, step a hand-held clock and tick the window, which drains the queue, updates
 * its model, redraws through a recording surface and adds a row to the log if it has one. Checks
 * then compare the recorded calls, the outcome flags, the controls shared with the engine side and
 * the lines of the log file. An event has no effect until the next tick, so sends come before the
 * tick that should show them, while button presses and close requests act at once.
 */
#include "gui/progress_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <vector>

#include "tests/support/temp_dir.h"

namespace tavlo {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::TempDir;

// Starting well above zero leaves room for an instant before the start, such as T0 - 4 ms in the
// rounding test.
const MonotonicInstant T0 = MonotonicInstant{} + seconds(5000);

// Records what the window asks to draw.
struct FakeSurface : ProgressSurface {
  void set_text(CellId cell, const std::string& text) override {
    texts[cell] = text;
    writes.push_back(cell);
  }
  void set_retry_enabled(bool enabled) override { retry.push_back(enabled); }
  void set_bar_position(int32_t position) override { bars.push_back(position); }
  void set_taskbar(TaskbarMark mark, uint32_t position) override { taskbar.emplace_back(mark, position); }
  void attention() override { ++attentions; }
  void refreshed() override { ++refreshes; }
  void destroy() override { ++destroyed; }

  // Keeps texts, taskbar, attentions and destroyed. Texts must still show the whole picture after
  // a partial redraw, and the other three are checked over the window's whole life.
  void forget_calls() {
    writes.clear();
    retry.clear();
    bars.clear();
    refreshes = 0;
  }
  // Leaves refreshes out on purpose: a refresh that finds nothing changed is still counted, yet
  // the surface is untouched. The refresh policy test relies on that difference. Taskbar calls are
  // not looked at either.
  bool untouched() const { return writes.empty() && retry.empty() && bars.empty(); }

  std::map<CellId, std::string> texts;
  // Keeps the order and any repeats, which the map of texts loses because a second write to a cell
  // replaces the first.
  std::vector<CellId> writes;
  std::vector<bool> retry;
  std::vector<int32_t> bars;
  std::vector<std::pair<TaskbarMark, uint32_t>> taskbar;
  int attentions = 0;
  int refreshes = 0;
  int destroyed = 0;
};

// A window over a scripted channel with a hand-stepped clock.
struct Harness {
  // The clock lambda captures this, so a harness must stay where it was built; a moved or copied
  // one would leave the window reading the old object's time.
  explicit Harness(bool keep_open, Phase phase = Phase::Downloading, std::optional<RateLog> log = std::nullopt)
      : channel(EventChannel::make()),
        window(make_model(phase), std::move(channel.receiver), controls, keep_open, std::move(log), surface,
               [this] { return now; }) {}

  static ProgressModel make_model(Phase phase) {
    ProgressModel m("Corvane", 4096, T0);
    m.phase = phase;
    m.install_dir_text = "/games/corvane";
    return m;
  }
  // ASSERT_TRUE returns from this helper alone. After a failed send the test is marked failed but
  // its body goes on.
  void send(EngineEvent e) { ASSERT_TRUE(channel.sender.send(std::move(e))); }
  // Time moves first, so the tick sees the new instant: from T0, a step of 100 ms is drawn and
  // logged as 100, not 0.
  void tick_after(milliseconds d) {
    now += d;
    window.tick();
  }

  // Members are built in this order, and the window's constructor uses the ones above it: it takes
  // the receiver out of the channel and keeps the clock that reads now. Moving window up would
  // hand it members not yet built. It is also destroyed first, while the surface still exists.
  MonotonicInstant now = T0;
  EngineControls controls;
  FakeSurface surface;
  EventChannel channel;
  ProgressWindow window;
};

TEST(ProgressWindow, FirstRefreshWritesEveryNonEmptyCellInOrder) {
  Harness h(true);
  h.window.refresh();
  const std::vector<CellId> expected = {CellId::Title,    CellId::Status,      CellId::Downloaded,
                                        CellId::Percent,  CellId::Total,       CellId::Speed,
                                        CellId::TimeLeft, CellId::ActionLabel, CellId::InstallLine};
  EXPECT_EQ(h.surface.writes, expected);
  EXPECT_EQ(h.surface.texts[CellId::InstallLine], "Cài đặt tại: /games/corvane");
  EXPECT_EQ(h.surface.retry, std::vector<bool>{false});  // the fresh button starts enabled
  EXPECT_EQ(h.surface.bars, std::vector<int32_t>{0});    // the cache starts at -1
  EXPECT_EQ(h.surface.refreshes, 1);

  // A second refresh with nothing new touches nothing.
  h.surface.forget_calls();
  h.window.refresh();
  EXPECT_TRUE(h.surface.untouched());
}

// A fresh cell counts as already empty, so an empty text equals the cached one and causes no call.
TEST(ProgressWindow, EmptyTextIsNotWrittenToAFreshCell) {
  ProgressModel m("Corvane", 1, T0);  // no install folder: its line stays empty
  FakeSurface surface;
  ProgressWindow w(std::move(m), EventReceiver(), EngineControls(), true, std::nullopt, surface, [] { return T0; });
  w.refresh();
  // The nine cells of a full first refresh, less the install line.
  EXPECT_EQ(surface.writes.size(), 8u);
  // Uses count() because operator[] would insert the missing cell and hide the difference between
  // never written and written empty.
  EXPECT_EQ(surface.texts.count(CellId::InstallLine), 0u);
}

TEST(ProgressWindow, OnlyChangedCellsAreRewritten) {
  Harness h(true);
  h.window.refresh();
  h.surface.forget_calls();
  h.send(event::FileStarted{"data/a.pak"});
  h.tick_after(milliseconds(100));
  // A new file name alters the status line alone. No bytes have arrived, so the numbers keep their
  // text.
  EXPECT_EQ(h.surface.writes, std::vector<CellId>{CellId::Status});
  EXPECT_EQ(h.surface.texts[CellId::Status], "Đang tải nội dung tập tin [data/a.pak]");

  h.surface.forget_calls();
  h.send(event::Progress{2048, 4096});
  h.tick_after(milliseconds(100));
  // Total is still 4096 and is not rewritten. Speed and time left also keep their text after this
  // first Progress.
  EXPECT_EQ(h.surface.writes, (std::vector<CellId>{CellId::Downloaded, CellId::Percent}));
  // The bar counts in thousandths: 2048 of 4096 gives 500.
  EXPECT_EQ(h.surface.bars, std::vector<int32_t>{500});
  // The button was already disabled by the first refresh, so the same state is not sent again.
  EXPECT_TRUE(h.surface.retry.empty());

  h.surface.forget_calls();
  h.send(event::FileFailed{"data/b.pak", "HTTP 500"});
  h.tick_after(milliseconds(100));
  // One failed file is enough to enable Retry, even though the run has not reported its end.
  EXPECT_EQ(h.surface.retry, std::vector<bool>{true});
}

TEST(ProgressWindow, RefreshPolicyByPhase) {
  // Downloading refreshes every tick (speed and time left move); other phases only when
  // an event arrived.
  const struct {
    Phase phase;
    int idle_refreshes;
  } cases[] = {
      {Phase::Downloading, 3},
      {Phase::Verifying, 0},
  };
  for (const auto& c : cases) {
    Harness h(true, c.phase);
    // Fills the cell cache, so that a write seen in the idle ticks below would be a real redraw
    // and not the first one.
    h.window.refresh();
    h.surface.forget_calls();
    for (int i = 0; i < 3; ++i) h.tick_after(milliseconds(100));
    EXPECT_EQ(h.surface.refreshes, c.idle_refreshes);
    EXPECT_TRUE(h.surface.untouched());  // idle ticks cost no drawing
    h.send(event::FileStarted{"x"});
    h.tick_after(milliseconds(100));
    // The count was not cleared after the idle ticks, so the tick with an event must bring it to 4
    // when downloading and to 1 when verifying.
    EXPECT_EQ(h.surface.refreshes, c.idle_refreshes + 1);
  }

  // End phases behave like Verifying.
  Harness h(true);
  h.send(event::Cancelled{});
  h.tick_after(milliseconds(100));
  // The tick that delivered Cancelled refreshes too; dropping it leaves just the idle tick to be
  // counted.
  h.surface.forget_calls();
  h.tick_after(milliseconds(100));
  EXPECT_EQ(h.surface.refreshes, 0);
}

TEST(ProgressWindow, KeepOpenFalseClosesOnFirstTickThatFindsChannelClosed) {
  Harness h(false, Phase::Verifying);
  h.window.refresh();
  h.send(event::Progress{0, 4096});
  h.send(event::FileStarted{"a"});
  h.tick_after(milliseconds(100));
  EXPECT_FALSE(h.window.ended());  // a sender remains: not closed
  EXPECT_FALSE(h.window.channel_closed());

  // The pass sends its last events and drops its handle between two ticks.
  h.send(event::Progress{4096, 4096});
  h.send(event::FileStarted{"b"});
  // Released after the sends, so one tick finds both the queued events and the closed channel. It
  // must drain the queue before acting on the close, or the last file and byte count would be
  // lost.
  h.channel.sender.release();
  h.tick_after(milliseconds(100));
  EXPECT_TRUE(h.window.channel_closed());
  EXPECT_TRUE(h.window.ended());
  EXPECT_EQ(h.surface.destroyed, 1);
  // What remained was applied and shown before closing.
  EXPECT_EQ(h.window.model().done_bytes, 4096u);
  EXPECT_EQ(h.surface.texts[CellId::Status], "Đang kiểm tra tập tin [b]");
  EXPECT_EQ(h.window.outcome(), ProgressOutcome{});
  // Ending through a closed channel leaves the controls alone, unlike the close and Retry paths,
  // which cancel.
  EXPECT_FALSE(h.controls.is_cancelled());

  // Later ticks do nothing at all.
  h.surface.forget_calls();
  h.tick_after(milliseconds(100));
  EXPECT_EQ(h.surface.refreshes, 0);
  EXPECT_EQ(h.surface.destroyed, 1);
}

TEST(ProgressWindow, KeepOpenTrueStaysAfterTheTerminalEvent) {
  Harness h(true);
  h.send(event::Finished{});
  h.channel.sender.release();
  // Several ticks, to show that the closed channel does not end the window later either. After a
  // terminal event, keep_open leaves the result on screen until the user acts.
  for (int i = 0; i < 5; ++i) h.tick_after(milliseconds(100));
  EXPECT_TRUE(h.window.channel_closed());
  EXPECT_FALSE(h.window.ended());
  EXPECT_EQ(h.surface.destroyed, 0);
  EXPECT_EQ(h.surface.texts[CellId::ActionLabel], "Chơi ngay");
}

// Each row ends the window by a different path and lists the flags it must leave. Retry, close and
// stop_then_close also cancel the controls; the play button and a closed channel do not.
TEST(ProgressWindow, WaysOut) {
  const struct {
    const char* name;
    std::function<void(Harness&)> act;
    bool keep_open;
    bool play, retry, cancelled;
  } cases[] = {
      {"action button in Done",
       [](Harness& h) {
         h.send(event::Finished{});
         // Finished has to be applied first. Before Done the same button toggles pause and would
         // not end the window.
         h.tick_after(milliseconds(100));
         h.window.press_action();
       },
       true, true, false, false},
      {"Retry button", [](Harness& h) { h.window.press_retry(); }, true, false, true, true},
      {"close", [](Harness& h) { h.window.close(); }, true, false, false, true},
      {"channel closed with keep_open false",
       [](Harness& h) {
         h.channel.sender.release();
         h.tick_after(milliseconds(100));
       },
       false, false, false, false},
      // A run that could not start closes its channel without a terminal event.
      {"channel closed with no terminal event",
       [](Harness& h) {
         h.channel.sender.release();
         h.tick_after(milliseconds(100));
       },
       true, false, false, false},
      {"stop_then_close once the run has ended",
       [](Harness& h) {
         h.send(event::Finished{});
         h.channel.sender.release();
         h.tick_after(milliseconds(100));
         // With the channel already closed there is nothing to wait for, so the window ends inside
         // this call although the bound is 10 s.
         h.window.stop_then_close(seconds(10));
       },
       true, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.keep_open);
    h.window.refresh();
    c.act(h);
    EXPECT_TRUE(h.window.ended());
    EXPECT_EQ(h.surface.destroyed, 1);
    EXPECT_EQ(h.window.outcome().play_requested, c.play);
    EXPECT_EQ(h.window.outcome().retry_requested, c.retry);
    EXPECT_EQ(h.controls.is_cancelled(), c.cancelled);
    // Nothing after the end changes the answer.
    h.window.press_retry();
    h.window.press_action();
    h.window.close();
    // Still one destroy after three more requests, so a window that has ended ignores its buttons
    // and close.
    EXPECT_EQ(h.surface.destroyed, 1);
    EXPECT_EQ(h.window.outcome().retry_requested, c.retry);
  }

  // The window could not be made: both flags false, and the engine side is cancelled.
  Harness h(true);
  h.window.creation_failed();
  EXPECT_EQ(h.window.outcome(), ProgressOutcome{});
  EXPECT_TRUE(h.controls.is_cancelled());
  // There was no window to take down, so destroy must not be called.
  EXPECT_EQ(h.surface.destroyed, 0);
}

// Closing while the run still writes: the window stays, says so, and ends when the run's
// channel closes (its last save done) or at the bound, whichever comes first.
TEST(ProgressWindow, StopThenCloseWaitsForTheRunOrTheBound) {
  const struct {
    const char* name;
    bool run_ends;             // the run answers the cancel at 300 ms
    // The first row is 300 ms because the events are sent at 200 ms and the next tick, 100 ms
    // later, is the one that reads them.
    milliseconds ended_after;  // from the close request
  } cases[] = {
      {"run ends first", true, milliseconds(300)},
      {"run never ends", false, milliseconds(10000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(true);
    h.send(event::FileStarted{"data/a.pak"});
    h.send(event::Progress{1024, 4096});
    h.tick_after(milliseconds(100));
    // The bound runs from this first request, not from the start of the run.
    const MonotonicInstant asked = h.now;
    h.window.stop_then_close(seconds(10));
    EXPECT_TRUE(h.controls.is_cancelled());
    EXPECT_FALSE(h.window.ended());
    // No tick lies between the request and this check: stop_then_close redraws by itself, so the
    // user sees the answer at once.
    EXPECT_EQ(h.surface.texts[CellId::Status], "Đang dừng...");
    EXPECT_EQ(h.surface.taskbar.back().first, TaskbarMark::Paused);
    // The buttons are dead meanwhile, and a later close cannot push the end out.
    h.window.press_retry();
    h.window.press_action();
    // If this longer bound replaced the first, the second row would end at 60 s and trip the guard
    // in the loop below.
    h.window.stop_then_close(seconds(60));
    // A live action button would have paused the run, which might then never reach its end.
    EXPECT_FALSE(h.controls.is_paused());
    while (!h.window.ended()) {
      // Keeps a window that never ends from looping forever. 11 s lies just beyond the 10 s bound,
      // so both rows finish below it.
      ASSERT_LT(h.now - asked, seconds(11));
      // Exact equality is sound here because the clock moves in whole steps of 100 ms, so it is
      // met once.
      if (c.run_ends && h.now - asked == milliseconds(200)) {
        h.send(event::Progress{2048, 4096});  // the slice under way lands
        h.send(event::Cancelled{});
        h.channel.sender.release();
      }
      h.tick_after(milliseconds(100));
    }
    EXPECT_EQ(h.now - asked, c.ended_after);
    EXPECT_EQ(h.surface.destroyed, 1);
    EXPECT_EQ(h.window.outcome(), ProgressOutcome{});
    EXPECT_EQ(h.surface.attentions, 0);  // the user stopped it: nothing to call attention to
    if (c.run_ends) {
      // Events that arrive after the cancel are still applied: the count goes from 1024 to 2048
      // before the window ends.
      EXPECT_EQ(h.window.model().done_bytes, 2048u);
      EXPECT_EQ(h.surface.texts[CellId::Status], "Đã dừng.");
    }
  }
}

// The taskbar button copies the bar with the run's state; an engine run that ends while
// the window waits calls for attention once.
TEST(ProgressWindow, TaskbarFollowsTheRun) {
  using Mark = TaskbarMark;
  const struct {
    const char* name;
    bool keep_open;
    std::vector<EngineEvent> ending;
    Mark last;
    int attentions;
  } cases[] = {
      {"done", true, {event::Progress{4096, 4096}, event::Finished{}}, Mark::None, 1},
      {"failed files", true, {event::FileFailed{"a", "e"}, event::FinishedWithFailures{1}}, Mark::Error, 1},
      {"fatal", true, {event::Fatal{"disk full"}}, Mark::Error, 1},
      {"cancelled", true, {event::Cancelled{}}, Mark::Paused, 0},
      {"verification pass", false, {event::Progress{4096, 4096}, event::Finished{}}, Mark::None, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The keep_open false row stands for a verification pass. It finishes like the first row but
    // must not call for attention.
    Harness h(c.keep_open, c.keep_open ? Phase::Downloading : Phase::Verifying);
    h.window.refresh();
    h.send(event::Progress{1024, 4096});
    h.tick_after(milliseconds(100));
    h.window.press_action();  // pause
    h.window.press_action();  // resume
    for (const auto& e : c.ending) h.send(e);
    h.tick_after(milliseconds(100));
    // The second tick has no events; it would raise the count to 2 if attention were called on
    // each tick after the end.
    h.tick_after(milliseconds(100));
    // 1024 of 4096 is 250 thousandths. Pause and resume repeat that position with a new mark, so a
    // change of mark alone is enough for a call.
    const std::vector<std::pair<Mark, uint32_t>> start = {
        {Mark::Normal, 0}, {Mark::Normal, 250}, {Mark::Paused, 250}, {Mark::Normal, 250}};
    // Demands at least one call beyond the common start, so that back() below belongs to the
    // ending and not to the resume.
    ASSERT_GT(h.surface.taskbar.size(), start.size());
    // Compares just the first four calls, as the later ones differ from row to row.
    EXPECT_TRUE(std::equal(start.begin(), start.end(), h.surface.taskbar.begin()));
    EXPECT_EQ(h.surface.taskbar.back().first, c.last);
    EXPECT_EQ(h.surface.attentions, c.attentions);
  }
}

// The failed, stopped and aborted rows have already had their terminal event, yet the button still
// pauses and resumes there. The model, the shared controls and the label must change together.
TEST(ProgressWindow, ActionTogglesPauseInEveryPhaseButDone) {
  const std::vector<std::pair<const char*, std::vector<EngineEvent>>> cases = {
      {"downloading", {}},
      {"failed", {event::FileFailed{"a", "e"}, event::FinishedWithFailures{1}}},
      {"stopped", {event::Cancelled{}}},
      {"aborted", {event::Fatal{"disk full"}}},
  };
  for (const auto& [name, events] : cases) {
    SCOPED_TRACE(name);
    Harness h(true);
    for (const auto& e : events) h.send(e);
    h.tick_after(milliseconds(100));
    h.surface.forget_calls();

    h.window.press_action();
    EXPECT_TRUE(h.controls.is_paused());
    EXPECT_TRUE(h.window.model().paused);
    EXPECT_EQ(h.surface.texts[CellId::ActionLabel], "Tiếp tục");  // refreshed at once
    EXPECT_EQ(h.surface.refreshes, 1);

    h.window.press_action();
    EXPECT_FALSE(h.controls.is_paused());
    EXPECT_EQ(h.surface.texts[CellId::ActionLabel], "Tạm dừng");
    EXPECT_FALSE(h.window.ended());
  }

  // The same holds for a verifying window that is not kept open.
  Harness verify(false, Phase::Verifying);
  verify.window.press_action();
  EXPECT_TRUE(verify.controls.is_paused());
}

// Paused time must not enter the rate. The Progress sent during the pause adds no sample, so the
// one taken before it stays alone and the cells read as no speed and no estimate.
TEST(ProgressWindow, PausedWindowTakesNoSamples) {
  Harness h(true);
  h.send(event::Progress{0, 4096});
  h.tick_after(milliseconds(100));
  h.window.press_action();
  h.send(event::Progress{1024, 4096});
  h.tick_after(milliseconds(100));
  h.tick_after(milliseconds(100));
  EXPECT_EQ(h.window.model().samples.size(), 1u);
  EXPECT_EQ(h.surface.texts[CellId::TimeLeft], "--");
  EXPECT_EQ(h.surface.texts[CellId::Speed], "0 B/s");
}

// ---- rate log ----

std::optional<RateLog> open_log(const std::string& path, MonotonicInstant now) {
  // A check with EXPECT, since ASSERT cannot be used in a function that returns a value. On
  // failure the caller receives an empty optional, which tests using the log directly must check
  // before dereferencing it.
  auto log = RateLog::open(path, now);
  EXPECT_TRUE(log.has_value()) << path;
  return log;
}

// getline drops the newline and yields no empty last line for a text that ends in one, so "a\nb\n"
// gives two lines. A stray carriage return would remain and make a comparison fail.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Comment lines are written as events are applied and the row closes the tick, so a row already
// counts the events above it.
TEST(RateLog, EventLinesAndRowsPerTick) {
  TempDir dir;
  const std::string path = dir.file("rates.csv");
  Harness h(true, Phase::Downloading, open_log(path, T0));

  h.send(event::Progress{0, 4096});
  h.send(event::FileStarted{"a"});
  h.tick_after(milliseconds(100));  // workers column still empty
  // The second number is the one logged: 6 fills the workers column and stays there in later rows
  // until another Workers event.
  h.send(event::Workers{2, 6});
  h.send(event::FileStarted{"b"});
  h.send(event::Progress{1024, 4096});
  h.tick_after(milliseconds(1000));
  h.send(event::FileFailed{"b", "HTTP 503"});
  h.send(event::Progress{2048, 4096});
  h.send(event::FinishedWithFailures{1});
  h.tick_after(milliseconds(250));

  // At 1100 ms, 1024 bytes have come in over the 1000 ms since the first sample, giving 1024 bytes
  // per second. The files column counts FileStarted events, so it is 2 after a and b.
  const std::vector<std::string> expected = {
      "ms,done_bytes,files_seen,bytes_per_sec,workers",
      "100,0,1,0,",
      "1100,1024,2,1024,6",
      "# 1350 FAIL b: HTTP 503",
      "# 1350 FAILED 1 file",
      "1350,2048,2,1024,6",  // no sample in Failed: the rate of the earlier samples
  };
  EXPECT_EQ(lines_of(dir.read("rates.csv")), expected);
}

TEST(RateLog, TerminalEventLines) {
  const struct {
    EngineEvent event;
    const char* line;  // empty: nothing but the row
  } cases[] = {
      {event::Finished{}, "# 40 DONE"},
      {event::FinishedWithFailures{3}, "# 40 FAILED 3 file"},
      {event::Fatal{"Ổ đĩa đầy"}, "# 40 ABORT Ổ đĩa đầy"},
      {event::Cancelled{}, ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Harness h(true, Phase::Downloading, open_log(dir.file("r.csv"), T0));
    h.send(c.event);
    h.tick_after(milliseconds(40));
    auto lines = lines_of(dir.read("r.csv"));
    std::vector<std::string> expected = {RATE_LOG_HEADER};
    // RATE_LOG_HEADER ends in a newline, which lines_of strips from what it reads; dropping it
    // here makes the two comparable.
    expected[0].pop_back();
    if (*c.line) expected.push_back(c.line);
    // The row is written after a terminal event too, and for Cancelled it is the only trace of the
    // tick.
    expected.push_back("40,0,0,0,");
    EXPECT_EQ(lines, expected);
  }
}

TEST(RateLog, EachSwitchOfContentBaseIsNotedAndTheWindowStaysAsItWas) {
  TempDir dir;
  Harness h(true, Phase::Downloading, open_log(dir.file("r.csv"), T0));
  // The line break in the reason becomes a space, so the entry cannot split into a line that looks
  // like a row.
  h.send(event::SourceSwitched{"https://a/t/static", "https://b/t/static", "HTTP 503 for u:\nbusy"});
  // Without a reason the line ends at the new base, with no trailing colon.
  h.send(event::SourceSwitched{"https://b/t/static", "https://a/t/static", ""});
  h.send(event::SourceSetAside{"https://u:p@c/t/static", "hash mismatch (slice Some(2))\nagain"});
  h.tick_after(milliseconds(40));
  std::vector<std::string> expected = {RATE_LOG_HEADER};
  expected[0].pop_back();
  expected.push_back("# 40 SWITCH https://a/t/static -> https://b/t/static: HTTP 503 for u: busy");
  expected.push_back("# 40 SWITCH https://b/t/static -> https://a/t/static");
  expected.push_back("# 40 SET ASIDE https://***@c/t/static: hash mismatch (slice Some(2)) again");
  expected.push_back("40,0,0,0,");
  EXPECT_EQ(lines_of(dir.read("r.csv")), expected);
  // A switch is logged but is no failure: neither the phase nor the list of failed files may
  // change.
  EXPECT_EQ(h.window.model().phase, Phase::Downloading);
  EXPECT_TRUE(h.window.model().failed_paths.empty());
}

TEST(RateLog, EachConnectionIsNotedWithItsProtocol) {
  TempDir dir;
  Harness h(true, Phase::Downloading, open_log(dir.file("r.csv"), T0));
  h.send(event::Connected{"https://cdn.example:443", "HTTP/2"});
  h.send(event::Connected{"http://127.0.0.1:8080", "HTTP/1.1"});
  h.tick_after(milliseconds(40));
  std::vector<std::string> expected = {RATE_LOG_HEADER};
  expected[0].pop_back();
  expected.push_back("# 40 CONNECT https://cdn.example:443 HTTP/2");
  expected.push_back("# 40 CONNECT http://127.0.0.1:8080 HTTP/1.1");
  expected.push_back("40,0,0,0,");
  EXPECT_EQ(lines_of(dir.read("r.csv")), expected);
  EXPECT_EQ(h.window.model().phase, Phase::Downloading);
}

// Masking covers the base fields and also addresses inside free text, because error messages
// repeat the address they failed on.
TEST(RateLog, CredentialsInABaseNeverReachTheLog) {
  TempDir dir;
  Harness h(true, Phase::Downloading, open_log(dir.file("r.csv"), T0));
  // Both forms are masked whole, user with password and a lone key, while the host's port 8080 is
  // kept.
  h.send(event::SourceSwitched{"https://player:s3cret@a/t/static", "http://key@b:8080/t/static",
                               "HTTP 503 for https://player:s3cret@a/t/static/x.bin: busy"});
  h.send(event::FileFailed{"x.bin", "transport error for http://key@b:8080/t/static/x.bin: refused"});
  // Only the part before the host is masked. The @ in the query, a=b@c, comes later and must
  // survive.
  h.send(event::Fatal{"HTTP 404 for https://u:p@c/m.gz?a=b@c: <no body>"});
  h.tick_after(milliseconds(40));
  std::vector<std::string> expected = {RATE_LOG_HEADER};
  expected[0].pop_back();
  expected.push_back(
      "# 40 SWITCH https://***@a/t/static -> http://***@b:8080/t/static: HTTP 503 for https://***@a/t/static/x.bin: "
      "busy");
  expected.push_back("# 40 FAIL x.bin: transport error for http://***@b:8080/t/static/x.bin: refused");
  expected.push_back("# 40 ABORT HTTP 404 for https://***@c/m.gz?a=b@c: <no body>");
  expected.push_back("40,0,0,0,");
  EXPECT_EQ(lines_of(dir.read("r.csv")), expected);
}

TEST(RateLog, TwentyFirstFailureWritesNoLineButCountsInStatus) {
  TempDir dir;
  Harness h(true, Phase::Downloading, open_log(dir.file("r.csv"), T0));
  // Numbered texts show which failures were written and which error the status line quotes.
  for (int i = 1; i <= 21; ++i) h.send(event::FileFailed{"f" + std::to_string(i), "e" + std::to_string(i)});
  h.send(event::FinishedWithFailures{21});
  h.tick_after(milliseconds(100));

  int fail_lines = 0;
  for (const auto& line : lines_of(dir.read("r.csv"))) {
    // The spaces around FAIL keep the closing "FAILED 21 file" line out of the count.
    if (line.find(" FAIL ") != std::string::npos) ++fail_lines;
    EXPECT_EQ(line.find("FAIL f21"), std::string::npos);
  }
  EXPECT_EQ(fail_lines, 20);
  // The counter goes on past the limit of 20 written lines, so it still gives the true number of
  // failures.
  EXPECT_EQ(h.window.rate_log()->fail_lines(), 21u);
  // The status quotes the first error, e1, with the full count of 21.
  EXPECT_EQ(h.surface.texts[CellId::Status], "Còn 21 tập tin lỗi (e1). Nhấn [Thử lại].");
}

TEST(RateLog, SecondWindowAppendsItsOwnHeader) {
  TempDir dir;
  const std::string path = dir.write("r.csv", "kept from before\n");
  {
    // The inner scope destroys the window and its log before the second one opens the same path.
    Harness first(false, Phase::Verifying, open_log(path, T0));
    first.send(event::FileStarted{"a"});
    first.channel.sender.release();
    // This tick both ends the window and writes the row at 10 ms, so a closing window still logs
    // its last state.
    first.tick_after(milliseconds(10));
    EXPECT_TRUE(first.window.ended());
  }
  {
    Harness second(true, Phase::Downloading, open_log(path, T0));
    second.send(event::Workers{1, 3});
    second.tick_after(milliseconds(20));
  }
  const std::vector<std::string> expected = {
      "kept from before", "ms,done_bytes,files_seen,bytes_per_sec,workers",
      "10,0,1,0,",        "ms,done_bytes,files_seen,bytes_per_sec,workers",
      "20,0,0,0,3",  // counters start over with each window
  };
  EXPECT_EQ(lines_of(dir.read("r.csv")), expected);
}

// Both logs are open together and write in turn. Each write must land at the file's current end; a
// log keeping its own offset would put its row over the other's.
TEST(RateLog, TwoLogsOnOneFileNeverOverwriteEachOther) {
  TempDir dir;
  const std::string path = dir.write("r.csv", "kept from before\n");
  auto first = open_log(path, T0);
  auto second = open_log(path, T0);
  ASSERT_TRUE(first && second);
  // The log is used without a window, so no FileStarted or Workers event has reached it: the files
  // column is 0 and workers is empty.
  first->write_row(T0 + milliseconds(1), 1, 0);
  second->write_row(T0 + milliseconds(2), 2, 0);
  first->log_event(event::Fatal{"gone"}, T0 + milliseconds(3));
  const std::vector<std::string> expected = {
      "kept from before",
      "ms,done_bytes,files_seen,bytes_per_sec,workers",
      "ms,done_bytes,files_seen,bytes_per_sec,workers",
      "1,1,0,0,",
      "2,2,0,0,",
      "# 3 ABORT gone",
  };
  EXPECT_EQ(lines_of(dir.read("r.csv")), expected);
}

TEST(RateLog, TextsInCommentLinesStayOnOneLine) {
  TempDir dir;
  Harness h(true, Phase::Downloading, open_log(dir.file("r.csv"), T0));
  // The pair \r\n turns into one space, not two, and the final newline leaves a trailing space in
  // the expected line.
  h.send(event::FileFailed{"b", "HTTP 502 for u: Bad\r\nGateway\n"});
  h.send(event::Fatal{"x\ry"});
  h.tick_after(milliseconds(40));
  const std::vector<std::string> expected = {
      "ms,done_bytes,files_seen,bytes_per_sec,workers",
      "# 40 FAIL b: HTTP 502 for u: Bad Gateway ",
      "# 40 ABORT x y",
      "40,0,0,0,",
  };
  EXPECT_EQ(lines_of(dir.read("r.csv")), expected);
  // The status line gets the same treatment as the log, so a lone \r does not reach the screen.
  EXPECT_EQ(h.surface.texts[CellId::Status], "x y");
}

TEST(RateLog, RateHasNoDecimalsAndRoundsTiesToEven) {
  TempDir dir;
  auto log = open_log(dir.file("r.csv"), T0);
  ASSERT_TRUE(log);
  // Rounding halves upwards would give 3 here. To even, 2.5 becomes 2 and 3.5 becomes 4.
  log->write_row(T0 + milliseconds(1), 1, 2.5);
  log->write_row(T0 + milliseconds(2), 2, 3.5);
  log->write_row(T0 + milliseconds(3), 3, 1234.49);
  // Guards against exponent notation: the column must hold plain digits, however large the rate.
  log->write_row(T0 + milliseconds(4), 4, 1e12);
  log->write_row(T0 - milliseconds(4), 5, 0.0);  // a clock before the start counts as 0
  const std::vector<std::string> expected = {
      "ms,done_bytes,files_seen,bytes_per_sec,workers",
      "1,1,0,2,",
      "2,2,0,4,",
      "3,3,0,1234,",
      "4,4,0,1000000000000,",
      "0,5,0,0,",
  };
  EXPECT_EQ(lines_of(dir.read("r.csv")), expected);
}

// Opening creates the file but not its parent folder. The result is an empty optional, so the
// window can run without a log.
TEST(RateLog, UnopenablePathGivesNoLog) {
  TempDir dir;
  EXPECT_FALSE(RateLog::open(dir.file("missing-folder/r.csv"), T0).has_value());
}

// A null value removes the variable. On Windows, _putenv_s does that when given an empty string.
void set_env(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value ? value : "");
#else
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
#endif
}

TEST(RateLog, EnabledOnlyByTheEnvironmentVariable) {
  TempDir dir;
  // Clears the variable first, so a value set in the shell that runs the tests cannot change the
  // result.
  set_env(RATE_LOG_ENV, nullptr);
  EXPECT_FALSE(RateLog::open_from_environment(T0).has_value());

  const std::string path = dir.file("env-log.csv");
  set_env(RATE_LOG_ENV, path.c_str());
  auto log = RateLog::open_from_environment(T0);
  // Cleared before the assertion, which leaves the test on failure and would otherwise leak the
  // variable into tests that run later.
  set_env(RATE_LOG_ENV, nullptr);
  ASSERT_TRUE(log.has_value());
  // The header is on disk as soon as the log opens, before any row and while the log is still
  // held.
  EXPECT_EQ(dir.read("env-log.csv"), RATE_LOG_HEADER);
}

}  // namespace
}  // namespace tavlo
