// Whole engine runs without a network, against an in-memory scripted server: retries,
// back-offs, failure accounting, fatal stops, cancellation, records across stops, mirrors
// and the speed cap.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include "core/engine/coordinator.h"
#include "core/engine/worker.h"
#include "core/tests/engine_fixtures.h"
#include "core/planner/planner.h"
#include "core/state/state.h"
#include "core/platform/platform.h"
#include "tests/support/temp_dir.h"
#include "core/util/text.h"

namespace tavlo {
namespace {

using namespace testing;
using std::chrono::milliseconds;

constexpr uint64_t CHUNK = 1000;

// ---------------------------------------------------------------------------------------
// Whole runs against the in-memory server

class EngineRun : public ::testing::Test {
 protected:
  TempDir dir;
  std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
  std::shared_ptr<FastClock> clock = std::make_shared<FastClock>();
  std::map<std::string, std::string> contents;
  Plan plan;

  EngineRun() { plan.chunk_size = CHUNK; }

  // Adds a file to the server and a plan item fetching all of it.
  FileEntry add(const std::string& path, size_t size, bool chunks, Policy policy = Policy::Replace) {
    std::string bytes = random_bytes(size, static_cast<uint32_t>(contents.size() + 1));
    FileEntry e = entry_for(path, bytes, CHUNK, chunks, policy);
    server->put(path, bytes);
    contents[path] = bytes;
    auto slices = all_slices(e, CHUNK);
    if (size == 0) {
      plan.items.push_back({e, PlanAction::create_empty()});
    } else {
      for (uint32_t i : slices) plan.needed_bytes += slice_range(i, CHUNK, e.size).length();
      plan.items.push_back({e, PlanAction::fetch(slices)});
    }
    return e;
  }

  EngineInput input(uint32_t workers = 4, State state = new_state("g")) {
    return EngineInput{plan, "fake://content", dir.path(), workers, std::move(state)};
  }

  EngineOptions options() {
    EngineOptions o = fast_options(clock);
    o.make_source = fake_sources(server);
    return o;
  }

  std::vector<EngineEvent> run(uint32_t workers = 4, EngineControls controls = EngineControls()) {
    return run_sync(input(workers), options(), controls);
  }

  State saved_state() {
    auto s = load_state(dir.file(STATE_FILE_NAME), "g");
    EXPECT_TRUE(s);
    return s ? *s : State{};
  }

  bool intact(const std::string& path) {
    auto bytes = platform::read_file(local_path(dir.path(), path));
    return bytes && *bytes == contents.at(path);
  }

  std::vector<milliseconds> backoffs() const { return clock->sleeps_of_at_least(milliseconds(1000)); }
};

TEST_F(EngineRun, InstallsEverythingAndRecordsItVerified) {
  add("empty.txt", 0, false);
  add("one.bin", 700, false);
  add("multi/plain.bin", 3500, false);
  add("multi/chunked.bin", 4500, true);
  add("once.cfg", 1200, true, Policy::InstallOnce);
  auto events = run();
  EXPECT_EQ(terminal_of(events), EngineEvent(event::Finished{}));
  for (const auto& [path, bytes] : contents) EXPECT_TRUE(intact(path)) << path;
  State s = saved_state();
  std::set<std::string> recorded;
  for (const auto& [path, fs] : s.files) {
    recorded.insert(path);
    EXPECT_TRUE(fs.verified) << path;
    EXPECT_EQ(fs.done, std::vector<bool>(chunk_count(fs.size, CHUNK), true)) << path;
    EXPECT_GT(fs.mtime, 0) << path;
  }
  // The install-once file is fetched but never recorded.
  EXPECT_EQ(recorded, (std::set<std::string>{"empty.txt", "multi/chunked.bin", "multi/plain.bin", "one.bin"}));

  // One FileStarted per work item: chunked files are split per slice.
  EXPECT_EQ(events_of<event::FileStarted>(events).size(), 1u + 1u + 5u + 2u);
  auto progress = events_of<event::Progress>(events);
  ASSERT_FALSE(progress.empty());
  uint64_t most = 0;
  for (const auto& p : progress) {
    EXPECT_EQ(p.total_bytes, plan.needed_bytes);
    EXPECT_LE(p.done_bytes, p.total_bytes);
    most = std::max(most, p.done_bytes);
  }
  EXPECT_EQ(most, plan.needed_bytes);
  EXPECT_TRUE(backoffs().empty());
}

TEST_F(EngineRun, ItemsAreTakenFromTheEndOfThePlan) {
  add("first.bin", 500, false);
  add("second.bin", 3000, true);
  auto events = run(1);
  std::vector<std::string> started;
  for (const auto& e : events_of<event::FileStarted>(events)) started.push_back(e.path);
  EXPECT_EQ(started, (std::vector<std::string>{"second.bin", "second.bin", "second.bin", "first.bin"}));
  // Within the split file, the part with the highest slice comes first.
  std::vector<uint64_t> starts;
  for (const auto& r : server->requests()) starts.push_back(r.start);
  EXPECT_EQ(starts, (std::vector<uint64_t>{2000, 1000, 0, 0}));
}

TEST_F(EngineRun, SliceFailingTwiceSucceedsAfterTwoBackoffs) {
  add("a.bin", 2500, false);
  server->fail("a.bin", 1000, Fault::Status503, 2);
  auto events = run();
  EXPECT_EQ(terminal_of(events), EngineEvent(event::Finished{}));
  EXPECT_TRUE(events_of<event::FileFailed>(events).empty());
  EXPECT_EQ(backoffs(), (std::vector<milliseconds>{milliseconds(1000), milliseconds(2000)}));
  EXPECT_TRUE(intact("a.bin"));
  // A retry fetches only what is not done yet: slice 0 once, slice 1 three times, slice 2 once.
  std::vector<uint64_t> starts;
  for (const auto& r : server->requests()) starts.push_back(r.start);
  EXPECT_EQ(starts, (std::vector<uint64_t>{0, 1000, 1000, 1000, 2000}));
  EXPECT_TRUE(saved_state().files.at("a.bin").verified);
}

TEST_F(EngineRun, ThreeFailuresReportTheFileOnceHoweverManyPartsFail) {
  add("good.bin", 1500, true);
  add("bad.bin", 6000, true);  // six parts, every one fails three times
  server->fail_always("bad.bin", Fault::ShortBody);
  auto events = run();
  auto failed = events_of<event::FileFailed>(events);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].path, "bad.bin");
  EXPECT_TRUE(failed[0].error.starts_with("short body on slice ")) << failed[0].error;
  EXPECT_EQ(terminal_of(events), EngineEvent(event::FinishedWithFailures{1}));
  EXPECT_EQ(server->request_count("bad.bin"), 18u);  // 6 parts x 3 tries
  EXPECT_EQ(backoffs().size(), 12u);                 // 2 per part
  State s = saved_state();
  EXPECT_TRUE(s.files.at("good.bin").verified);
  EXPECT_EQ(s.files.count("bad.bin"), 0u);
}

