#include "gui/console/console_progress.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <sstream>
#include <vector>

#include "gui/tests/scripted_keys.h"

namespace tavlo::console {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const MonotonicInstant T0 = MonotonicInstant{} + seconds(100);

// Runs the face with a stepped clock: each wait between ticks advances the clock by the
// tick period and then runs what the script holds for that tick number.
struct Scripted {
  explicit Scripted(bool tty, bool with_keys) {
    io.out = &out;
    io.tty = tty;
    io.columns = [this] { return columns; };
    io.keys = with_keys ? &keys : nullptr;
    io.clock = [this] { return now; };
    io.sleep = [this](milliseconds d) {
      now += d;
      ++waits;
      auto it = script.find(waits);
      if (it != script.end()) it->second();
      ASSERT_LT(waits, 100000) << "the face never ended";
    };
  }

  ConsoleProgressResult run(Phase phase, bool keep_open) {
    ProgressModel model(product, planned_total, T0);
    model.phase = phase;
    model.install_dir_text = install_dir;
    return run_console_progress(std::move(model), std::move(channel.receiver), controls, keep_open, std::nullopt, io);
  }

  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    std::istringstream in(out.str());
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
  }

  std::string product = "Corvane";
  uint64_t planned_total = 4096;  // the manifest's total_bytes
  std::string install_dir = "/srv/corvane";
  EventChannel channel = EventChannel::make();
  EngineControls controls;
  ScriptedKeys keys;
  std::ostringstream out;
  int columns = 0;
  MonotonicInstant now = T0;
  int waits = 0;
  std::map<int, std::function<void()>> script;
  ConsoleIo io;
};

TEST(ConsoleProgress, PlainLinesForAVerificationPassThatEnds) {
  Scripted s(false, false);
  s.channel.sender.send(event::Progress{0, 4096});
  s.channel.sender.send(event::FileStarted{"a"});
  s.script[3] = [&] {
    s.channel.sender.send(event::Progress{4096, 4096});
    s.channel.sender.send(event::FileStarted{"b"});
    s.channel.sender.release();
  };
  auto result = s.run(Phase::Verifying, false);

  EXPECT_EQ(result.outcome, ProgressOutcome{});
  EXPECT_FALSE(s.controls.is_cancelled());
  EXPECT_EQ(result.model.done_bytes, 4096u);
  const auto lines = s.lines();
  // The start, then nothing within the plain period (no phase change), then the end.
  ASSERT_EQ(lines.size(), 3u) << s.out.str();
  EXPECT_EQ(lines[0], "Cài đặt tại: /srv/corvane");
  EXPECT_EQ(lines[1],
            "Đang tải: [Corvane] [--------------------] 0 B / -- 0.00% | 0 B/s | -- | "
            "Đang kiểm tra tập tin đã tải...");
  EXPECT_EQ(lines[2],
            "Đang tải: [Corvane] [####################] 4.00 KB / 4.00 KB 100.00% | 0 B/s | -- | "
            "Đang kiểm tra tập tin [b]");
}

// A run that resumes an install fetches less than the install's total: the count is of the
// bytes this run fetches, as the percent is, so the two agree at every step and at the end.
TEST(ConsoleProgress, TheCountIsOfWhatTheRunFetchesAsThePercentIs) {
  Scripted s(false, false);
  s.planned_total = 10240;  // 6 KiB of it were fetched by an earlier run
  s.io.plain_period = milliseconds(0);
  s.channel.sender.send(event::FileStarted{"a"});
  s.script[2] = [&] { s.channel.sender.send(event::Progress{2048, 4096}); };
  s.script[4] = [&] {
    s.channel.sender.send(event::Progress{4096, 4096});
    s.channel.sender.send(event::Finished{});
    s.channel.sender.release();
  };
  s.run(Phase::Downloading, false);
  const auto lines = s.lines();
  ASSERT_GE(lines.size(), 4u) << s.out.str();
  // Before the first count the run's total is not known yet.
  EXPECT_NE(lines[1].find("] 0 B / -- 0.00% |"), std::string::npos) << lines[1];
  EXPECT_NE(s.out.str().find("] 2.00 KB / 4.00 KB 50.00% |"), std::string::npos) << s.out.str();
  EXPECT_NE(lines.back().find("] 4.00 KB / 4.00 KB 100.00% |"), std::string::npos) << lines.back();
  EXPECT_EQ(s.out.str().find("10.00 KB"), std::string::npos) << s.out.str();
}

TEST(ConsoleProgress, PlainLinesAreSpacedByThePeriodAndPhaseChangesPrintAtOnce) {
  Scripted s(false, false);
  s.io.plain_period = seconds(5);
  s.channel.sender.send(event::Progress{0, 4096});
  // One new count every tick for 12 s, then the end of the run.
  for (int i = 1; i <= 120; ++i)
    s.script[i] = [&s, i] { s.channel.sender.send(event::Progress{uint64_t(i) * 30, 4096}); };
  s.script[121] = [&] {
    s.channel.sender.send(event::Finished{});
    s.channel.sender.release();
  };
  auto result = s.run(Phase::Downloading, true);
  EXPECT_EQ(result.model.phase, Phase::Done);
  EXPECT_EQ(result.outcome, ProgressOutcome{});  // no play from a terminal
  const auto lines = s.lines();
  // install line; t=0 (the first tick applies the first Progress within the same period);
  // t=5 s; t=10 s; Done at once.
  ASSERT_EQ(lines.size(), 5u) << s.out.str();
  EXPECT_NE(lines[4].find("Tải xong."), std::string::npos);
  EXPECT_NE(lines[4].find("100.00%"), std::string::npos);
}

