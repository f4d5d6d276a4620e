// The progress state file: exact compact text, key order, escaping, tolerant loading, and
// the atomic save through a per-call temporary file.
#include "core/state/state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/state/release_record.h"
#include "tests/support/temp_dir.h"

namespace tavlo {
namespace {

FileState fs(uint64_t size, int64_t mtime, std::vector<bool> done, bool verified) {
  FileState f;
  f.size = size;
  f.mtime = mtime;
  f.done = std::move(done);
  f.verified = verified;
  return f;
}

std::vector<std::string> names_in(const std::string& dir) {
  auto names = platform::list_dir(dir);
  EXPECT_TRUE(names) << names.error().text();
  std::vector<std::string> out = names ? *names : std::vector<std::string>{};
  std::sort(out.begin(), out.end());
  return out;
}

TEST(StateText, MatchesTheDocumentedExample) {
  State s = new_state("G");
  s.files["P"] = fs(300, 0, {true, false, true}, false);
  EXPECT_EQ(
      serialize_state(s),
      R"({"schema":1,"manifest_generated_at":"G","files":{"P":{"size":300,"mtime":0,"done":[true,false,true],"verified":false}}})");
}

TEST(StateText, EmptyStateAndExtremeNumbers) {
  EXPECT_EQ(serialize_state(new_state("")), R"({"schema":1,"manifest_generated_at":"","files":{}})");
  State s = new_state("g");
  s.files["empty"] = fs(0, 0, {}, true);  // an empty file has no slice flags
  s.files["max"] = fs(UINT64_MAX, INT64_MIN, {false}, false);
  s.files["neg"] = fs(1, -1, {true}, true);
  EXPECT_EQ(serialize_state(s),
            R"({"schema":1,"manifest_generated_at":"g","files":{)"
            R"("empty":{"size":0,"mtime":0,"done":[],"verified":true},)"
            R"("max":{"size":18446744073709551615,"mtime":-9223372036854775808,"done":[false],"verified":false},)"
            R"("neg":{"size":1,"mtime":-1,"done":[true],"verified":true}}})");
}

TEST(StateText, KeysOrderedByUtf8Bytes) {
  State s = new_state("g");
  // Inserted out of order; "é" (C3 A9) sorts after every ASCII key, a prefix before its extensions.
  for (const char* k : {"b", "\xC3\xA9", "ab", "a", "a/b", "A", "", "z", "a b", "\xC3\xA8"})
    s.files[k] = fs(0, 0, {}, false);
  std::string text = serialize_state(s);
  std::vector<size_t> positions;
  for (const char* k : {"", "A", "a", "a b", "a/b", "ab", "b", "z", "\xC3\xA8", "\xC3\xA9"}) {
    size_t at = text.find("\"" + std::string(k) + "\":{\"size\"");
    ASSERT_NE(at, std::string::npos) << k;
    positions.push_back(at);
  }
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end())) << text;
}

TEST(StateText, StringsAreEscaped) {
  State s = new_state("q\"b\\s/\n");
  s.files["a\"b\\c\td\x01\x1f\x7f\xC3\xB2"] = fs(1, 0, {true}, false);
  EXPECT_EQ(
      serialize_state(s),
      "{\"schema\":1,\"manifest_generated_at\":\"q\\\"b\\\\s/\\n\",\"files\":{"
      "\"a\\\"b\\\\c\\td\\u0001\\u001f\x7f\xC3\xB2\":{\"size\":1,\"mtime\":0,\"done\":[true],\"verified\":false}}}");
  auto back = parse_state(serialize_state(s));
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, s);
}

TEST(StateText, RoundTrip) {
  State s = new_state("2024-05-01T10:00:00Z build 7");
  s.files["bin/Corvane.exe"] = fs(10, 1714557600, {true, true, true}, true);
  s.files["data/Trò chơi.pak"] = fs(9000000000ull, 0, std::vector<bool>(2146, false), false);
  s.files["data/empty"] = fs(0, -5, {}, false);
  auto back = parse_state(serialize_state(s));
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, s);
  EXPECT_EQ(serialize_state(*back), serialize_state(s));
}