TEST_F(EngineRun, FailedFileKeepsTheSlicesItGot) {
  add("f.bin", 4000, true);
  server->fail("f.bin", 2000, Fault::Status503, 3);
  auto events = run();
  auto failed = events_of<event::FileFailed>(events);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].error, FetchError::status_error(503, "fake:/f.bin", "busy").text());
  const FileState fs = saved_state().files.at("f.bin");
  EXPECT_FALSE(fs.verified);
  EXPECT_EQ(fs.done, (std::vector<bool>{true, true, false, true}));
}

TEST_F(EngineRun, InstallOnceFileAppearsOnlyWhenWhole) {
  add("once.cfg", 3000, true, Policy::InstallOnce);
  server->fail("once.cfg", 1000, Fault::Status503, 3);
  auto events = run();
  EXPECT_EQ(terminal_of(events), EngineEvent(event::FinishedWithFailures{1}));
  // A partial file in place would count as installed for ever; none is there.
  EXPECT_FALSE(platform::file_info(dir.file("once.cfg")).ok());
  // The next run (the server is fine again) puts the whole file in place.
  auto again = run();
  EXPECT_EQ(terminal_of(again), EngineEvent(event::Finished{}));
  EXPECT_TRUE(intact("once.cfg"));
  EXPECT_FALSE(platform::file_info(dir.file(std::string("once.cfg") + STAGING_SUFFIX)).ok());
  EXPECT_TRUE(saved_state().files.empty());
}

TEST_F(EngineRun, WholeFileCheckIsTriedOnce) {
  // Every slice is on disk but the content is wrong: a VerifyOnly item fails at once.
  std::string bytes = random_bytes(2500, 9);
  FileEntry e = entry_for("v.bin", bytes, CHUNK, false);
  dir.write("v.bin", std::string(2500, 'z'));
  plan.items.push_back({e, PlanAction::verify_only()});
  State s = new_state("g");
  s.files["v.bin"] = FileState{2500, 0, {true, true, true}, false};
  auto events = run_sync(input(2, s), options());
  auto failed = events_of<event::FileFailed>(events);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].error, "hash mismatch (slice None)");
  EXPECT_TRUE(backoffs().empty());
  EXPECT_TRUE(server->requests().empty());
  EXPECT_TRUE(events_of<event::Progress>(events).empty());  // nothing fetched, no Progress
  EXPECT_EQ(terminal_of(events), EngineEvent(event::FinishedWithFailures{1}));
  // No slice of the wrong file stays recorded done, so the next run fetches all of it.
  const FileState fs = saved_state().files.at("v.bin");
  EXPECT_EQ(fs.done, (std::vector<bool>{false, false, false}));
  EXPECT_FALSE(fs.verified);
}

TEST_F(EngineRun, WrongFileWithoutSliceHashesIsFetchedWholeOnTheNextTry) {
  add("single.bin", 700, false);
  add("plain.bin", 2500, false);  // taken first
  for (const char* path : {"plain.bin", "single.bin"}) {
    std::string wrong = contents.at(path);
    wrong[wrong.size() / 2] ^= 1;
    server->put(path, wrong);
  }
  // Each back-off mends one file on the server, in the order they are fetched.
  int backoffs_seen = 0;
  clock->on_sleep = [&](milliseconds d) {
    if (d < milliseconds(1000)) return;
    const char* path = backoffs_seen++ == 0 ? "plain.bin" : "single.bin";
    server->put(path, contents.at(path));
  };
  auto events = run(1);
  EXPECT_EQ(terminal_of(events), EngineEvent(event::Finished{}));
  EXPECT_TRUE(intact("plain.bin"));
  EXPECT_TRUE(intact("single.bin"));
  std::vector<std::pair<std::string, uint64_t>> asked;
  for (const auto& r : server->requests()) asked.emplace_back(r.path, r.start);
  const std::vector<std::pair<std::string, uint64_t>> expected = {
      {"plain.bin", 0},  {"plain.bin", 1000}, {"plain.bin", 2000},  // wrong as a whole
      {"plain.bin", 0},  {"plain.bin", 1000}, {"plain.bin", 2000},  // every slice again
      {"single.bin", 0}, {"single.bin", 0}};                        // one slice, twice
  EXPECT_EQ(asked, expected);
  EXPECT_TRUE(saved_state().files.at("plain.bin").verified);
}

TEST_F(EngineRun, VerifyOnlyOfAGoodFileCompletesIt) {
  std::string bytes = random_bytes(2500, 10);
  FileEntry e = entry_for("v.bin", bytes, CHUNK, false);
  dir.write("v.bin", bytes);
  plan.items.push_back({e, PlanAction::verify_only()});
  State s = new_state("g");
  s.files["v.bin"] = FileState{2500, 0, {true, true, true}, false};
  auto events = run_sync(input(2, s), options());
  EXPECT_EQ(terminal_of(events), EngineEvent(event::Finished{}));
  EXPECT_TRUE(saved_state().files.at("v.bin").verified);
}

TEST_F(EngineRun, IgnoredRangesStopTheRunWithTheVerdictText) {
  for (int i = 0; i < 6; ++i) add("before" + std::to_string(i) + ".bin", 600, false);
  add("big.pak", 3000, false);  // taken first
  server->fail_always("big.pak", Fault::WholeObject);
  auto events = run(1);
  EXPECT_EQ(terminal_of(events), EngineEvent(event::Fatal{Verdict::range_ignored("big.pak").text()}));
  auto failed = events_of<event::FileFailed>(events);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].path, "big.pak");
  EXPECT_EQ(server->request_count("big.pak"), 1u);  // no retry
  EXPECT_EQ(server->requests().size(), 1u);         // the rest of the queue is left alone
}

TEST_F(EngineRun, FullDiskStopsTheRunWithTheShortfall) {
  add("a.bin", 2000, true);
  server->fail_always("a.bin", Fault::DiskFullRead);
  plan.needed_bytes = 3ull << 29;  // pretend 1.5 GiB were needed
  auto events = run(1);
  EXPECT_EQ(terminal_of(events), EngineEvent(event::Fatal{disk_full_message(dir.path(), 3ull << 29, 0)}));
  auto failed = events_of<event::FileFailed>(events);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].error.starts_with("I/O error on ")) << failed[0].error;
  EXPECT_EQ(server->requests().size(), 1u);
  EXPECT_TRUE(backoffs().empty());
}

TEST_F(EngineRun, TwoFullDisksAtOnceReportBothFilesAndOneMessage) {
  add("a.bin", 1000, false);
  add("b.bin", 1000, false);
  server->fail_always("a.bin", Fault::DiskFullRead);
  server->fail_always("b.bin", Fault::DiskFullRead);
  // Both workers hold their item before either one fails.
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  server->on_request = [&](const FakeServer::Request&) {
    std::unique_lock<std::mutex> g(m);
    ++arrived;
    cv.notify_all();
    cv.wait(g, [&] { return arrived >= 2; });
  };
  auto events = run(2);
  EXPECT_EQ(events_of<event::FileFailed>(events).size(), 2u);
  EXPECT_EQ(terminal_of(events), EngineEvent(event::Fatal{disk_full_message(dir.path(), plan.needed_bytes, 0)}));
}