TEST(ConsoleProgress, KeysPauseRetryAndQuit) {
  Scripted s(false, true);
  s.script[2] = [&] {
    s.keys.pending = {'r', 'p'};  // r while Retry is disabled does nothing
  };
  s.script[3] = [&] {
    EXPECT_TRUE(s.controls.is_paused());
    EXPECT_FALSE(s.controls.is_cancelled());
    s.keys.pending = {'P'};
  };
  s.script[4] = [&] {
    EXPECT_FALSE(s.controls.is_paused());
    s.channel.sender.send(event::FileFailed{"a", "HTTP 404"});
  };
  s.script[5] = [&] { s.keys.pending = {'r'}; };
  auto result = s.run(Phase::Downloading, true);
  EXPECT_TRUE(result.outcome.retry_requested);
  EXPECT_FALSE(result.outcome.play_requested);
  EXPECT_TRUE(s.controls.is_cancelled());
  EXPECT_EQ(s.waits, 5);
  EXPECT_EQ(s.lines().front(), "Phím: p = Tạm dừng/Tiếp tục, r = Thử lại, q = Thoát");
}

TEST(ConsoleProgress, QuitAndInterruptCancelWithoutRequest) {
  for (bool by_signal : {false, true}) {
    SCOPED_TRACE(by_signal ? "interrupt" : "q");
    Scripted s(false, true);
    volatile std::sig_atomic_t interrupted = 0;
    s.io.interrupted = &interrupted;
    s.script[3] = [&] {
      if (by_signal) {
        interrupted = 1;
      } else {
        s.keys.pending = {'q'};
      }
    };
    auto result = s.run(Phase::Downloading, true);
    EXPECT_EQ(result.outcome, ProgressOutcome{});
    EXPECT_TRUE(s.controls.is_cancelled());
    EXPECT_EQ(s.waits, 3);
  }
}