TEST(StateParse, Table) {
  const std::string file_ok = R"({"size":3,"mtime":0,"done":[true],"verified":false})";
  struct Case {
    std::string text;
    bool parses;
  };
  const Case cases[] = {
      {R"({"schema":1,"manifest_generated_at":"G","files":{}})", true},
      {R"({"files":{},"manifest_generated_at":"G","schema":1})", true},                        // any order
      {R"({"schema":1,"manifest_generated_at":"G","files":{},"note":[1,{"a":null}]})", true},  // unknown key
      {R"({"schema":1,"manifest_generated_at":"G","files":{"p":)" + file_ok + "}} \n", true},  // trailing space
      {R"({"schema":1,"manifest_generated_at":"G","files":{"p":{"size":3,"mtime":-9223372036854775808,"done":[],"verified":true}}})",
       true},  // most negative mtime
      {R"({"schema":1,"manifest_generated_at":"G","files":{"p":{"extra":"x","size":3,"mtime":0,"done":[],"verified":true}}})",
       true},       // unknown key in a file
      {"", false},  // empty
      {"null", false},
      {R"({"schema":1,"manifest_generated_at":"G","files":{)", false},               // cut off
      {R"({"schema":1,"manifest_generated_at":"G"})", false},                        // files missing
      {R"({"schema":1,"files":{}})", false},                                         // generated_at missing
      {R"({"manifest_generated_at":"G","files":{}})", false},                        // schema missing
      {R"({"schema":1,"schema":1,"manifest_generated_at":"G","files":{}})", false},  // duplicate key
      {R"({"schema":1,"manifest_generated_at":"G","files":{"p":)" + file_ok + R"(,"p":)" + file_ok + "}}",
       false},  // duplicate file
      {R"({"schema":1,"manifest_generated_at":"G","files":{"p":{"size":3,"size":3,"mtime":0,"done":[],"verified":true}}})",
       false},  // duplicate file key
      {R"({"schema":1,"manifest_generated_at":"G","files":{"p":{"size":3,"done":[],"verified":true}}})",
       false},  // mtime missing
      {R"({"schema":1,"manifest_generated_at":"G","files":{"p":{"size":3,"mtime":1.5,"done":[],"verified":true}}})",
       false},  // fractional mtime
      {R"({"schema":1,"manifest_generated_at":"G","files":{"p":{"size":3,"mtime":0,"done":[1],"verified":true}}})",
       false},  // done not boolean
      {R"({"schema":1,"manifest_generated_at":"G","files":{"p":{"size":3,"mtime":0,"done":[null],"verified":true}}})",
       false},
      {R"({"schema":1,"manifest_generated_at":"G","files":{"p":{"size":-3,"mtime":0,"done":[],"verified":true}}})",
       false},  // negative size
      {R"({"schema":1,"manifest_generated_at":"G","files":{"p":{"size":3,"mtime":0,"done":[],"verified":"yes"}}})",
       false},
      {R"({"schema":1,"manifest_generated_at":null,"files":{}})", false},
      {R"({"schema":1,"manifest_generated_at":"G","files":[]})", false},
      {R"({"schema":1,"manifest_generated_at":"G","files":{}}x)", false},  // trailing text
  };
  for (const Case& c : cases) {
    auto read = parse_state(c.text);
    EXPECT_EQ(read.ok(), c.parses) << c.text;
    // A refusal carries the reader's message, which says where the text went wrong.
    if (!read.ok()) {
      EXPECT_NE(read.error().message.find(" at line "), std::string::npos) << read.error().message;
    }
  }
}