TEST_F(EngineRun, CancelDuringBackoffStillRunsTheNextTry) {
  add("a.bin", 1000, false);
  add("b.bin", 1000, false);
  server->fail("b.bin", 0, Fault::Status503, 1);
  EngineControls controls;
  clock->on_sleep = [&](milliseconds d) {
    if (d >= milliseconds(1000)) controls.cancel();
  };
  auto events = run(1, controls);
  // b was taken first; its second try ran after the cancel and received it; a was never taken.
  // The file's last check, a read of the whole file, is not made after a cancel: b is kept
  // as received, to be read back by a later run.
  EXPECT_EQ(server->request_count("b.bin"), 2u);
  EXPECT_EQ(server->request_count("a.bin"), 0u);
  EXPECT_EQ(terminal_of(events), EngineEvent(event::Cancelled{}));
  State s = saved_state();
  EXPECT_FALSE(s.files.at("b.bin").verified);
  EXPECT_EQ(s.files.at("b.bin").done, std::vector<bool>{true});
  EXPECT_EQ(s.files.count("a.bin"), 0u);
}

TEST_F(EngineRun, CancelSeenBeforeARetryAbandonsTheItem) {
  add("b.bin", 1000, false);
  server->fail("b.bin", 0, Fault::Status503, 1);
  EngineControls controls;
  server->on_request = [&](const FakeServer::Request&) { controls.cancel(); };
  auto events = run(1, controls);
  EXPECT_EQ(server->request_count("b.bin"), 1u);
  EXPECT_TRUE(backoffs().empty());
  EXPECT_TRUE(events_of<event::FileFailed>(events).empty());  // abandoned, not reported
  EXPECT_EQ(terminal_of(events), EngineEvent(event::Cancelled{}));
}

TEST_F(EngineRun, CancelledRunNeverEndsFinished) {
  add("a.bin", 1000, false);
  plan.items[0].action = PlanAction::already_complete();
  plan.needed_bytes = 0;
  EngineControls controls;
  controls.cancel();
  auto events = run(2, controls);
  EXPECT_EQ(terminal_of(events), EngineEvent(event::Cancelled{}));
  EXPECT_TRUE(events_of<event::FileStarted>(events).empty());
}

TEST_F(EngineRun, PausedRunTakesNoWorkAndCanStillBeCancelled) {
  add("a.bin", 1000, false);
  EngineControls controls;
  controls.pause();
  int pause_sleeps = 0;
  clock->on_sleep = [&](milliseconds d) {
    if (d == milliseconds(5) && ++pause_sleeps == 20) controls.cancel();
  };
  auto events = run(1, controls);
  EXPECT_TRUE(server->requests().empty());
  EXPECT_TRUE(events_of<event::FileStarted>(events).empty());
  EXPECT_EQ(terminal_of(events), EngineEvent(event::Cancelled{}));
}

// The durability step stands for one flush of the whole file system: what is on the disk
// when it runs is what a power loss keeps. Every state file written must name as done only
// slices that were already whole at the step before its write, and as complete only files
// whole then; the workers flush nothing themselves.
TEST_F(EngineRun, StateNamesOnlyBytesThatWereOnDiskAtTheFlushBeforeItsSave) {
  for (int i = 0; i < 24; ++i) add("f" + std::to_string(i) + ".bin", 700 + 300 * i, i % 2 == 0);
  std::mutex lock;
  std::map<std::string, std::vector<bool>> durable;  // per file, slices whole at the last step
  std::vector<std::string> wrong;                    // what a saved state claimed too early
  int steps = 0;
  auto check_saved = [&] {
    auto saved = load_state(dir.file(STATE_FILE_NAME), "g");
    if (!saved) return;
    for (const auto& [path, fs] : saved->files) {
      const std::vector<bool>& whole = durable[path];
      for (size_t k = 0; k < fs.done.size(); ++k)
        if (fs.done[k] && !(k < whole.size() && whole[k])) wrong.push_back(path + " slice " + std::to_string(k));
      if (fs.verified && std::find(whole.begin(), whole.end(), false) != whole.end()) wrong.push_back(path);
    }
  };
  EngineOptions o = options();
  o.timing.save_period = milliseconds(400);  // a save every other look of the saver
  o.durability_step = [&]() -> IoStatus {
    std::lock_guard<std::mutex> g(lock);
    check_saved();  // the last save was written after the step before this one
    for (const auto& [path, bytes] : contents) {
      auto on_disk = platform::read_file(dir.file(path));
      std::vector<bool>& whole = durable[path];
      whole.assign(chunk_count(bytes.size(), CHUNK), false);
      for (uint32_t k = 0; on_disk && on_disk->size() == bytes.size() && k < whole.size(); ++k) {
        const ByteRange r = slice_range(k, CHUNK, bytes.size());
        whole[k] = on_disk->compare(r.start, r.length(), bytes, r.start, r.length()) == 0;
      }
    }
    ++steps;
    return {};
  };
  // Slow enough requests that saves fall between them.
  server->on_request = [](const FakeServer::Request&) { std::this_thread::sleep_for(milliseconds(2)); };
  auto events = run_sync(input(4), std::move(o));
  EXPECT_EQ(terminal_of(events), EngineEvent(event::Finished{}));
  check_saved();  // the final save
  EXPECT_TRUE(wrong.empty()) << wrong.front();
  EXPECT_GE(steps, 3);
  for (const auto& [path, bytes] : contents) {
    EXPECT_TRUE(intact(path)) << path;
    EXPECT_TRUE(saved_state().files.at(path).verified) << path;
  }
}

// A failed flush may have cost bytes the run recorded: no state file names them, and the run
// does not end as if they were in place.
TEST_F(EngineRun, FailedFlushWritesNoStateAndStopsTheRun) {
  add("a.bin", 700, false);
  add("b.bin", 2500, true);
  EngineOptions o = options();
  const IoError failure = platform::os_error(5);
  o.durability_step = [&]() -> IoStatus { return err(failure); };
  auto events = run_sync(input(2), std::move(o));
  EXPECT_EQ(terminal_of(events),
            EngineEvent(event::Fatal{"I/O error on " + to_display_text(dir.path()) + ": " + failure.text()}));
  EXPECT_FALSE(platform::file_info(dir.file(STATE_FILE_NAME)).ok());
}

TEST_F(EngineRun, EmptyPlanFinishesAndSavesOnce) {
  auto events = run(0);  // max_workers 0 still runs one worker
  EXPECT_EQ(terminal_of(events), EngineEvent(event::Finished{}));
  EXPECT_TRUE(platform::file_info(dir.file(STATE_FILE_NAME)).ok());
}