TEST(ConsoleProgress, AfterTheRunItWaitsOnlyWhenTheUserCanRetry) {
  const struct {
    const char* name;
    bool keys;
    std::vector<EngineEvent> end;
    bool waits_for_user;
  } cases[] = {
      {"done ends by itself", true, {event::Finished{}}, false},
      {"aborted ends by itself", true, {event::Fatal{"disk full"}}, false},
      {"failed without keys ends by itself",
       false,
       {event::FileFailed{"a", "e"}, event::FinishedWithFailures{1}},
       false},
      {"failed with keys waits for r or q", true, {event::FileFailed{"a", "e"}, event::FinishedWithFailures{1}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s(false, c.keys);
    s.script[1] = [&] {
      for (const auto& e : c.end) s.channel.sender.send(e);
      s.channel.sender.release();
    };
    s.script[50] = [&] { s.keys.pending = {'q'}; };
    auto result = s.run(Phase::Downloading, true);
    EXPECT_EQ(s.waits, c.waits_for_user ? 50 : 1);
    EXPECT_EQ(s.controls.is_cancelled(), c.waits_for_user);  // q cancels; ending by itself does not
    EXPECT_EQ(result.outcome, ProgressOutcome{});
  }
}

TEST(ConsoleProgress, TerminalLineRewritesItselfInPlace) {
  Scripted s(true, false);
  s.columns = 200;
  s.channel.sender.send(event::FileStarted{"a-very-long-file-name.pak"});
  s.script[1] = [&] { s.channel.sender.send(event::FileStarted{"b"}); };
  s.script[2] = [&] {
    s.channel.sender.send(event::Fatal{"x"});
    s.channel.sender.release();
  };
  s.run(Phase::Downloading, true);
  // The install line is printed once above the self-updating line.
  const std::string all = s.out.str();
  ASSERT_EQ(all.rfind("Cài đặt tại: /srv/corvane\n", 0), 0u);
  const std::string out = all.substr(all.find('\n') + 1);
  // Only the last line ends the output; each draw starts at the line's beginning.
  EXPECT_EQ(out.find('\n'), out.size() - 1);
  EXPECT_EQ(out.front(), '\r');
  // A shorter line is padded to cover what the longer one left.
  const std::string long_line = "| Đang tải nội dung tập tin [a-very-long-file-name.pak]";
  const std::string short_base = "| Đang tải nội dung tập tin [b]";
  const std::string short_line = short_base + std::string(long_line.size() - short_base.size(), ' ');
  EXPECT_NE(out.find(long_line), std::string::npos) << out;
  EXPECT_NE(out.find(short_line), std::string::npos) << out;
  EXPECT_NE(out.find("| x"), std::string::npos);
}

TEST(ConsoleProgress, TerminalLineFitsTheWidth) {
  Scripted s(true, false);
  s.columns = 60;
  s.channel.sender.send(event::FileStarted{"data/textures/ảnh-rất-dài.pak"});
  s.channel.sender.send(event::Finished{});
  s.channel.sender.release();
  s.run(Phase::Downloading, true);
  std::string out = s.out.str();
  out.pop_back();  // final newline
  size_t start = 0;
  while ((start = out.find('\r', start)) != std::string::npos) {
    const size_t end = out.find('\r', start + 1);
    const std::string line = out.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
    EXPECT_LE(display_columns(line), 59) << line;
    start += 1;
  }
}

TEST(ConsoleProgress, OutsideTextReachesTheTerminalEscaped) {
  for (bool tty : {false, true}) {
    SCOPED_TRACE(tty ? "terminal" : "plain");
    Scripted s(tty, false);
    s.columns = 400;
    s.io.plain_period = milliseconds(0);  // every change printed
    s.product = "Corv\x1b[31mane";
    s.install_dir = "/srv/\x1b[2Jcorvane";
    s.channel.sender.send(event::FileStarted{"data/\x1b]0;title\x07.pak"});
    s.script[1] = [&] {
      s.channel.sender.send(event::FileFailed{"a", "HTTP 500 for u: bad\r\nthing\xC2\x9B"});
      s.channel.sender.send(event::FinishedWithFailures{1});
      s.channel.sender.release();
    };
    s.run(Phase::Downloading, true);
    const std::string out = s.out.str();
    // Line ends, and on a terminal the return that redraws the line, are the face's own.
    for (char ch : out) {
      const auto b = static_cast<unsigned char>(ch);
      EXPECT_TRUE(b >= 0x20 || ch == '\n' || (tty && ch == '\r')) << "raw control byte " << int(b) << " in " << out;
    }
    EXPECT_EQ(out.find("\xC2\x9B"), std::string::npos) << out;
    EXPECT_EQ(out.rfind("Cài đặt tại: /srv/\\x1b[2Jcorvane\n", 0), 0u) << out;
    EXPECT_NE(out.find("Đang tải: [Corv\\x1b[31mane]"), std::string::npos) << out;
    EXPECT_NE(out.find("| Đang tải nội dung tập tin [data/\\x1b]0;title\\x07.pak]"), std::string::npos) << out;
    // The status line shows the server's answer folded onto one line.
    EXPECT_NE(out.find("| Còn 1 tập tin lỗi (HTTP 500 for u: bad thing\\x9b). Nhấn [Thử lại]."), std::string::npos)
        << out;
  }
}

TEST(ConsoleLine, LayoutAndCut) {
  ProgressView v;
  v.title = "Đang tải: [Corvane]";
  v.downloaded = "1.00 MB";
  v.total = "3.00 MB";  // the install's; the line shows what the run fetches
  v.run_total = "2.00 MB";
  v.percent = "50.00%";
  v.speed = "1.00 KB/s";
  v.time_left = "17m 4s";
  v.action_label = "Tạm dừng";
  v.status = "Đang tải nội dung tập tin [a]";
  v.bar_position = 500;
  const std::string full =
      "Đang tải: [Corvane] [#####-----] 1.00 MB / 2.00 MB 50.00% | 1.00 KB/s | 17m 4s | Đang tải nội dung tập tin [a]";
  EXPECT_EQ(console_line(v, 10, 0, false), full);
  EXPECT_EQ(display_columns(full), 110);  // precomposed Vietnamese letters are one column each

  v.retry_enabled = true;
  EXPECT_NE(console_line(v, 10, 0, true).find("| p: Tạm dừng, r: Thử lại |"), std::string::npos);
  v.retry_enabled = false;

  // Narrower terminals lose the key hints, then the title, then the end of the line.
  const std::string with_keys = console_line(v, 10, 0, true);
  const struct {
    int columns;
    std::string line;
  } fits[] = {
      {200, with_keys},                     // everything fits
      {124, with_keys},                     // exactly the width with the key hints
      {123, full},                          // the key hints go first
      {110, full},                          // exactly the width of the line without hints
      {109, full.substr(full.find("[#"))},  // then the title
      {30, "[#####-----] 1.00 MB / 2.00..."},
      {2, ".."},
  };
  for (const auto& f : fits) {
    const std::string line = console_line(v, 10, f.columns, true);
    EXPECT_EQ(line, f.line) << f.columns;
    EXPECT_LE(display_columns(line), f.columns);
  }
}

TEST(DisplayColumns, Table) {
  const struct {
    const char* text;
    int columns;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"ệ", 1},                  // precomposed
      {"e\xCC\x82\xCC\xA3", 1},  // e + combining circumflex + dot below
      {"漢字", 4},               // wide
      {"\xFF"
       "a",
       2},  // an invalid byte counts as one
  };
  for (const auto& c : cases) EXPECT_EQ(display_columns(c.text), c.columns) << c.text;
}

}  // namespace
}  // namespace tavlo::console