TEST(StateLoad, Table) {
  const std::string good =
      R"({"schema":1,"manifest_generated_at":"G","files":{"p":{"size":3,"mtime":-7,"done":[true],"verified":true}}})";
  struct Case {
    const char* what;
    std::string content;
    bool kept;  // the file's records come back; otherwise a fresh state for "G"
  };
  const Case cases[] = {
      {"valid, with a negative mtime", good, true},
      {"schema 2",
       R"({"schema":2,"manifest_generated_at":"G","files":{"p":{"size":3,"mtime":0,"done":[true],"verified":true}}})",
       false},
      {"schema 0",
       R"({"schema":0,"manifest_generated_at":"G","files":{"p":{"size":3,"mtime":0,"done":[true],"verified":true}}})",
       false},
      {"cut off", good.substr(0, good.size() / 2), false},
      {"empty", "", false},
      {"other manifest",
       R"({"schema":1,"manifest_generated_at":"H","files":{"p":{"size":3,"mtime":0,"done":[true],"verified":true}}})",
       false},
      {"generated_at differs in case",
       R"({"schema":1,"manifest_generated_at":"g","files":{"p":{"size":3,"mtime":0,"done":[true],"verified":true}}})",
       false},
      {"fractional mtime",
       R"({"schema":1,"manifest_generated_at":"G","files":{"p":{"size":3,"mtime":0.5,"done":[true],"verified":true}}})",
       false},
      {"done not boolean",
       R"({"schema":1,"manifest_generated_at":"G","files":{"p":{"size":3,"mtime":0,"done":[true,0],"verified":true}}})",
       false},
      {"duplicate key",
       R"({"schema":1,"manifest_generated_at":"G","manifest_generated_at":"G","files":{"p":{"size":3,"mtime":0,"done":[true],"verified":true}}})",
       false},
      {"binary junk", std::string("\xFF\xFE{\0\0", 5), false},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    std::string path = dir.write("tavlo-state.json", c.content);
    auto s = load_state(path, "G");
    ASSERT_TRUE(s) << c.what << ": " << s.error().text();
    EXPECT_EQ(s->manifest_generated_at, "G") << c.what;
    EXPECT_EQ(s->schema, 1u) << c.what;
    EXPECT_EQ(s->files.size(), c.kept ? 1u : 0u) << c.what;
    if (c.kept) {
      EXPECT_EQ(s->files.at("p"), fs(3, -7, {true}, true)) << c.what;
    }
  }
}

TEST(StateLoad, MissingFileGivesFreshState) {
  testing::TempDir dir;
  auto s = load_state(dir.file("tavlo-state.json"), "G");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(*s, new_state("G"));
  // A missing folder is "not found" too.
  auto deeper = load_state(dir.file("no/such/tavlo-state.json"), "G");
  ASSERT_TRUE(deeper) << deeper.error().text();
  EXPECT_EQ(*deeper, new_state("G"));
}

TEST(StateLoad, EmptyGeneratedAtMatchesAFreshFile) {
  // A damaged file becomes new_state(""), which a manifest with an empty generated_at keeps.
  testing::TempDir dir;
  std::string path = dir.write("tavlo-state.json", "garbage");
  auto s = load_state(path, "");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, new_state(""));
}

TEST(StateLoad, UnreadableFileIsAnError) {
  // A folder where the file should be exists but cannot be read as a file.
  testing::TempDir dir;
  ASSERT_TRUE(platform::create_dirs(dir.file("tavlo-state.json")));
  auto s = load_state(dir.file("tavlo-state.json"), "G");
  ASSERT_FALSE(s);
  EXPECT_FALSE(s.error().is_not_found());
  EXPECT_FALSE(s.error().text().empty());
}

TEST(StateSave, SaveThenLoadGivesAnEqualState) {
  testing::TempDir dir;
  State s = new_state("G");
  s.files["bin/Corvane.exe"] = fs(10, 1714557600, {true, false, true}, false);
  s.files["x"] = fs(0, -1, {}, true);
  std::string path = dir.file(STATE_FILE_NAME);
  ASSERT_TRUE(save_state(s, path));
  EXPECT_EQ(dir.read(STATE_FILE_NAME), serialize_state(s));
  auto back = load_state(path, "G");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  // Saving again replaces the file; no temporary file is left beside it.
  s.files.erase("x");
  ASSERT_TRUE(save_state(s, path));
  EXPECT_EQ(dir.read(STATE_FILE_NAME), serialize_state(s));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{STATE_FILE_NAME});
}

