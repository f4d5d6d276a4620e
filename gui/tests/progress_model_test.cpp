/*
 * Checks how ProgressModel turns engine events into the texts and numbers of a ProgressView, and
 * how bar_position_of scales a byte count. Tests feed events through apply(), hand clock instants
 * to sample(), then read view() or the model's own fields. Instants are offsets from one fixed
 * creation time rather than readings of a real clock, so speeds and remaining times come out
 * exact. The order of calls matters: sample() records the byte count reached so far, so a Progress
 * event has to be applied before the sample meant to see it.
 */
#include "gui/progress_model.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace tavlo {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Lies well past the clock's zero point, so a test can also form an instant before the model's
// creation.
const MonotonicInstant T0 = MonotonicInstant{} + seconds(1000);

// The planned total of 10 MiB differs from the totals the tests send in Progress events, so a view
// that mixed up the two would fail. The phase is set afterwards because the constructor takes
// none.
ProgressModel make_model(Phase phase = Phase::Downloading) {
  ProgressModel m("Corvane", 10 * 1024 * 1024, T0);
  m.phase = phase;
  return m;
}

// Order counts: the first non-empty error is the one kept, and a later Finished or Fatal clears
// the Retry that an earlier FileFailed enabled.
void apply_all(ProgressModel& m, const std::vector<EngineEvent>& events) {
  for (const auto& e : events) m.apply(e);
}

TEST(ProgressModel, NewModelView) {
  ProgressModel m = make_model();
  ProgressView v = m.view();
  EXPECT_EQ(v.title, "Đang tải: [Corvane]");
  EXPECT_EQ(v.status, "Đang chuẩn bị...");
  EXPECT_EQ(v.downloaded, "0 B");
  EXPECT_EQ(v.percent, "0.00%");
  EXPECT_EQ(v.total, "10.00 MB");  // the manifest total, not the progress total
  EXPECT_EQ(v.speed, "0 B/s");
  EXPECT_EQ(v.time_left, "--");
  EXPECT_EQ(v.action_label, "Tạm dừng");
  EXPECT_EQ(v.install_line, "");
  EXPECT_FALSE(v.retry_enabled);
  EXPECT_EQ(v.bar_position, 0u);

  // The view is built from the fields at the time of the call, so setting the text after
  // construction is enough; while it is empty the line stays empty, without a bare label.
  m.install_dir_text = "C:\\Games\\Corvane";
  EXPECT_EQ(m.view().install_line, "Cài đặt tại: C:\\Games\\Corvane");
}

