// The state tracker (the run's records of slices and checked files) and its saver.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "core/engine/state_tracker.h"
#include "core/tests/engine_fixtures.h"
#include "core/platform/platform.h"
#include "core/state/state.h"
#include "tests/support/temp_dir.h"

namespace tavlo {
namespace {

using namespace testing;
using std::chrono::milliseconds;

constexpr uint64_t CHUNK = 1000;

FileEntry file(const std::string& path, uint64_t size, Policy policy = Policy::Replace) {
  FileEntry e;
  e.path = path;
  e.size = size;
  e.hash = Hash{};
  e.policy = policy;
  return e;
}

// What a check saw of a file whose time is t seconds.
platform::FileInfo seen_at(int64_t t) {
  platform::FileInfo info;
  info.is_file = true;
  info.mtime = t;
  info.mtime_ns = t * 1000000000;
  return info;
}

TEST(StateTracker, RecordChanges) {
  using Op = std::function<void(StateTracker&)>;
  const FileEntry f = file("d/f.bin", 2500);  // 3 slices of 1000
  const FileState absent{};
  struct Case {
    const char* what;
    std::optional<FileState> before;
    Op op;
    std::optional<FileState> after;
    uint64_t generation;
  };
  const std::vector<Case> cases = {
      {"slice done makes a record", std::nullopt, [&](StateTracker& t) { t.mark_slice_done(f, CHUNK, 1); },
       FileState{2500, 0, {false, true, false}, false}, 1},
      {"slice done keeps the other flags and the old mtime", FileState{2500, 77, {true, false, false}, false},
       [&](StateTracker& t) { t.mark_slice_done(f, CHUNK, 2); }, FileState{2500, 77, {true, false, true}, false}, 1},
      {"slice done on a record of another shape starts it over", FileState{9, 77, {true}, true},
       [&](StateTracker& t) { t.mark_slice_done(f, CHUNK, 0); }, FileState{2500, 77, {true, false, false}, false}, 1},
      {"slice index past the end changes only the size", FileState{1, 5, {true, true, true}, false},
       [&](StateTracker& t) { t.mark_slice_done(f, CHUNK, 7); }, FileState{2500, 5, {true, true, true}, false}, 1},
      {"pending clears the listed flags and verified", FileState{2500, 77, {true, true, true}, true},
       [&](StateTracker& t) {
         t.mark_pending(f, CHUNK, std::vector<uint32_t>{0, 2, 9});
       },
       FileState{2500, 77, {false, true, false}, false}, 1},
      {"pending on a record of another shape starts its flags over", FileState{2500, 77, {true}, true},
       [&](StateTracker& t) { t.mark_pending(f, CHUNK, std::vector<uint32_t>{1}); },
       FileState{2500, 77, {false, false, false}, false}, 1},
      {"pending without a record makes none", std::nullopt,
       [&](StateTracker& t) { t.mark_pending(f, CHUNK, std::vector<uint32_t>{1}); }, std::nullopt, 1},
      {"pending with no slices (a whole-file check) changes nothing", FileState{2500, 77, {true, true, true}, false},
       [&](StateTracker& t) { t.mark_pending(f, CHUNK, std::vector<uint32_t>{}); },
       FileState{2500, 77, {true, true, true}, false}, 0},
      {"complete replaces the record with the time its check saw", FileState{1, 77, {false}, false},
       [&](StateTracker& t) { t.mark_complete(f, CHUNK, seen_at(1234)); },
       FileState{2500, 1234, {true, true, true}, true}, 1},
      {"keep leaves a verified record as it is, time included", FileState{2500, 77, {true, true, true}, true},
       [&](StateTracker& t) { t.keep_complete("/nonexistent-root", f, CHUNK); },
       FileState{2500, 77, {true, true, true}, true}, 0},
      {"keep without a record makes one; the file is missing so mtime is 0", std::nullopt,
       [&](StateTracker& t) { t.keep_complete("/nonexistent-root", f, CHUNK); },
       FileState{2500, 0, {true, true, true}, true}, 1},
  };
  for (const auto& c : cases) {
    State s = new_state("g");
    if (c.before) s.files[f.path] = *c.before;
    StateTracker t(s);
    c.op(t);
    State got = t.snapshot();
    auto it = got.files.find(f.path);
    if (c.after) {
      ASSERT_NE(it, got.files.end()) << c.what;
      EXPECT_EQ(it->second, *c.after) << c.what;
    } else {
      EXPECT_EQ(it, got.files.end()) << c.what;
    }
    EXPECT_EQ(t.generation(), c.generation) << c.what;
  }
  (void)absent;
}

TEST(StateTracker, InstallOnceFilesAreNeverRecorded) {
  const FileEntry once = file("cfg.ini", 10, Policy::InstallOnce);
  StateTracker t(new_state("g"));
  t.mark_pending(once, CHUNK, std::vector<uint32_t>{0});
  t.mark_slice_done(once, CHUNK, 0);
  t.mark_complete(once, CHUNK, seen_at(5));
  t.keep_complete("/nonexistent-root", once, CHUNK);
  EXPECT_TRUE(t.snapshot().files.empty());
  EXPECT_EQ(t.generation(), 0u);
}

TEST(StateTracker, KeepTakesTheFileTimeWhenThereIsNoRecord) {
  TempDir dir;
  dir.write("a/f.bin", std::string(2500, 'x'));
  ASSERT_TRUE(platform::set_file_mtime(dir.file("a/f.bin"), 1700000000));
  StateTracker t(new_state("g"));
  t.keep_complete(dir.path(), file("a/f.bin", 2500), CHUNK);
  EXPECT_EQ(t.snapshot().files.at("a/f.bin"), (FileState{2500, 1700000000, {true, true, true}, true}));
}

// At the end of a run every verified record is held against its file as it stands: another
// program's write after the check (same size, even within the same second) is not trusted.
TEST(StateTracker, EndOfRunUnverifiesWhatMovedSinceItsCheck) {
  TempDir dir;
  const FileEntry checked = file("checked.bin", 2500);
  const FileEntry rewritten = file("rewritten.bin", 2500);
  const FileEntry kept = file("kept.bin", 2500);
  const FileEntry cut = file("cut.bin", 2500);
  for (const FileEntry* e : {&checked, &rewritten, &kept, &cut}) dir.write(e->path, std::string(2500, 'x'));
  ASSERT_TRUE(platform::set_file_mtime(dir.file(kept.path), 1700000000));
  ASSERT_TRUE(platform::set_file_mtime(dir.file(cut.path), 1700000000));
  State s = new_state("g");
  s.files[kept.path] = FileState{2500, 1700000000, {true, true, true}, true};
  s.files[cut.path] = FileState{2500, 1700000000, {true, true, true}, true};
  StateTracker t(s);
  auto seen = [&](const FileEntry& e) { return *platform::file_info(dir.file(e.path)); };
  t.mark_complete(checked, CHUNK, seen(checked));
  t.mark_complete(rewritten, CHUNK, seen(rewritten));
  // Another program: the same size written again (the time moves, maybe not its second),
  // and a cut that keeps the second of the recorded time.
  platform::FileInfo before = seen(rewritten);
  for (int i = 0; seen(rewritten).same_stamp(before) && i < 1000; ++i)
    dir.write(rewritten.path, std::string(2500, 'y'));
  dir.write(cut.path, std::string(100, 'x'));
  ASSERT_TRUE(platform::set_file_mtime(dir.file(cut.path), 1700000000));

  EXPECT_EQ(t.unverify_moved(dir.path(), true), std::vector<std::string>{"rewritten.bin"});
  EXPECT_EQ(t.unverify_moved(dir.path(), false), std::vector<std::string>{"cut.bin"});
  const State after = t.snapshot();
  EXPECT_TRUE(after.files.at("checked.bin").verified);
  EXPECT_TRUE(after.files.at("kept.bin").verified);
  // Not verified, every slice still done: a later run reads them back.
  EXPECT_EQ(after.files.at("rewritten.bin").done, std::vector<bool>(3, true));
  EXPECT_FALSE(after.files.at("rewritten.bin").verified);
  EXPECT_FALSE(after.files.at("cut.bin").verified);
}

TEST(StateTracker, SnapshotWritesACopyAndReturnsTheGenerationReadFirst) {
  TempDir dir;
  StateTracker t(new_state("gen-1"));
  t.mark_slice_done(file("f", 2500), CHUNK, 0);
  t.mark_slice_done(file("f", 2500), CHUNK, 1);
  const std::string path = dir.file(STATE_FILE_NAME);
  EXPECT_EQ(t.save_snapshot(path), 2u);
  auto loaded = load_state(path, "gen-1");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, t.snapshot());
}

// Records made in any order, across saves, from a loaded state and by every kind of change,
// are written in byte order of their paths (bytes above 0x7f after ASCII), each once.
TEST(StateTracker, ManyRecordsAreSavedInPathOrderWhateverOrderTheyCameIn) {
  TempDir dir;
  State s = new_state("g");
  for (int i = 0; i < 3000; i += 7) s.files["p/" + std::to_string(i)] = FileState{1, 9, {true}, true};
  StateTracker t(s);
  std::vector<std::string> paths;
  for (int i = 0; i < 3000; ++i) paths.push_back("p/" + std::to_string(i));
  paths.push_back("p/\xc3\xa9");
  paths.push_back("p/\xe2\x82\xac/x");
  paths.push_back("P/upper");
  std::mt19937 shuffle(7);
  std::shuffle(paths.begin(), paths.end(), shuffle);
  const std::string path = dir.file(STATE_FILE_NAME);
  for (size_t i = 0; i < paths.size(); ++i) {
    const FileEntry f = file(paths[i], 2500);
    if (i % 3 == 0)
      t.mark_slice_done(f, CHUNK, 1);
    else if (i % 3 == 1)
      t.mark_complete(f, CHUNK, seen_at(static_cast<int64_t>(i)));
    else
      t.keep_complete("/nonexistent-root", f, CHUNK);
    if (i % 997 == 0) t.save_snapshot(path);
  }
  t.save_snapshot(path);
  const State want = t.snapshot();
  EXPECT_EQ(want.files.size(), paths.size());
  auto text = platform::read_file(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, serialize_state(want));
}

// The saver on a manual clock: the test's hook runs after every 200 ms step.
TEST(StateSaver, WritesAtMostOncePerPeriodAndOnlyAfterChanges) {
  TempDir dir;
  const std::string path = dir.file(STATE_FILE_NAME);
  StateTracker tracker(new_state("g"));
  std::atomic<bool> stop{false};
  ManualClock clock;
  std::vector<std::pair<int64_t, bool>> exists_at;  // (ms, file present) at chosen times
  auto check = [&](int64_t ms) { exists_at.emplace_back(ms, platform::file_info(path).ok()); };
  bool second_write_has_the_change = false;
  // The hook runs after each sleep, before the saver looks at the time.
  clock.on_sleep = [&](std::chrono::nanoseconds t) {
    const int64_t ms = std::chrono::duration_cast<milliseconds>(t).count();
    if (ms == 14800 || ms == 15000 || ms == 29800 || ms == 30000 || ms == 45200) check(ms);
    if (ms == 15200) {
      check(ms);  // the first period always writes, even without a change
      (void)platform::remove_file(path);
      tracker.mark_slice_done(file("f", 10), CHUNK, 0);
    }
    if (ms == 30200) {
      check(ms);  // written again: something changed
      auto loaded = load_state(path, "g");
      second_write_has_the_change = loaded && loaded->files.count("f") == 1;
      (void)platform::remove_file(path);
    }
    if (ms == 46000) stop = true;
  };
  run_state_saver(tracker, path, stop, clock, SaverTiming{});
  const std::vector<std::pair<int64_t, bool>> want = {
      {14800, false}, {15000, false}, {15200, true}, {29800, false},
      {30000, false}, {30200, true},  {45200, false}};  // unchanged: not written
  EXPECT_EQ(exists_at, want);
  EXPECT_TRUE(second_write_has_the_change);
  // The stop flag is seen within one step, and the saver writes nothing on its way out.
  EXPECT_EQ(clock.elapsed(), milliseconds(46000));
  EXPECT_FALSE(platform::file_info(path).ok());
}

}  // namespace
}  // namespace tavlo
