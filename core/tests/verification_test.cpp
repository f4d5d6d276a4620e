// The verification pass: which files count as intact, the State it builds, its events,
// and pausing and cancelling in the middle of a file.
#include "core/engine/verification.h"

#include <gtest/gtest.h>

#include <filesystem>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "core/tests/engine_fixtures.h"
#include "core/platform/platform.h"
#include "tests/support/temp_dir.h"

namespace tavlo {
namespace {

using namespace testing;
using std::chrono::milliseconds;

constexpr uint64_t CHUNK = 1000;

// A clock whose readings the test watches: every now() moves time by `per_now` and calls
// on_now with the number of readings so far; sleeps move time and call on_sleep.
class WatchedClock final : public EngineClock {
 public:
  TimePoint now() override {
    t_ += per_now;
    ++nows;
    if (on_now) on_now(nows);
    return TimePoint{} + t_;
  }
  void sleep_for(milliseconds d) override {
    t_ += d;
    ++sleeps;
    if (on_sleep) on_sleep(sleeps);
  }
  milliseconds per_now{0};
  int nows = 0;
  int sleeps = 0;
  std::function<void(int)> on_now;
  std::function<void(int)> on_sleep;

 private:
  std::chrono::nanoseconds t_{0};
};

class Verification : public ::testing::Test {
 protected:
  TempDir dir;
  Manifest manifest;
  std::shared_ptr<WatchedClock> clock = std::make_shared<WatchedClock>();
  EngineControls controls;
  EventChannel ch = EventChannel::make();

  Verification() {
    manifest.generated_at = "gen-7";
    manifest.chunk_size = CHUNK;
  }

  // Adds a manifest entry for content; `on_disk` is what the folder holds (nullopt: nothing).
  FileEntry add(const std::string& path, const std::string& content, std::optional<std::string> on_disk,
                Policy policy = Policy::Replace) {
    FileEntry e = entry_for(path, content, CHUNK, false, policy);
    manifest.files.push_back(e);
    if (on_disk) dir.write(path, *on_disk);
    return e;
  }

  VerificationOptions options() {
    VerificationOptions o;
    o.clock = clock;
    return o;
  }

  State run() { return run_verification(manifest, dir.path(), ch.sender, controls, options()); }

  std::vector<EngineEvent> events() {
    ch.sender.release();
    return take_all(ch.receiver);
  }