TEST_F(EngineRun, EmptyFileThatCannotBeCreatedIsAFailedFile) {
  add("blocked/empty.txt", 0, false);
  add("ok/empty.txt", 0, false);
  dir.write("blocked", "a file where a folder should be");
  auto events = run();
  auto failed = events_of<event::FileFailed>(events);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].path, "blocked/empty.txt");
  EXPECT_TRUE(failed[0].error.starts_with("I/O error on ")) << failed[0].error;
  EXPECT_EQ(terminal_of(events), EngineEvent(event::FinishedWithFailures{1}));
  State s = saved_state();
  EXPECT_EQ(s.files.count("blocked/empty.txt"), 0u);
  EXPECT_EQ(s.files.at("ok/empty.txt"), (FileState{0, s.files.at("ok/empty.txt").mtime, {}, true}));
}

TEST_F(EngineRun, CreateEmptyCutsAnExistingFile) {
  add("e.txt", 0, false);
  dir.write("e.txt", "leftover");
  EXPECT_EQ(terminal_of(run()), EngineEvent(event::Finished{}));
  EXPECT_EQ(dir.read("e.txt"), "");
}

TEST_F(EngineRun, UnexpectedFailureInAWorkerStopsTheRunVisibly) {
  add("a.bin", 1000, false);
  server->fail_always("a.bin", Fault::Throw);
  auto events = run(2);
  EXPECT_EQ(terminal_of(events), EngineEvent(event::Fatal{"Lỗi nội bộ: scripted failure"}));
  EXPECT_EQ(saved_state().files.count("a.bin"), 0u);
}

TEST_F(EngineRun, StartEngineRunsDetachedAndClosesTheChannelAfterTheTerminalEvent) {
  add("a.bin", 2500, true);
  EngineHandle h = start_engine(input(3), options());
  auto events = drain_until_closed(h.events);
  EXPECT_EQ(terminal_of(events), EngineEvent(event::Finished{}));
  EXPECT_TRUE(intact("a.bin"));
  EXPECT_FALSE(h.controls.is_cancelled());
}

// ---------------------------------------------------------------------------------------
// Records across stops: a run never leaves a record that claims bytes it did not check

// A fixture over the real planner and probe, so that each run plans from what the last one
// left on disk and in the state file.
class EngineResume : public EngineRun {
 protected:
  Manifest manifest;

  EngineResume() {
    manifest.generated_at = "g";
    manifest.chunk_size = CHUNK;
  }

  // A file of the manifest, on the server; not on disk.
  FileEntry put(const std::string& path, size_t size, bool chunks, Policy policy = Policy::Replace) {
    std::string bytes = random_bytes(size, static_cast<uint32_t>(contents.size() + 7));
    FileEntry e = entry_for(path, bytes, CHUNK, chunks, policy);
    server->put(path, bytes);
    contents[path] = bytes;
    manifest.files.push_back(e);
    return e;
  }

  State state_on_disk() {
    auto s = load_state(dir.file(STATE_FILE_NAME), "g");
    return s ? *s : new_state("g");
  }

  // Plans from the disk and the state file, then runs.
  std::vector<EngineEvent> resume(uint32_t workers = 1, EngineControls controls = EngineControls()) {
    State s = state_on_disk();
    plan = plan_downloads(manifest, s, local_probe(dir.path()));
    return run_sync(input(workers, std::move(s)), options(), controls);
  }