TEST(StateSave, TempPathForm) {
  EXPECT_EQ(state_temp_path("tavlo-state.json", 4242, 0), "tavlo-state.json.4242.0.tmp");
  EXPECT_EQ(state_temp_path("/games/c/tavlo-state.json", 4242, 17), "/games/c/tavlo-state.json.4242.17.tmp");
  EXPECT_EQ(state_temp_path("/g/v1.2/tavlo-state.json", 1, 18446744073709551615ull),
            "/g/v1.2/tavlo-state.json.1.18446744073709551615.tmp");                    // dots in folders do not count
  EXPECT_EQ(state_temp_path("/g/state.old.json", 7, 3), "/g/state.old.json.7.3.tmp");  // last dot only
  EXPECT_EQ(state_temp_path("/g/state", 7, 3), "/g/state.json.7.3.tmp");               // no extension
#if defined(_WIN32)
  EXPECT_EQ(state_temp_path("C:\\g\\tavlo-state.json", 9, 1), "C:\\g\\tavlo-state.json.9.1.tmp");
#endif
}

TEST(StateSave, FailureToCreateTheTempFileLeavesTheOldFile) {
  testing::TempDir dir;
  // A file name so long that the temporary name (pid and counter added) exceeds the
  // 255-byte limit of a name, while the state file itself exists.
  std::string name = std::string(245, 's') + ".json";
  std::string path = dir.write(name, "previous content");
  State s = new_state("G");
  auto saved = save_state(s, path);
  ASSERT_FALSE(saved);
  EXPECT_FALSE(saved.error().text().empty());
  EXPECT_EQ(dir.read(name), "previous content");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{name});
}

TEST(StateSave, FailureToCreateInAMissingFolder) {
  testing::TempDir dir;
  auto saved = save_state(new_state("G"), dir.file("missing/tavlo-state.json"));
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().is_not_found());
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(StateSave, FailedRenameRemovesTheTempFile) {
  // The target is a folder with something in it: the rename over it fails.
  testing::TempDir dir;
  dir.write("tavlo-state.json/keep", "x");
  auto saved = save_state(new_state("G"), dir.file("tavlo-state.json"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"tavlo-state.json"});
  EXPECT_EQ(dir.read("tavlo-state.json/keep"), "x");
}

TEST(StateSave, ConcurrentSavesNeverShareATempFile) {
  testing::TempDir dir;
  std::string path = dir.file(STATE_FILE_NAME);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  std::string first_failure;  // written by the first failing save only
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        State s = new_state("G");
        s.files["t" + std::to_string(t)] = fs(static_cast<uint64_t>(i), 0, {}, false);
        if (auto saved = save_state(s, path); !saved) {
          if (failures++ == 0) first_failure = saved.error().text();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
#if defined(_WIN32)
  // Windows may refuse a rename onto a file that another rename is replacing at that
  // moment ("access denied"); such a save fails cleanly and removes its temporary file.
  (void)first_failure;
#else
  EXPECT_EQ(failures.load(), 0) << first_failure;
#endif
  // Whatever save came last, the file is one complete state and nothing else is left.
  auto back = load_state(path, "G");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->files.size(), 1u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{STATE_FILE_NAME});
}

// The release record keeps the newest accepted generated_at; a missing or unreadable
// record holds nothing.
TEST(ReleaseRecord, SavesLoadsAndOrders) {
  testing::TempDir dir;
  const std::string path = dir.file(RELEASE_RECORD_FILE_NAME);
  EXPECT_EQ(load_release_record(path).value(), std::nullopt);
  ASSERT_TRUE(save_release_record(path, "2026-01-02T03:04:05Z-\"ab\"\n"));
  EXPECT_EQ(load_release_record(path).value(), "2026-01-02T03:04:05Z-\"ab\"\n");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{RELEASE_RECORD_FILE_NAME});
  for (const char* damaged : {"", "{}", "{\"generated_at\":1}", "{\"generated_at\":\"a\"} x"}) {
    dir.write(RELEASE_RECORD_FILE_NAME, damaged);
    EXPECT_EQ(load_release_record(path).value(), std::nullopt) << damaged;
  }
  EXPECT_TRUE(is_older_release("2026-01-02T03:04:05Z-fff", "2026-01-02T03:04:06Z-000"));
  EXPECT_FALSE(is_older_release("2026-01-02T03:04:05Z-abc", "2026-01-02T03:04:05Z-abc"));
  EXPECT_FALSE(is_older_release("2027-01-01T00:00:00Z-000", "2026-12-31T23:59:59Z-fff"));
}

}  // namespace
}  // namespace tavlo