  int64_t mtime_of(const std::string& path) { return platform::file_info(dir.file(path))->mtime; }
};

TEST_F(Verification, OnlyIntactReplaceFilesEnterTheState) {
  const std::string good = random_bytes(2500, 1);
  const std::string changed = [&] {
    std::string s = good;
    s[1234] ^= 1;
    return s;
  }();
  add("good.bin", good, good);
  add("one-byte-changed.bin", good, changed);
  add("too-long.bin", good, good + "x");
  add("too-short.bin", good, good.substr(1));
  add("missing.bin", good, std::nullopt);
  add("empty.txt", "", "");
  add("empty-but-not.txt", "", "x");
  add("once-present.cfg", "publisher's", "user's own", Policy::InstallOnce);
  add("once-missing.cfg", "publisher's", std::nullopt, Policy::InstallOnce);
  add("sub/dir-in-place.bin", good, std::nullopt);
  std::filesystem::create_directories(dir.file("sub/dir-in-place.bin"));

  std::vector<std::pair<std::string, FileCheck>> checks;
  State s = run_verification(manifest, dir.path(), ch.sender, controls, options(),
                             [&](const FileEntry& e, FileCheck c) { checks.emplace_back(e.path, c); });
  const std::vector<std::pair<std::string, FileCheck>> want = {
      {"good.bin", FileCheck::Intact},          {"one-byte-changed.bin", FileCheck::Wrong},
      {"too-long.bin", FileCheck::Wrong},       {"too-short.bin", FileCheck::Wrong},
      {"missing.bin", FileCheck::Missing},      {"empty.txt", FileCheck::Intact},  // the hash of no bytes matches
      {"empty-but-not.txt", FileCheck::Wrong},  {"once-present.cfg", FileCheck::Intact},     // present is enough
      {"once-missing.cfg", FileCheck::Missing}, {"sub/dir-in-place.bin", FileCheck::Wrong},  // a folder is not the file
  };
  EXPECT_EQ(checks, want);

  State expected = new_state("gen-7");
  expected.files["good.bin"] = FileState{2500, mtime_of("good.bin"), {true, true, true}, true};
  expected.files["empty.txt"] = FileState{0, mtime_of("empty.txt"), {}, true};
  EXPECT_EQ(s, expected);
}

#ifndef _WIN32
// A FIFO (or any non-regular file) where an entry belongs is reported as such and never
// opened: opening a FIFO for reading waits for a writer that never comes.
TEST_F(Verification, PipeWhereAFileBelongsIsNeverOpened) {
  const std::string bytes = "0123456789";
  manifest.files = {entry_for("pipe.bin", bytes, CHUNK, false, Policy::Replace),
                    entry_for("once.cfg", bytes, CHUNK, false, Policy::InstallOnce)};
  ASSERT_EQ(::mkfifo(dir.file("pipe.bin").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(dir.file("once.cfg").c_str(), 0600), 0);
  VerificationOptions o = options();
  o.keep_matching_slices = true;
  std::vector<FileCheck> checks;
  State s = run_verification(manifest, dir.path(), ch.sender, controls, o,
                             [&](const FileEntry&, FileCheck k) { checks.push_back(k); });
  EXPECT_EQ(checks, (std::vector<FileCheck>{FileCheck::NotAFile, FileCheck::NotAFile}));
  EXPECT_TRUE(s.files.empty());
}
#endif

TEST_F(Verification, WrongSizeIsRejectedWithoutReading) {
  const std::string content = random_bytes(5000, 2);
  FileEntry e = add("f.bin", content, content + content);
  int reads = 0;
  EXPECT_EQ(check_file(dir.path(), e, [&](uint64_t) { return ++reads, true; }), FileCheck::Wrong);
  EXPECT_EQ(reads, 0);
}

// A changed file with chunk hashes keeps the slices that still match at the manifest's
// boundaries, recorded done but unverified; anything else is left as the plain pass leaves
// it: no record. The pass never writes: a file of another size keeps it until the engine
// run, which comes after the free-space check.
TEST_F(Verification, KeepsTheSlicesOfAChangedFileThatStillMatch) {
  const std::string now = random_bytes(5500, 3);  // 6 slices, the last 500 bytes
  auto flip = [](std::string s, std::initializer_list<size_t> at) {
    for (size_t i : at) s[i] ^= 0x20;
    return s;
  };
  struct Case {
    const char* what;
    std::string on_disk;
    bool chunked = true;
    bool keep = true;
    std::optional<std::vector<bool>> done;  // nullopt: no record, file left as it was
  };
  const std::vector<Case> cases = {
      {"three slices changed", flip(now, {1500, 2999, 5499}), true, true,
       std::vector<bool>{true, false, false, true, true, false}},
      {"grows: four whole slices on disk, then half of the fifth", now.substr(0, 4500), true, true,
       std::vector<bool>{true, true, true, true, false, false}},
      {"shrinks: every slice matches, bytes beyond cut", now + random_bytes(1700, 4), true, true,
       std::vector<bool>{true, true, true, true, true, true}},
      {"shrinks with a changed slice", flip(now, {10}) + "tail", true, true,
       std::vector<bool>{false, true, true, true, true, true}},
      {"no slice matches", random_bytes(5500, 5), true, true, std::nullopt},
      {"no chunk hashes", flip(now, {0}), false, true, std::nullopt},
      {"the pass only reads", flip(now, {0}), true, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir folder;
    Manifest m = manifest;
    m.files = {entry_for("pack.bin", now, CHUNK, c.chunked, Policy::Replace)};
    folder.write("pack.bin", c.on_disk);
    VerificationOptions o = options();
    o.keep_matching_slices = c.keep;
    std::vector<FileCheck> checks;
    State s = run_verification(m, folder.path(), ch.sender, controls, o,
                               [&](const FileEntry&, FileCheck k) { checks.push_back(k); });
    EXPECT_EQ(checks, std::vector<FileCheck>{FileCheck::Wrong});
    EXPECT_EQ(folder.read("pack.bin"), c.on_disk);
    if (!c.done) {
      EXPECT_TRUE(s.files.empty());
      continue;
    }
    ASSERT_EQ(s.files.count("pack.bin"), 1u);
    EXPECT_EQ(s.files.at("pack.bin"), (FileState{5500, 0, *c.done, false}));
  }
}

// A changed file with block sums is left unrecorded after its first check, and read no more
// than a pass that keeps nothing reads it: the engine rebuilds it from one scan of the old
// copy, which finds the matching slices too.
TEST_F(Verification, AChangedFileWithBlockSumsIsLeftToTheRebuild) {
  const std::string now = random_bytes(5500, 7);
  for (const std::string& disk : {std::string(now).replace(1500, 1, "x"), now.substr(0, 4500)}) {
    SCOPED_TRACE(disk.size());
    TempDir folder;
    Manifest m = manifest;
    m.files = {entry_for("pack.bin", now, CHUNK, true, Policy::Replace)};
    m.files[0].blocks = BlockSumsRef{hash_bytes("sums"), 100};
    folder.write("pack.bin", disk);
    // Clock readings: one at the start and one per read.
    auto readings = [&](bool keep) {
      const int before = clock->nows;
      VerificationOptions o = options();
      o.keep_matching_slices = keep;
      std::vector<FileCheck> checks;
      State s = run_verification(m, folder.path(), ch.sender, controls, o,
                                 [&](const FileEntry&, FileCheck k) { checks.push_back(k); });
      EXPECT_EQ(checks, std::vector<FileCheck>{FileCheck::Wrong});
      EXPECT_TRUE(s.files.empty());
      return clock->nows - before;
    };
    EXPECT_EQ(readings(true), readings(false));
  }
}

// A cancel during the second read ends the pass like any cancel in hashing: the file is
// neither recorded nor resized, and the next file is not looked at.
TEST_F(Verification, CancelWhileKeepingSlicesStopsThePass) {
  const std::string now = random_bytes(5500, 6);
  const std::string disk = now.substr(1) + "xy";
  manifest.files = {entry_for("pack.bin", now, CHUNK, true, Policy::Replace),
                    entry_for("next.bin", now, CHUNK, true, Policy::Replace)};
  dir.write("pack.bin", disk);
  dir.write("next.bin", now);
  VerificationOptions o = options();
  o.keep_matching_slices = true;
  // Clock readings: the pass's start, then one per read. The wrong size skips the whole-file
  // read, so the third reading comes with the second slice of the second read.
  clock->on_now = [&](int n) {
    if (n == 3) controls.cancel();
  };
  std::vector<FileCheck> checks;
  State s = run_verification(manifest, dir.path(), ch.sender, controls, o,
                             [&](const FileEntry&, FileCheck k) { checks.push_back(k); });
  EXPECT_EQ(checks, std::vector<FileCheck>{FileCheck::Cancelled});
  EXPECT_TRUE(s.files.empty());
  EXPECT_EQ(dir.read("pack.bin"), disk);
}

TEST_F(Verification, AllAbsentSendsStartAndProgressPerFile) {
  add("a", std::string(100, 'a'), std::nullopt);
  add("b", std::string(50, 'b'), std::nullopt);
  EXPECT_TRUE(run().files.empty());
  const std::vector<EngineEvent> want = {
      event::Progress{0, 150}, event::FileStarted{"a"},   event::Progress{100, 150},
      event::FileStarted{"b"}, event::Progress{150, 150},
  };
  EXPECT_EQ(events(), want);
}

TEST_F(Verification, HashingProgressAtMostOncePerInterval) {
  const std::string big = random_bytes(4 * 262144, 3);  // four reads
  add("big.bin", big, big);
  clock->per_now = milliseconds(60);  // each read is 60 ms after the one before
  State s = run();
  EXPECT_EQ(s.files.count("big.bin"), 1u);
  // Readings at 60 (start), 120, 180, 240, 300 ms: the second and fourth reads are the
  // first ones 100 ms or more after the last send.
  const std::vector<EngineEvent> want = {
      event::Progress{0, big.size()},          event::FileStarted{"big.bin"},
      event::Progress{2 * 262144, big.size()},  // sent at the second read
      event::Progress{4 * 262144, big.size()},  // sent at the fourth read
      event::Progress{big.size(), big.size()},  // after the file, always
  };
  EXPECT_EQ(events(), want);
}

TEST_F(Verification, PauseStopsReadingBetweenBlocksAndResumeGoesOnWithTheSameFile) {
  const std::string big = random_bytes(4 * 262144, 4);
  add("big.bin", big, big);
  VerificationOptions o = options();
  o.progress_interval = milliseconds(0);  // one Progress per read, to count reads
  // now() #1 is the pass's start, #2 comes with the first read: pause there.
  clock->on_now = [&](int n) {
    if (n == 2) controls.pause();
  };
  std::vector<size_t> seen_while_paused;
  clock->on_sleep = [&](int n) {
    seen_while_paused.push_back(take_all(ch.receiver).size());
    if (n == 3) controls.resume();
  };
  State s = run_verification(manifest, dir.path(), ch.sender, controls, o);
  // The first wait saw Progress 0, FileStarted and the first read's Progress; then nothing
  // more arrived while paused.
  EXPECT_EQ(seen_while_paused, (std::vector<size_t>{3, 0, 0}));
  EXPECT_EQ(clock->sleeps, 3);
  EXPECT_EQ(s.files.count("big.bin"), 1u);
  auto rest = events();
  EXPECT_EQ(rest.size(), 3u + 1u);  // three more reads, then the file's Progress
}

TEST_F(Verification, SystemStaysAwakeWhileReadingButNotWhilePaused) {
  const std::string big = random_bytes(4 * 262144, 7);
  add("big.bin", big, big);
  const struct {
    const char* what;
    bool pause_at_first_read;  // resumed at the second pause wait
    bool paused_from_start;    // cancelled at the second pause wait
    std::vector<bool> calls;
  } cases[] = {
      {"a pass without a pause", false, false, {true, false}},
      {"a pass paused in the middle of a file", true, false, {true, false, true, false}},
      {"a pass paused from its start", false, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EngineControls pass_controls;
    if (c.paused_from_start) pass_controls.pause();
    auto pass_clock = std::make_shared<WatchedClock>();
    // now() #1 is the pass's start, #2 comes with the first read.
    pass_clock->on_now = [&](int n) {
      if (c.pause_at_first_read && n == 2) pass_controls.pause();
    };
    pass_clock->on_sleep = [&](int n) {
      if (n != 2) return;
      if (c.paused_from_start) pass_controls.cancel();
      pass_controls.resume();
    };
    std::vector<bool> calls;
    VerificationOptions o;
    o.clock = pass_clock;
    o.keep_awake = [&](bool on) { calls.push_back(on); };
    State s = run_verification(manifest, dir.path(), ch.sender, pass_controls, o);
    EXPECT_EQ(s.files.size(), c.paused_from_start ? 0u : 1u);
    EXPECT_EQ(calls, c.calls);
  }
}

TEST_F(Verification, CancelStopsThePassInTheMiddleOfAFile) {
  const std::string small = random_bytes(1000, 5);
  const std::string big = random_bytes(4 * 262144, 6);
  add("small.bin", small, small);
  add("big.bin", big, big);
  add("after.bin", small, small);
  // now() #2 is small.bin's only read, #3 the first read of big.bin.
  clock->on_now = [&](int n) {
    if (n == 3) controls.cancel();
  };
  std::vector<std::pair<std::string, FileCheck>> checks;
  State s = run_verification(manifest, dir.path(), ch.sender, controls, options(),
                             [&](const FileEntry& e, FileCheck c) { checks.emplace_back(e.path, c); });
  EXPECT_EQ(checks, (std::vector<std::pair<std::string, FileCheck>>{{"small.bin", FileCheck::Intact},
                                                                    {"big.bin", FileCheck::Cancelled}}));
  EXPECT_EQ(s.files.size(), 1u);
  EXPECT_EQ(s.files.count("small.bin"), 1u);
  auto ev = events();
  ASSERT_FALSE(ev.empty());
  // The last event is the interrupted file's Progress; done never reached the total.
  const uint64_t total = 2 * small.size() + big.size();
  EXPECT_EQ(ev.back(), EngineEvent(event::Progress{small.size() + big.size(), total}));
  EXPECT_TRUE(events_of<event::FileStarted>(ev).size() == 2u);
}

TEST_F(Verification, CancelWhilePausedBeforeAFileStopsAtOnce) {
  add("a", "aaa", "aaa");
  controls.pause();
  clock->on_sleep = [&](int n) {
    if (n == 2) controls.cancel();
  };
  EXPECT_TRUE(run().files.empty());
  EXPECT_EQ(events(), (std::vector<EngineEvent>{event::Progress{0, 3}}));
}

TEST_F(Verification, StartedPassIsJoinedForItsState) {
  const std::string content = random_bytes(3000, 7);
  add("x/y.bin", content, content);
  add("z.bin", content, std::nullopt);
  VerificationPass pass = start_verification(manifest, dir.path());
  auto ev = drain_until_closed(pass.events);
  EXPECT_EQ(events_of<event::FileStarted>(ev).size(), 2u);
  auto state = pass.join();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->manifest_generated_at, "gen-7");
  EXPECT_EQ(state->files.size(), 1u);
  EXPECT_EQ(state->files.at("x/y.bin").done, (std::vector<bool>{true, true, true}));
}

}  // namespace
}  // namespace tavlo