  std::vector<uint64_t> starts_since(size_t mark, const std::string& path) const {
    std::vector<uint64_t> out;
    auto all = server->requests();
    for (size_t i = mark; i < all.size(); ++i)
      if (all[i].path == path) out.push_back(all[i].start);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(EngineResume, StopDuringARefetchLeavesNoStaleFlagsAndTheNextRunMendsTheFile) {
  put("big.pak", 5000, true);
  ASSERT_EQ(terminal_of(resume()), EngineEvent(event::Finished{}));
  ASSERT_TRUE(state_on_disk().files.at("big.pak").verified);

  // The file is damaged (a new time, a wrong middle); the run that fetches it again is
  // stopped after its first slice, before the other slices' items were taken.
  std::string bytes = contents.at("big.pak");
  std::fill(bytes.begin() + 1000, bytes.begin() + 3000, '\0');
  dir.write("big.pak", bytes);
  ASSERT_TRUE(platform::set_file_mtime(dir.file("big.pak"), 1000000000).ok());
  EngineControls controls;
  server->on_request = [&](const FakeServer::Request&) { controls.cancel(); };
  EXPECT_EQ(terminal_of(resume(1, controls)), EngineEvent(event::Cancelled{}));
  server->on_request = nullptr;

  // Only the slice fetched is recorded done.
  const FileState fs = state_on_disk().files.at("big.pak");
  EXPECT_FALSE(fs.verified);
  EXPECT_EQ(fs.done, (std::vector<bool>{false, false, false, false, true}));

  const size_t mark = server->requests().size();
  EXPECT_EQ(terminal_of(resume()), EngineEvent(event::Finished{}));
  EXPECT_TRUE(intact("big.pak"));
  EXPECT_EQ(starts_since(mark, "big.pak"), (std::vector<uint64_t>{0, 1000, 2000, 3000}));
  EXPECT_TRUE(state_on_disk().files.at("big.pak").verified);
}

// A file cut within the second of its recorded time keeps that time; once the run has
// written it back to its full size, only the state file can tell. A kill before the first
// periodic save must not leave the old verified record there.
TEST_F(EngineResume, VerifiedRecordLeavesTheDiskBeforeItsFileIsWritten) {
  put("big.pak", 5000, true);
  ASSERT_EQ(terminal_of(resume()), EngineEvent(event::Finished{}));
  const FileState before = state_on_disk().files.at("big.pak");
  ASSERT_TRUE(before.verified);

  dir.write("big.pak", contents.at("big.pak").substr(0, 2500));
  ASSERT_TRUE(platform::set_file_mtime(dir.file("big.pak"), before.mtime).ok());
  std::optional<FileState> at_first_request;
  server->on_request = [&](const FakeServer::Request&) {
    if (!at_first_request) at_first_request = state_on_disk().files.at("big.pak");
  };
  EXPECT_EQ(terminal_of(resume()), EngineEvent(event::Finished{}));
  server->on_request = nullptr;

  ASSERT_TRUE(at_first_request);
  EXPECT_FALSE(at_first_request->verified);
  EXPECT_TRUE(intact("big.pak"));
  EXPECT_TRUE(state_on_disk().files.at("big.pak").verified);
}

TEST_F(EngineResume, UnverifiedSlicesAreCheckedOnDiskAndOnlyWrongOnesFetched) {
  struct Case {
    const char* what;
    std::vector<bool> done;         // the record (not verified)
    std::vector<size_t> damaged;    // bytes flipped on disk
    std::vector<uint64_t> fetched;  // slice starts requested by the run
  };
  const std::vector<Case> cases = {
      {"all done, intact: nothing fetched", {true, true, true, true, true}, {}, {}},
      {"all done, one byte flipped: its slice only", {true, true, true, true, true}, {2500}, {2000}},
      {"all done, two slices damaged", {true, true, true, true, true}, {0, 4999}, {0, 4000}},
      {"some done, a done slice damaged: it and the missing one", {true, true, false, true, true}, {10}, {0, 2000}},
      {"some done, intact: the missing one only", {false, true, true, true, true}, {}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    contents.clear();
    manifest.files.clear();
    (void)platform::remove_file(dir.file(STATE_FILE_NAME));
    put("data.pak", 5000, true);
    std::string bytes = contents.at("data.pak");
    for (size_t i = 0; i < c.done.size(); ++i)
      if (!c.done[i]) std::fill(bytes.begin() + 1000 * i, bytes.begin() + 1000 * (i + 1), '\0');
    for (size_t at : c.damaged) bytes[at] ^= 0x5A;
    dir.write("data.pak", bytes);
    State s = new_state("g");
    s.files["data.pak"] = FileState{5000, 0, c.done, false};
    ASSERT_TRUE(save_state(s, dir.file(STATE_FILE_NAME)).ok());

    const size_t mark = server->requests().size();
    auto events = resume(2);
    EXPECT_EQ(terminal_of(events), EngineEvent(event::Finished{}));
    EXPECT_TRUE(intact("data.pak"));
    EXPECT_EQ(starts_since(mark, "data.pak"), c.fetched);
    const FileState fs = state_on_disk().files.at("data.pak");
    EXPECT_TRUE(fs.verified);
    EXPECT_EQ(fs.done, std::vector<bool>(5, true));
  }
}

// Another program writes into the files while a run goes on (a player's tool, the game
// itself). Nothing it changed is ever recorded verified or ends the run Finished: a write
// into a file still being fetched is caught by the file's last check and fetched again; a
// write into a file already checked fails that file at the end of the run.
TEST_F(EngineRun, AnotherProgramsWritesAreNeverTrusted) {
  struct Case {
    const char* what;
    std::function<void(TempDir&, const std::string& a, const std::string& b)> write;  // when a.bin is first asked for
    bool b_trusted;     // b.bin (checked before the write) ends intact and verified
    size_t a_requests;  // requests for a.bin: its 3 slices, and those fetched again
  };
  auto flip = [](std::string s, size_t at) {
    s[at] ^= 0x01;
    return s;
  };
  const std::vector<Case> cases = {
      {"nothing else writes", [](TempDir&, const std::string&, const std::string&) {}, true, 3},
      {"same-size write into a checked file",
       [&](TempDir& d, const std::string&, const std::string& b) { d.write("b.bin", flip(b, 10)); }, false, 3},
      {"a checked file cut",
       [](TempDir& d, const std::string&, const std::string& b) { d.write("b.bin", b.substr(0, 500)); }, false, 3},
      {"a checked file appended to",
       [](TempDir& d, const std::string&, const std::string& b) { d.write("b.bin", b + "more"); }, false, 3},
      {"same-size write into a received slice of the file being fetched",
       [&](TempDir& d, const std::string&, const std::string&) {
         auto now = platform::read_file(d.file("a.bin"));
         d.write("a.bin", flip(*now, 2100));
       },
       true, 4},
      {"the file being fetched cut below its received slices",
       [](TempDir& d, const std::string&, const std::string&) {
         auto now = platform::read_file(d.file("a.bin"));
         d.write("a.bin", now->substr(0, 500));
       },
       true, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir folder;
    auto srv = std::make_shared<FakeServer>();
    const std::string a = random_bytes(3000, 41), b = random_bytes(3000, 42);
    srv->put("a.bin", a);
    srv->put("b.bin", b);
    Plan p;
    p.chunk_size = CHUNK;
    p.needed_bytes = 6000;
    // Taken last to first: b's slices, then a's from the last one down; a's slices 2 and 1
    // are written before the write comes with the request for slice 0.
    p.items.push_back({entry_for("a.bin", a, CHUNK, true), PlanAction::fetch({0, 1, 2})});
    p.items.push_back({entry_for("b.bin", b, CHUNK, true), PlanAction::fetch({0, 1, 2})});
    bool written = false;
    srv->on_request = [&](const FakeServer::Request& r) {
      if (r.path == "a.bin" && r.start == 0 && !written) {
        written = true;
        c.write(folder, a, b);
      }
    };
    EngineOptions o = fast_options(clock);
    o.make_source = fake_sources(srv);
    auto events = run_sync(EngineInput{p, "fake://content", folder.path(), 1, new_state("g")}, o);
    EXPECT_TRUE(written);
    EXPECT_EQ(folder.read("a.bin"), a);
    auto saved = load_state(folder.file(STATE_FILE_NAME), "g");
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->files.at("a.bin").verified);
    EXPECT_EQ(saved->files.at("b.bin").verified, c.b_trusted);
    if (c.b_trusted) {
      EXPECT_EQ(terminal_of(events), EngineEvent(event::Finished{}));
      EXPECT_EQ(folder.read("b.bin"), b);
    } else {
      EXPECT_EQ(terminal_of(events), EngineEvent(event::FinishedWithFailures{1}));
      const auto failed = events_of<event::FileFailed>(events);
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0].path, "b.bin");
      EXPECT_EQ(failed[0].error, "the file changed on disk after it was checked");
    }
    EXPECT_EQ(srv->request_count("a.bin"), c.a_requests);
  }
}

TEST_F(EngineRun, CheckOfALongerFileCutsItToItsSize) {
  // Every slice recorded and intact, but bytes were appended after the plan saw the file.
  const std::string bytes = random_bytes(2500, 12);
  FileEntry e = entry_for("v.bin", bytes, CHUNK, true);
  server->put("v.bin", bytes);
  contents["v.bin"] = bytes;
  dir.write("v.bin", bytes + "appended");
  plan.items.push_back({e, PlanAction::verify_only()});
  State s = new_state("g");
  s.files["v.bin"] = FileState{2500, 0, {true, true, true}, false};
  auto events = run_sync(input(1, s), options());
  EXPECT_EQ(terminal_of(events), EngineEvent(event::Finished{}));
  EXPECT_TRUE(intact("v.bin"));
  EXPECT_EQ(server->ranges(), (std::vector<ByteRange>{{2000, 2500}}));  // the last slice only
}

TEST_F(EngineResume, CutFileKeepsTheReceivedSlicesItStillHolds) {
  // The record says every slice is done, but the file was cut: the slices it still holds are
  // read back and kept, the rest is fetched, once, in the one item of the file.
  put("data.pak", 5000, true);
  dir.write("data.pak", contents.at("data.pak").substr(0, 3000));
  State s = new_state("g");
  s.files["data.pak"] = FileState{5000, 0, std::vector<bool>(5, true), false};
  ASSERT_TRUE(save_state(s, dir.file(STATE_FILE_NAME)).ok());
  auto events = resume(3);
  EXPECT_EQ(terminal_of(events), EngineEvent(event::Finished{}));
  EXPECT_EQ(events_of<event::FileStarted>(events).size(), 1u);
  EXPECT_EQ(starts_since(0, "data.pak"), (std::vector<uint64_t>{3000, 4000}));
  EXPECT_TRUE(intact("data.pak"));
}

TEST_F(EngineResume, InstallOnceFileBlockedByAFolderFailsWithTheIoText) {
  put("once.cfg", 1500, false, Policy::InstallOnce);
  put("empty-once.txt", 0, false, Policy::InstallOnce);
  ASSERT_TRUE(platform::create_dirs(dir.file("once.cfg")).ok());
  ASSERT_TRUE(platform::create_dirs(dir.file("empty-once.txt")).ok());
  auto events = resume();
  EXPECT_EQ(terminal_of(events), EngineEvent(event::FinishedWithFailures{2}));
  auto failed = events_of<event::FileFailed>(events);
  ASSERT_EQ(failed.size(), 2u);
  for (const auto& f : failed) EXPECT_TRUE(f.error.starts_with("I/O error on ")) << f.path << ": " << f.error;
  EXPECT_TRUE(server->requests().empty());  // nothing fetched for a file that cannot be put in place
  EXPECT_FALSE(platform::file_info(dir.file(std::string("once.cfg") + STAGING_SUFFIX)).ok());
}

TEST_F(EngineRun, StopTakesEffectBetweenSlicesOfAFileWithoutSliceHashes) {
  add("plain.pak", 64 * CHUNK, false);
  EngineControls controls;
  server->on_request = [&](const FakeServer::Request& r) {
    if (r.start == 2 * CHUNK) controls.cancel();
  };
  auto events = run(1, controls);
  EXPECT_EQ(terminal_of(events), EngineEvent(event::Cancelled{}));
  EXPECT_EQ(server->request_count("plain.pak"), 3u);  // the slice under way ends, no other starts
  EXPECT_TRUE(events_of<event::FileFailed>(events).empty());
  const FileState fs = saved_state().files.at("plain.pak");
  EXPECT_FALSE(fs.verified);
  std::vector<bool> expected(64, false);
  expected[0] = expected[1] = expected[2] = true;
  EXPECT_EQ(fs.done, expected);
}

TEST_F(EngineRun, PauseBetweenSlicesWaitsAndGoesOnWithoutRefetching) {
  add("plain.pak", 8 * CHUNK, false);
  EngineControls controls;
  int requests_while_paused = 0;
  server->on_request = [&](const FakeServer::Request& r) {
    if (controls.is_paused()) ++requests_while_paused;
    if (r.start == 2 * CHUNK) controls.pause();
  };
  int pause_sleeps = 0;
  clock->on_sleep = [&](milliseconds d) {
    if (d == milliseconds(5) && controls.is_paused() && ++pause_sleeps == 10) controls.resume();
  };
  auto events = run(1, controls);
  EXPECT_EQ(terminal_of(events), EngineEvent(event::Finished{}));
  EXPECT_EQ(pause_sleeps, 10);
  EXPECT_EQ(requests_while_paused, 0);                // the pause held from the next slice on
  EXPECT_EQ(server->request_count("plain.pak"), 8u);  // every slice once
  EXPECT_TRUE(intact("plain.pak"));
  EXPECT_TRUE(backoffs().empty());
}

TEST_F(EngineRun, SystemStaysAwakeWhileTheRunWorksButNotWhilePaused) {
  const struct {
    const char* what;
    bool pause_once_awake;   // pause as soon as the system is asked to stay awake, resume when let go
    bool paused_from_start;  // then cancelled
    std::vector<bool> calls;
  } cases[] = {
      {"a run without a pause", false, false, {true, false}},
      {"a run paused in the middle", true, false, {true, false, true, false}},
      {"a run paused from its start", false, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    plan = Plan{};
    plan.chunk_size = CHUNK;
    add(std::string("awake-") + c.what, 4 * CHUNK, false);
    EngineControls controls;
    if (c.paused_from_start) controls.pause();
    std::mutex lock;
    std::condition_variable changed;
    std::vector<bool> calls;
    EngineOptions o = options();
    o.keep_awake = [&](bool on) {
      std::lock_guard<std::mutex> g(lock);
      calls.push_back(on);
      changed.notify_all();
      if (c.pause_once_awake && on && calls.size() == 1) controls.pause();
      if (c.pause_once_awake && !on && controls.is_paused()) controls.resume();
    };
    // No slice is fetched before the hold has begun, so the run cannot end before it.
    server->on_request = [&](const FakeServer::Request&) {
      std::unique_lock<std::mutex> g(lock);
      changed.wait_for(g, std::chrono::seconds(30), [&] { return !calls.empty(); });
    };
    int pause_sleeps = 0;
    clock->on_sleep = [&](milliseconds d) {
      if (c.paused_from_start && d == milliseconds(5) && ++pause_sleeps == 20) controls.cancel();
    };
    auto events = run_sync(input(1), o, controls);
    EXPECT_EQ(terminal_of(events),
              c.paused_from_start ? EngineEvent(event::Cancelled{}) : EngineEvent(event::Finished{}));
    std::lock_guard<std::mutex> g(lock);
    EXPECT_EQ(calls, c.calls);
  }
}

TEST_F(EngineRun, FilesDeeperThan300CharactersInstall) {
  std::string deep;
  for (char c = 'a'; c < 'g'; ++c) deep += std::string(50, c) + "/";
  add(deep + "chunked.pak", 3 * CHUNK + 100, true);
  add(deep + "plain.pak", 2 * CHUNK, false);
  add(deep + "once.cfg", 700, true, Policy::InstallOnce);
  auto events = run();
  EXPECT_EQ(terminal_of(events), EngineEvent(event::Finished{}));
  for (const auto& [path, bytes] : contents) {
    EXPECT_GT(local_path(dir.path(), path).size(), 300u) << path;
    EXPECT_TRUE(intact(path)) << path;
  }
  EXPECT_EQ(saved_state().files.size(), 2u);
}

TEST_F(EngineRun, FullDiskShortfallCountsOnlySlicesKept) {
  // 8 MiB slices, so that one slice shows in the message's two decimals of a GiB.
  constexpr uint64_t BIG = 8 << 20;
  plan.chunk_size = BIG;
  const std::string bytes = random_bytes(3 * BIG, 5);
  FileEntry e = entry_for("a.bin", bytes, BIG, true);
  contents["a.bin"] = bytes;
  plan.items.push_back({e, PlanAction::fetch({0, 1, 2})});
  plan.needed_bytes = 3 * BIG;
  // Slice 2 (taken first) arrives wrong, then right after the back-off; slice 1 then meets
  // a full disk. Kept: one slice; received: two.
  server->put("a.bin", std::string(bytes.size(), 'x'));
  clock->on_sleep = [&](milliseconds d) {
    if (d >= milliseconds(1000)) server->put("a.bin", bytes);
  };
  server->fail("a.bin", BIG, Fault::DiskFullRead, 1);
  auto events = run(1);
  EXPECT_EQ(terminal_of(events), EngineEvent(event::Fatal{disk_full_message(dir.path(), 3 * BIG, BIG)}));
  EXPECT_NE(disk_full_message(dir.path(), 3 * BIG, BIG), disk_full_message(dir.path(), 3 * BIG, 2 * BIG));
}

TEST_F(EngineRun, SliceSizeZeroWithOnlyEmptyFilesFinishes) {
  plan.chunk_size = 0;
  add("a.txt", 0, false);
  plan.items.push_back({entry_for("b.txt", "", 1, false), PlanAction::already_complete()});
  dir.write("b.txt", "");
  EXPECT_EQ(terminal_of(run()), EngineEvent(event::Finished{}));
  EXPECT_EQ(saved_state().files.size(), 2u);
}

// ---------------------------------------------------------------------------------------
// Mirrors: the same content on two bases

class EngineMirrors : public EngineRun {
 protected:
  std::shared_ptr<FakeServer> mirror = std::make_shared<FakeServer>();

  // Empty servers and an empty plan, for the next case of a table.
  void start_over() {
    server = std::make_shared<FakeServer>();
    mirror = std::make_shared<FakeServer>();
    contents.clear();
    plan = Plan{};
    plan.chunk_size = CHUNK;
  }

  // The first base is `server`, the second `mirror`, which holds every added object.
  std::vector<EngineEvent> run_mirrored(milliseconds base_return) {
    for (const auto& [path, bytes] : contents) mirror->put(path, bytes);
    EngineInput in = input(1);
    in.content_base = "fake://first";
    in.content_bases = {"fake://first", "fake://second"};
    EngineOptions o = options();
    o.timing.base_return = base_return;
    o.make_source = [first = server, second = mirror](const std::string& base) {
      return std::make_unique<FakeSource>(base == "fake://first" ? first : second);
    };
    return run_sync(std::move(in), std::move(o));
  }
};

constexpr milliseconds NEVER_BACK{std::chrono::hours(1000)};

struct BlamedCase {
  const char* name;
  Fault fault;         // on the first base, for slice 1 once
  const char* reason;  // found in the switch's reason
};

class EngineMirrorBlame : public EngineMirrors, public ::testing::WithParamInterface<BlamedCase> {};

TEST_P(EngineMirrorBlame, FailureTheBaseIsToBlameForMovesOnWithoutABackoff) {
  const BlamedCase& c = GetParam();
  add("a.bin", 3000, false);  // one item: slices 0, 1, 2
  server->fail("a.bin", 1000, c.fault, 1);
  auto events = run_mirrored(NEVER_BACK);
  EXPECT_EQ(terminal_of(events), EngineEvent(event::Finished{}));
  EXPECT_TRUE(intact("a.bin"));
  EXPECT_TRUE(backoffs().empty());
  auto moved = events_of<event::SourceSwitched>(events);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].from, "fake://first");
  EXPECT_EQ(moved[0].to, "fake://second");
  EXPECT_NE(moved[0].reason.find(c.reason), std::string::npos) << moved[0].reason;
  // Slice 0 came from the first base; the rest of the try went on on the second.
  std::vector<uint64_t> starts;
  for (const auto& r : mirror->requests()) starts.push_back(r.start);
  EXPECT_EQ(starts, (std::vector<uint64_t>{1000, 2000}));
}