// Phase by phase: status, action label, Retry and bar after a script of events.
TEST(ProgressModel, PhaseTable) {
  // A quarter done gives bar 250 on the 0 to 1000 scale, which tells a kept count apart from an
  // empty bar (0) and from the full bar forced by Done (1000).
  const auto progress = event::Progress{250, 1000};
  // In the row with FinishedWithFailures{7} the status still says 2: the number comes from the
  // paths reported by FileFailed, not from the closing event. In the folding rows a \r\n pair
  // becomes one space and a lone \r or \n also becomes one, so \r\n\r\n leaves two spaces.
  const struct {
    const char* name;
    Phase start;
    std::vector<EngineEvent> events;
    Phase phase;
    const char* status;
    const char* label;
    bool retry;
    uint32_t bar;
  } cases[] = {
      {"verifying before any file",
       Phase::Verifying,
       {progress},
       Phase::Verifying,
       "Đang kiểm tra tập tin đã tải...",
       "Tạm dừng",
       false,
       250},
      {"verifying a file",
       Phase::Verifying,
       {progress, event::FileStarted{"data/a.pak"}},
       Phase::Verifying,
       "Đang kiểm tra tập tin [data/a.pak]",
       "Tạm dừng",
       false,
       250},
      {"downloading a file",
       Phase::Downloading,
       {progress, event::FileStarted{"bin/game.exe"}},
       Phase::Downloading,
       "Đang tải nội dung tập tin [bin/game.exe]",
       "Tạm dừng",
       false,
       250},
      {"failure during the run enables Retry at once",
       Phase::Downloading,
       {progress, event::FileFailed{"a", "boom"}},
       Phase::Downloading,
       "Đang chuẩn bị...",
       "Tạm dừng",
       true,
       250},
      {"done shows a full bar whatever the counters",
       Phase::Downloading,
       {progress, event::Finished{}},
       Phase::Done,
       "Tải xong. Nhấn [Chơi ngay] để bắt đầu.",
       "Chơi ngay",
       false,
       1000},
      {"Finished clears Retry",
       Phase::Downloading,
       {event::FileFailed{"a", "e"}, event::Finished{}},
       Phase::Done,
       "Tải xong. Nhấn [Chơi ngay] để bắt đầu.",
       "Chơi ngay",
       false,
       1000},
      {"failed: count of paths and the first error only",
       Phase::Downloading,
       {progress, event::FileFailed{"a", "HTTP 404"}, event::FileFailed{"b", "hash mismatch"},
        event::FinishedWithFailures{7}},
       Phase::Failed,
       "Còn 2 tập tin lỗi (HTTP 404). Nhấn [Thử lại].",
       "Tạm dừng",
       true,
       250},
      {"failed with an empty first error",
       Phase::Downloading,
       {event::FileFailed{"a", ""}, event::FinishedWithFailures{1}},
       Phase::Failed,
       "Còn 1 tập tin lỗi. Nhấn [Thử lại].",
       "Tạm dừng",
       true,
       0},
      {"an empty first error is replaced by the next one",
       Phase::Downloading,
       {event::FileFailed{"a", ""}, event::FileFailed{"b", "late"}, event::FinishedWithFailures{2}},
       Phase::Failed,
       "Còn 2 tập tin lỗi (late). Nhấn [Thử lại].",
       "Tạm dừng",
       true,
       0},
      {"cancelled keeps Retry as it was",
       Phase::Downloading,
       {progress, event::FileFailed{"a", "e"}, event::Cancelled{}},
       Phase::Stopped,
       "Đã dừng.",
       "Tạm dừng",
       true,
       250},
      {"cancelled without failures",
       Phase::Downloading,
       {event::Cancelled{}},
       Phase::Stopped,
       "Đã dừng.",
       "Tạm dừng",
       false,
       0},
      {"fatal shows its message unchanged and clears Retry",
       Phase::Downloading,
       {progress, event::FileFailed{"a", "e"}, event::Fatal{"Ổ đĩa đầy: {x} 100%"}},
       Phase::Aborted,
       "Ổ đĩa đầy: {x} 100%",
       "Tạm dừng",
       false,
       250},
      {"Workers changes nothing",
       Phase::Downloading,
       {event::Workers{3, 8}},
       Phase::Downloading,
       "Đang chuẩn bị...",
       "Tạm dừng",
       false,
       0},
      {"a multi-line first error is folded onto the status line",
       Phase::Downloading,
       {event::FileFailed{"a", "HTTP 502 for u: Bad\r\nGateway\nfrom\rproxy"}, event::FinishedWithFailures{1}},
       Phase::Failed,
       "Còn 1 tập tin lỗi (HTTP 502 for u: Bad Gateway from proxy). Nhấn [Thử lại].",
       "Tạm dừng",
       true,
       0},
      {"so is a multi-line fatal message",
       Phase::Downloading,
       {event::Fatal{"Không tải được manifest: HTTP 500 for u: a\r\n\r\nb"}},
       Phase::Aborted,
       "Không tải được manifest: HTTP 500 for u: a  b",
       "Tạm dừng",
       false,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new model for each row keeps errors and counters of one script out of the next.
    ProgressModel m = make_model(c.start);
    apply_all(m, c.events);
    EXPECT_EQ(m.phase, c.phase);
    ProgressView v = m.view();
    EXPECT_EQ(v.status, c.status);
    EXPECT_EQ(v.action_label, c.label);
    EXPECT_EQ(v.retry_enabled, c.retry);
    EXPECT_EQ(v.bar_position, c.bar);
  }
}

// Line breaks are folded only while view() builds the status, so the stored messages keep the text
// as the engine sent it.
TEST(ProgressModel, FoldingLeavesTheFullTextsInTheModel) {
  ProgressModel m = make_model(Phase::Downloading);
  apply_all(m, {event::FileFailed{"a", "HTTP 502 for u: Bad\r\nGateway"}, event::Fatal{"x\ny"}});
  EXPECT_EQ(m.first_error, "HTTP 502 for u: Bad\r\nGateway");
  EXPECT_EQ(m.fatal_message, "x\ny");
  EXPECT_EQ(m.view().status, "x y");
}

TEST(ProgressModel, ProgressKeepsLargestDoneButLatestTotal) {
  ProgressModel m = make_model();
  m.apply(event::Progress{600, 1000});
  m.apply(event::Progress{400, 2000});  // a slower worker's older count
  EXPECT_EQ(m.done_bytes, 600u);
  EXPECT_EQ(m.progress_total, 2000u);
  // 600 of 2000 is 30%. Taking the latest done count instead would give 400 of 2000, or 20%, and
  // move the bar backwards.
  EXPECT_EQ(m.view().percent, "30.00%");
  EXPECT_EQ(m.view().bar_position, 300u);
}

// The counters alone would give 20% and bar 200, and the two samples a speed of 1000 B/s; the Done
// phase has to win over both.
TEST(ProgressModel, DoneOverridesCountersAndSpeed) {
  ProgressModel m = make_model();
  m.sample(T0);
  m.apply(event::Progress{1000, 5000});
  m.sample(T0 + seconds(1));
  m.apply(event::Finished{});
  ProgressView v = m.view();
  EXPECT_EQ(v.percent, "100.00%");
  EXPECT_EQ(v.bar_position, 1000u);
  EXPECT_EQ(v.time_left, "0s");
  EXPECT_EQ(v.speed, "0 B/s");
}

TEST(ProgressModel, SpeedAndTimeLeftFromSamples) {
  ProgressModel m = make_model();
  m.apply(event::Progress{0, 100000});
  m.sample(T0);
  m.apply(event::Progress{1000, 100000});
  m.sample(T0 + seconds(1));
  ProgressView v = m.view();
  // 1000 bytes over one second; below 1024 the speed is still shown in plain bytes.
  EXPECT_EQ(v.speed, "1000 B/s");
  EXPECT_EQ(v.time_left, "1m 39s");  // 99000 bytes at 1000 B/s
  EXPECT_EQ(v.downloaded, "1000 B");
  EXPECT_EQ(v.percent, "1.00%");
  EXPECT_EQ(v.bar_position, 10u);
}

TEST(ProgressModel, PauseStopsSamplingAndBlanksSpeedAndTime) {
  ProgressModel m = make_model();
  m.apply(event::Progress{0, 100000});
  m.sample(T0);
  m.apply(event::Progress{1000, 100000});
  m.sample(T0 + seconds(1));

  m.paused = true;
  m.apply(event::Progress{5000, 100000});
  m.sample(T0 + seconds(2));
  EXPECT_EQ(m.samples.size(), 2u);  // nothing added while paused
  ProgressView v = m.view();
  EXPECT_EQ(v.speed, "0 B/s");
  EXPECT_EQ(v.time_left, "--");
  EXPECT_EQ(v.action_label, "Tiếp tục");
  EXPECT_EQ(v.downloaded, "4.88 KB");  // counters still move

  // After resume the samples from before the pause still count...
  m.paused = false;
  m.sample(T0 + seconds(20));
  EXPECT_EQ(m.samples.size(), 3u);
  EXPECT_EQ(m.view().action_label, "Tạm dừng");
  // ...until they are more than 30 s older than the newest.
  m.sample(T0 + milliseconds(31500));
  // At 31.5 s the samples from 0 s and 1 s are 31.5 s and 30.5 s old and drop out; the one from 20
  // s stays beside the new one.
  EXPECT_EQ(m.samples.size(), 2u);
  EXPECT_EQ(m.samples.samples().front().elapsed, seconds(20));
}

TEST(ProgressModel, EndPhasesAddNoSamplesButKeepTheLastRateForTimeLeft) {
  // A loop over a braced list needs one common element type, hence the explicit EngineEvent around
  // each event.
  for (EngineEvent end :
       {EngineEvent(event::FinishedWithFailures{1}), EngineEvent(event::Cancelled{}), EngineEvent(event::Fatal{"x"})}) {
    ProgressModel m = make_model();
    m.apply(event::Progress{0, 10000});
    m.sample(T0);
    m.apply(event::Progress{1000, 10000});
    m.sample(T0 + seconds(1));
    m.apply(end);
    // Were this sample taken, the unchanged count would flatten the fitted slope to 500 B/s and
    // the time left would read 18s instead of 9s.
    m.sample(T0 + seconds(2));
    EXPECT_EQ(m.samples.size(), 2u);
    ProgressView v = m.view();
    EXPECT_EQ(v.speed, "0 B/s");
    EXPECT_EQ(v.time_left, "9s");  // 9000 bytes at the 1000 B/s measured before the end
  }
}

// Percent still follows the counters while verifying; only speed and time left, which rest on
// samples, stay blank.
TEST(ProgressModel, VerifyingNeverShowsTimeLeftOrSamples) {
  ProgressModel m = make_model(Phase::Verifying);
  m.apply(event::Progress{0, 1000});
  m.sample(T0);
  m.apply(event::Progress{500, 1000});
  m.sample(T0 + seconds(1));
  EXPECT_EQ(m.samples.size(), 0u);
  EXPECT_EQ(m.view().time_left, "--");
  EXPECT_EQ(m.view().speed, "0 B/s");
  EXPECT_EQ(m.view().percent, "50.00%");
}

TEST(ProgressModel, SampleUsesTimeSinceCreation) {
  ProgressModel m = make_model();
  m.sample(T0 + milliseconds(1500));
  m.sample(T0 - seconds(1));  // a clock before creation counts as no time at all
  ASSERT_EQ(m.samples.size(), 2u);
  EXPECT_EQ(m.samples.samples()[0].elapsed, milliseconds(1500));
  // The early instant is clamped to zero but still stored, after the later one, so samples are
  // kept in order of arrival and not sorted by time.
  EXPECT_EQ(m.samples.samples()[1].elapsed, milliseconds(0));
}

// Only a done count that reaches a non-zero total gives 1000; one byte short of the largest total
// is still 999. MAX is odd, so MAX / 2 falls just under half and floors to 499. Unlike the percent
// text, which can pass 100%, the bar stops at its end.
TEST(BarPosition, Table) {
  constexpr uint64_t MAX = std::numeric_limits<uint64_t>::max();
  const struct {
    uint64_t done, total;
    uint32_t bar;
  } cases[] = {
      {0, 0, 0},                                                                        // no total yet
      {5, 0, 0},           {0, 1000, 0},        {999, 1000, 999},   {1999, 2000, 999},  // floor, not rounding
      {1000, 1000, 1000},  {MAX - 1, MAX, 999},                      // done * 1000 would overflow 64 bits
      {MAX / 2, MAX, 499}, {MAX, MAX, 1000},    {3000, 1000, 1000},  // more than the total stays on the bar's scale
  };
  for (const auto& c : cases) EXPECT_EQ(bar_position_of(c.done, c.total), c.bar) << c.done << "/" << c.total;
}

}  // namespace
}  // namespace tavlo