INSTANTIATE_TEST_SUITE_P(Faults, EngineMirrorBlame,
                         ::testing::Values(BlamedCase{"server_error", Fault::Status503, "503"},
                                           BlamedCase{"broken_body", Fault::BrokenBody, "connection reset"},
                                           BlamedCase{"short_body", Fault::ShortBody, "short body on slice 1"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(EngineMirrors, MissingObjectOrNoConnectionOnTheFirstBaseMovesOn) {
  for (bool refuse : {false, true}) {
    const std::string name = refuse ? "refused.bin" : "missing.bin";
    SCOPED_TRACE(name);
    start_over();
    add(name, 2500, true);
    if (refuse)
      server->refuse = FetchError::transport(IoError::other("Connection refused"), "fake:/" + name);
    else
      server = std::make_shared<FakeServer>();  // lags: the object is not there yet
    auto events = run_mirrored(NEVER_BACK);
    EXPECT_EQ(terminal_of(events), EngineEvent(event::Finished{}));
    EXPECT_TRUE(intact(name));
    EXPECT_TRUE(backoffs().empty());
    EXPECT_EQ(events_of<event::SourceSwitched>(events).size(), 1u);
    EXPECT_EQ(server->requests().size(), 1u);
    EXPECT_EQ(mirror->requests().size(), 3u);
  }
}

// Wrong bytes from one base (a damaged copy on a CDN edge) are never kept: the slice, or
// the whole file without slice hashes, goes on at once on the next base.
TEST_F(EngineMirrors, HashMismatchMovesTheWorkToTheNextBase) {
  for (bool chunks : {true, false}) {
    SCOPED_TRACE(chunks);
    start_over();
    add("a.bin", 3000, chunks);
    std::string wrong = contents.at("a.bin");
    wrong[1500] ^= 1;
    server->put("a.bin", wrong);
    auto events = run_mirrored(NEVER_BACK);
    EXPECT_EQ(terminal_of(events), EngineEvent(event::Finished{}));
    EXPECT_TRUE(intact("a.bin"));
    EXPECT_TRUE(backoffs().empty());
    auto moved = events_of<event::SourceSwitched>(events);
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].reason, chunks ? "hash mismatch (slice Some(1))" : "hash mismatch (slice None)");
    EXPECT_TRUE(saved_state().files.at("a.bin").verified);
  }
}

// The same wrong bytes on every base: the manifest is the likely fault, the file fails at
// once (no back-off, no second round) and says so.
TEST_F(EngineMirrors, WrongBytesOnEveryBaseFailTheFileAndBlameTheManifest) {
  add("a.bin", 3000, true);
  std::string& bytes = contents.at("a.bin");
  bytes[1500] ^= 1;
  server->put("a.bin", bytes);
  auto events = run_mirrored(NEVER_BACK);
  EXPECT_EQ(terminal_of(events), EngineEvent(event::FinishedWithFailures{1}));
  auto failed = events_of<event::FileFailed>(events);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].error,
            "hash mismatch (slice Some(1)) from every content base: the manifest itself is the likely fault");
  EXPECT_TRUE(backoffs().empty());
  EXPECT_EQ(server->request_count("a.bin"), 2u);  // slices 2 and 1
  EXPECT_EQ(mirror->request_count("a.bin"), 2u);  // slice 1 once, then slice 0 where the worker now is
}

// A base that ignores Range requests stops nothing while another base serves ranges; it
// serves no more slices in this run. Only when every base ignores them is the run stopped.
TEST_F(EngineMirrors, ServerIgnoringRangesIsSetAsideWhileAnotherServesThem) {
  for (bool both : {false, true}) {
    SCOPED_TRACE(both);
    start_over();
    add("a.bin", 3000, true);
    add("b.bin", 3000, true);
    server->fail_always("a.bin", Fault::WholeObject);
    server->fail_always("b.bin", Fault::WholeObject);
    if (both) {
      for (const char* name : {"a.bin", "b.bin"}) mirror->fail_always(name, Fault::WholeObject);
    }
    auto events = run_mirrored(milliseconds(0));
    auto aside = events_of<event::SourceSetAside>(events);
    if (both) {
      EXPECT_EQ(terminal_of(events), EngineEvent(event::Fatal{Verdict::range_ignored("b.bin").text()}));
      continue;
    }
    EXPECT_EQ(terminal_of(events), EngineEvent(event::Finished{}));
    EXPECT_TRUE(intact("a.bin"));
    EXPECT_TRUE(intact("b.bin"));
    EXPECT_TRUE(backoffs().empty());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(aside[0].base, "fake://first");
    // Even with an immediate return period, nothing more goes to the first base.
    EXPECT_EQ(server->requests().size(), 1u);
  }
}

// A base that sends wrong bytes again and again (a damaged copy of everything) is set aside
// for the run (noted once) and no worker returns to it.
TEST_F(EngineMirrors, BaseThatKeepsSendingWrongBytesIsSetAsideForTheRun) {
  for (const char* name : {"a.bin", "b.bin", "c.bin", "d.bin", "e.bin"}) {
    add(name, 1000, true);
    server->put(name, std::string(1000, 'x'));
  }
  auto events = run_mirrored(milliseconds(0));
  EXPECT_EQ(terminal_of(events), EngineEvent(event::Finished{}));
  auto aside = events_of<event::SourceSetAside>(events);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(aside[0].base, "fake://first");
  EXPECT_EQ(aside[0].reason, "hash mismatch (slice Some(0))");
  EXPECT_EQ(server->requests().size(), size_t{BaseHealth::SET_ASIDE_AFTER});
  EXPECT_EQ(mirror->requests().size(), 5u);
  EXPECT_TRUE(backoffs().empty());
}

TEST_F(EngineMirrors, EveryBaseFailingCountsOneTryAndBacksOff) {
  add("a.bin", 1000, true);
  server->fail_always("a.bin", Fault::Status503);
  mirror->fail_always("a.bin", Fault::Status503);
  auto events = run_mirrored(NEVER_BACK);
  EXPECT_EQ(terminal_of(events), EngineEvent(event::FinishedWithFailures{1}));
  // Three tries, each on both bases in turn, starting where the last one moved to. A busy
  // base is never set aside: it may come back.
  EXPECT_EQ(server->request_count("a.bin"), 3u);
  EXPECT_EQ(mirror->request_count("a.bin"), 3u);
  EXPECT_EQ(backoffs(), (std::vector<milliseconds>{milliseconds(1000), milliseconds(2000)}));
  EXPECT_EQ(events_of<event::SourceSwitched>(events).size(), 6u);
  EXPECT_TRUE(events_of<event::SourceSetAside>(events).empty());
}

TEST_F(EngineMirrors, WorkerReturnsToTheFirstBaseOnceThePeriodHasPassed) {
  struct Case {
    milliseconds base_return;
    size_t mirror_requests;
    size_t switches;
  };
  for (const Case& c : {Case{milliseconds(0), 1, 2}, Case{NEVER_BACK, 3, 1}}) {
    const std::string name = "a" + std::to_string(c.switches) + ".bin";
    SCOPED_TRACE(name);
    start_over();
    add(name, 3000, true);                          // three items, slice 2 taken first
    server->fail(name, 2000, Fault::Status503, 1);  // moves the worker to the mirror
    auto events = run_mirrored(c.base_return);
    EXPECT_EQ(terminal_of(events), EngineEvent(event::Finished{}));
    EXPECT_TRUE(intact(name));
    EXPECT_EQ(mirror->requests().size(), c.mirror_requests);
    auto moved = events_of<event::SourceSwitched>(events);
    ASSERT_EQ(moved.size(), c.switches);
    if (c.switches == 2) {
      EXPECT_EQ(moved[1], (event::SourceSwitched{"fake://second", "fake://first", ""}));
    }
  }
}

TEST_F(EngineRun, SpeedCapHoldsAllWorkersTogetherUnderItsRate) {
  add("a.bin", 4000, true);
  add("b.bin", 4000, true);
  EngineInput in = input(4);
  in.max_speed = 2000;  // bytes per second
  const auto start = clock->now();
  auto events = run_sync(std::move(in), options());
  const auto took = clock->now() - start;
  EXPECT_EQ(terminal_of(events), EngineEvent(event::Finished{}));
  EXPECT_TRUE(intact("a.bin"));
  EXPECT_TRUE(intact("b.bin"));
  // 8000 bytes at 2000 per second from an empty bucket take at least 4 s of the run's clock,
  // whatever the number of workers. (Sleeps of several threads all move this clock on, so it
  // gives no upper bound; the speed-cap benchmark measures the real time.)
  EXPECT_GE(took, milliseconds(3990));
}

TEST_F(EngineRun, CancelOrPauseCutsAWaitForTheSpeedCapShort) {
  // At 1 byte per second the first slice's 1000 bytes owe a wait of 1000 s.
  for (bool pause : {false, true}) {
    SCOPED_TRACE(pause ? "pause" : "cancel");
    const std::string name = pause ? "p.bin" : "c.bin";
    add(name, 3000, true);
    EngineControls controls;
    server->on_request = [&](const FakeServer::Request&) { pause ? controls.pause() : controls.cancel(); };
    int pause_sleeps = 0;
    clock->on_sleep = [&](milliseconds d) {
      if (pause && controls.is_paused() && d == milliseconds(5) && ++pause_sleeps == 20) controls.cancel();
    };
    EngineInput in = input(1);
    in.max_speed = 1;
    const auto start = clock->now();
    auto events = run_sync(std::move(in), options(), controls);
    EXPECT_LT(clock->now() - start, std::chrono::seconds(100));
    EXPECT_EQ(terminal_of(events), EngineEvent(event::Cancelled{}));
    // The slice whose wait was cut short is not kept as received.
    const State s = saved_state();
    for (const auto& [path, file] : s.files) EXPECT_EQ(file.done, std::vector<bool>(3, false)) << path;
    server->on_request = nullptr;
    plan = Plan{};
    plan.chunk_size = CHUNK;
  }
}

}  // namespace
}  // namespace tavlo
