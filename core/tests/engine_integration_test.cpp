// Whole engine runs against real servers on loopback (nginx, and the fault server where a
// test must count requests or needs a misbehaving server), with real files: a mixed
// 300-file install, crash safety under SIGKILL, a full disk, a server that ignores ranges,
// retried slices, adoption of an existing folder (the install and verify commands' own
// sequences are tested with the startup sequence, in app/tests).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "core/engine/coordinator.h"
#include "core/engine/verification.h"
#include "core/engine/worker.h"
#include "core/tests/engine_fixtures.h"
#include "core/net/url.h"
#include "core/planner/planner.h"
#include "core/platform/platform.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_servers.h"

#ifndef _WIN32
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace tavlo {
namespace {

using namespace testing;
using std::chrono::milliseconds;
namespace fs = std::filesystem;

struct ContentSpecimen {
  std::string path;
  size_t size;
  bool chunks;
  Policy policy = Policy::Replace;
};

// A request the fault server received: the object path after the mode and the test's
// folder, and the first byte asked for.
struct Seen {
  std::string path;
  uint64_t start = 0;
};

class EngineServers : public ServerTest {
 protected:
  std::map<std::string, std::string> contents;  // what the server holds, by manifest path
  std::shared_ptr<FastClock> clock = std::make_shared<FastClock>();

  std::string folder() const {
    std::string o = object("x");
    return o.substr(0, o.size() - 2);
  }

  // Generates and serves the files (below `prefix` in the test's folder) and returns
  // their manifest.
  Manifest publish(const std::vector<ContentSpecimen>& specs, uint64_t chunk, const std::string& prefix = "") {
    Manifest m;
    m.schema = 2;
    m.product = "Corvane";
    m.generated_at = "2024-05-01T00:00:00Z#" + folder();
    m.chunk_size = chunk;
    m.launch_target = "bin/corvane.exe";
    uint32_t seed = 1;
    for (const ContentSpecimen& s : specs) {
      std::string bytes = random_bytes(s.size, seed++);
      m.files.push_back(entry_for(s.path, bytes, chunk, s.chunks, s.policy));
      m.total_bytes += s.size;
      serve(prefix + s.path, bytes);
      contents[s.path] = std::move(bytes);
    }
    return m;
  }

  std::string nginx_base() const { return servers().http_base() + "/" + folder(); }
  std::string fault_base(const std::string& mode) const { return servers().fault_base() + "/" + mode + "/" + folder(); }

  EngineOptions options() { return fast_options(clock); }

  static State load(const std::string& dir, const Manifest& m) {
    auto s = load_state(platform::join(dir, STATE_FILE_NAME), m.generated_at);
    EXPECT_TRUE(s) << s.error().text();
    return s ? *s : new_state(m.generated_at);
  }

  // Plans against the folder and its state file, runs an engine to its end, returns its events.
  std::vector<EngineEvent> install(const Manifest& m, const std::string& base, const std::string& dir, uint32_t workers,
                                   Plan* plan_out = nullptr) {
    State state = load(dir, m);
    Plan plan = plan_downloads(m, state, local_probe(dir));
    if (plan_out) *plan_out = plan;
    EngineHandle h = start_engine(EngineInput{plan, base, dir, workers, std::move(state)}, options());
    return drain_until_closed(h.events);
  }

  // Every Replace file and every fetched InstallOnce file holds the published bytes.
  void expect_all_in_place(const Manifest& m, const std::string& dir, const std::set<std::string>& untouched = {}) {
    for (const FileEntry& e : m.files) {
      if (untouched.count(e.path)) continue;
      auto bytes = platform::read_file(local_path(dir, e.path));
      ASSERT_TRUE(bytes) << e.path;
      EXPECT_EQ(hash_bytes(*bytes), e.hash) << e.path;
    }
  }

  // The requests the fault server got for this test's objects, from index `from` on.
  std::vector<Seen> seen_requests(const std::string& mode, size_t from = 0) const {
    const std::string prefix = "/" + mode + "/" + folder() + "/";
    std::vector<Seen> out;
    auto heads = fault_requests(prefix);
    for (size_t i = from; i < heads.size(); ++i) {
      const std::string& h = heads[i];
      Seen s;
      size_t p = h.find(prefix);
      s.path = h.substr(p + prefix.size(), h.find('\n') - p - prefix.size());
      size_t r = h.find("Range: bytes=");
      if (r != std::string::npos) s.start = std::stoull(h.substr(r + 13));
      out.push_back(s);
    }
    return out;
  }
  size_t request_mark(const std::string& mode) const {
    return fault_requests("/" + mode + "/" + folder() + "/").size();
  }
};

std::set<std::string> replace_paths(const Manifest& m) {
  std::set<std::string> out;
  for (const auto& e : m.files)
    if (e.policy == Policy::Replace) out.insert(e.path);
  return out;
}

// ---------------------------------------------------------------------------------------

TEST_F(EngineServers, MixedThreeHundredFileInstall) {
  if (auto why = nginx_missing()) GTEST_SKIP() << *why;
  constexpr uint64_t CHUNK = 8192;
  std::vector<ContentSpecimen> specs;
  std::mt19937 gen(42);
  std::set<std::string> kept_install_once;
#ifdef _WIN32
  // The fixture writes the served content through narrow std::filesystem paths, which
  // Windows takes in the ANSI code page; non-ASCII names are covered by the native run.
  const std::string special = "du lieu/tep ";
#else
  const std::string special = "dữ liệu/tệp ";
#endif
  for (int i = 0; i < 300; ++i) {
    std::string dirname = i % 25 == 0 ? special : "d" + std::to_string(i % 7) + "/f";
    std::string path = dirname + std::to_string(i) + ".bin";
    switch (i % 10) {
      case 0:  // empty
        specs.push_back({path, 0, i % 20 == 0});
        break;
      case 1:
      case 2:
      case 3:
      case 4:  // one slice, up to exactly one chunk
        specs.push_back({path, i % 40 == 1 ? CHUNK : 1 + gen() % CHUNK, i % 2 == 0});
        break;
      case 5:
      case 6:  // several slices with chunk hashes (an exact multiple now and then)
        specs.push_back({path, i % 30 == 5 ? 3 * CHUNK : CHUNK + 1 + gen() % (4 * CHUNK), true});
        break;
      case 7:
      case 8:  // several slices, whole-file hash only
        specs.push_back({path, CHUNK + 1 + gen() % (4 * CHUNK), false});
        break;
      default:  // install once, some already there with the user's own content
        specs.push_back({path, 1 + gen() % (3 * CHUNK), i % 20 == 9, Policy::InstallOnce});
        if (i % 20 == 19) kept_install_once.insert(path);
    }
  }
  Manifest m = publish(specs, CHUNK);
  TempDir dir;
  for (const auto& p : kept_install_once) dir.write(p, "the user's own settings");

  Plan plan;
  auto events = install(m, nginx_base(), dir.path(), 16, &plan);
  EXPECT_EQ(terminal_of(events), EngineEvent(event::Finished{})) << [&] {
    std::string s;
    for (const auto& f : events_of<event::FileFailed>(events)) s += f.path + ": " + f.error + "\n";
    return s;
  }();
  expect_all_in_place(m, dir.path(), kept_install_once);
  for (const auto& p : kept_install_once) EXPECT_EQ(dir.read(p), "the user's own settings");

  // The state records exactly the Replace files, all verified with their file times.
  State s = load(dir.path(), m);
  std::set<std::string> recorded;
  for (const auto& [path, fs] : s.files) {
    recorded.insert(path);
    EXPECT_TRUE(fs.verified) << path;
    EXPECT_EQ(fs.done, std::vector<bool>(chunk_count(fs.size, CHUNK), true)) << path;
    EXPECT_EQ(fs.mtime, platform::file_info(local_path(dir.path(), path))->mtime) << path;
  }
  EXPECT_EQ(recorded, replace_paths(m));

  uint64_t most = 0;
  for (const auto& p : events_of<event::Progress>(events)) {
    EXPECT_LE(p.done_bytes, p.total_bytes);
    most = std::max(most, p.done_bytes);
  }
  EXPECT_EQ(most, plan.needed_bytes);

  // A new plan over the result has nothing left to do.
  Plan again = plan_downloads(m, s, local_probe(dir.path()));
  EXPECT_EQ(again.needed_bytes, 0u);
  for (const auto& item : again.items) EXPECT_EQ(item.action, PlanAction::already_complete()) << item.entry->path;
}

// ---------------------------------------------------------------------------------------

#ifndef _WIN32

int thread_count() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// Threads the process has before any test runs (a sanitizer may keep one of its own).
const int BASE_THREADS = thread_count();

// Waits until no thread of an earlier test is left, so that a fork copies no half-held
// lock of another thread (a detached coordinator may still be unwinding).
void wait_single_threaded() {
  for (int i = 0; i < 5000 && thread_count() > std::max(BASE_THREADS, 1); ++i) usleep(1000);
}

void write_line(int fd, const std::string& line) {
  std::string s = line + "\n";
  (void)!write(fd, s.data(), s.size());
}

// The installing process of the crash test: one engine run, reporting its byte total and
// every Progress on fd. The state is saved every 20 ms so that kills find recorded work.
[[noreturn]] void child_install(const Manifest& m, const std::string& base, const std::string& dir, int fd) {
  auto state = load_state(platform::join(dir, STATE_FILE_NAME), m.generated_at);
  if (!state) _exit(3);
  Plan plan = plan_downloads(m, *state, local_probe(dir));
  write_line(fd, "T " + std::to_string(plan.needed_bytes));
  EngineOptions o;
  o.timing.save_period = milliseconds(20);
  o.timing.stop_check = milliseconds(5);
  o.timing.sample_window = milliseconds(100);
  o.timing.first_backoff = milliseconds(10);
  EngineHandle h = start_engine(EngineInput{std::move(plan), base, dir, 3, std::move(*state)}, o);
  EngineEvent e;
  for (;;) {
    auto st = h.events.try_recv(e);
    if (st == EventReceiver::Status::Closed) _exit(0);
    if (st == EventReceiver::Status::Empty) {
      usleep(500);
      continue;
    }
    if (auto* p = std::get_if<event::Progress>(&e)) write_line(fd, "P " + std::to_string(p->done_bytes));
    if (is_terminal(e)) write_line(fd, "E " + std::to_string(e.index()));
  }
}

struct ChildEnd {
  bool killed = false;
  bool finished = false;  // reported its terminal event
};

// Runs child_install in a forked process and SIGKILLs it once it has reported at least
// `fraction` of its byte total (fraction 0: at its first Progress).
ChildEnd run_and_kill(const Manifest& m, const std::string& base, const std::string& dir, double fraction) {
  wait_single_threaded();
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    child_install(m, base, dir, fds[1]);
  }
  close(fds[1]);
  ChildEnd end;
  uint64_t target = UINT64_MAX;
  std::string buf;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool open = true;
  while (open && !end.killed && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    char chunk[4096];
    ssize_t n = read(fds[0], chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (line[0] == 'T') target = static_cast<uint64_t>(static_cast<double>(std::stoull(line.substr(2))) * fraction);
      if (line[0] == 'E') end.finished = true;
      if (line[0] == 'P' && std::stoull(line.substr(2)) >= target && !end.finished) {
        kill(pid, SIGKILL);
        end.killed = true;
        break;
      }
    }
  }
  if (!end.killed && !end.finished) kill(pid, SIGKILL);  // deadline: never leave it running
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (end.killed) {
    EXPECT_TRUE(WIFSIGNALED(status));
  }
  return end;
}

// The slices a state file records done, as (path, slice).
std::set<std::pair<std::string, uint32_t>> done_slices(const State& s) {
  std::set<std::pair<std::string, uint32_t>> out;
  for (const auto& [path, fs] : s.files)
    for (uint32_t i = 0; i < fs.done.size(); ++i)
      if (fs.done[i]) out.insert({path, i});
  return out;
}

TEST_F(EngineServers, KilledInstallsResumeWithoutFetchingRecordedSlicesAgain) {
  constexpr uint64_t CHUNK = 16384;
  std::vector<ContentSpecimen> specs;
  for (int i = 0; i < 4; ++i) specs.push_back({"pak/chunked" + std::to_string(i) + ".pak", 180000 + 50000u * i, true});
  for (int i = 0; i < 3; ++i) specs.push_back({"pak/plain" + std::to_string(i) + ".pak", 120000 + 40000u * i, false});
  for (int i = 0; i < 20; ++i) specs.push_back({"small/s" + std::to_string(i) + ".dat", 100 + 700u * i, i % 2 == 0});
  for (int i = 0; i < 4; ++i) specs.push_back({"empty/e" + std::to_string(i), 0, false});
  specs.push_back({"cfg/once.ini", 5000, false, Policy::InstallOnce});
  Manifest m = publish(specs, CHUNK);
  const std::string base = fault_base("ok");
  TempDir dir;

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> where(0.05, 0.8);
  const std::vector<double> kill_points = {0.0, where(gen), where(gen), where(gen), where(gen)};

  int kills = 0;
  for (double fraction : kill_points) {
    SCOPED_TRACE("kill at " + std::to_string(fraction));
    const State before = load(dir.path(), m);
    const size_t mark = request_mark("ok");
    ChildEnd end = run_and_kill(m, base, dir.path(), fraction);
    kills += end.killed;
    // The state file is always whole: it parses, or it does not exist yet.
    if (auto raw = platform::read_file(dir.file(STATE_FILE_NAME))) {
      auto parsed = parse_state(*raw);
      EXPECT_TRUE(parsed.ok()) << parsed.error().message;
    }
    const auto recorded = done_slices(before);
    for (const Seen& r : seen_requests("ok", mark))
      EXPECT_EQ(recorded.count({r.path, static_cast<uint32_t>(r.start / CHUNK)}), 0u)
          << r.path << " slice " << r.start / CHUNK << " was recorded done and fetched again";
    if (end.finished) break;
  }
  EXPECT_GE(kills, 1);

  // The last run, in this process, finishes the install.
  const State before = load(dir.path(), m);
  EXPECT_FALSE(done_slices(before).empty());
  const size_t mark = request_mark("ok");
  auto events = install(m, base, dir.path(), 3);
  EXPECT_EQ(terminal_of(events), EngineEvent(event::Finished{}));
  const auto recorded = done_slices(before);
  for (const Seen& r : seen_requests("ok", mark))
    EXPECT_EQ(recorded.count({r.path, static_cast<uint32_t>(r.start / CHUNK)}), 0u) << r.path;
  expect_all_in_place(m, dir.path());
  State s = load(dir.path(), m);
  EXPECT_EQ(s.files.size(), replace_paths(m).size());
  for (const auto& [path, fs] : s.files) EXPECT_TRUE(fs.verified) << path;
}

#endif  // _WIN32

// ---------------------------------------------------------------------------------------

// A stop in the middle of a file without chunk hashes (one work item for all its slices)
// takes effect after the slice under way, not at the end of the file.
TEST_F(EngineServers, StopInsideASlowFileWithoutSliceHashesTakesEffectWithinASlice) {
  constexpr uint64_t CHUNK = 256 * 1024;  // half a second each at 512 KiB/s
  Manifest m = publish({{"pak/slow.pak", 64 * CHUNK, false}}, CHUNK);
  const std::string base = fault_base("trickle/16384/31");  // 16 KiB every 31 ms
  TempDir dir;
  State state = new_state(m.generated_at);
  Plan plan = plan_downloads(m, state, local_probe(dir.path()));
  EngineHandle h = start_engine(EngineInput{plan, base, dir.path(), 1, std::move(state)}, options());

  // Wait for the third slice's bytes, then stop; the rest of the file would take 30 s.
  std::vector<EngineEvent> events;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  EngineEvent e;
  while (std::chrono::steady_clock::now() < deadline) {
    if (h.events.try_recv(e) != EventReceiver::Status::Received) {
      std::this_thread::sleep_for(milliseconds(5));
      continue;
    }
    events.push_back(e);
    if (auto* p = std::get_if<event::Progress>(&e); p && p->done_bytes > 2 * CHUNK) break;
  }
  const auto stopped_at = std::chrono::steady_clock::now();
  h.controls.cancel();
  auto rest = drain_until_closed(h.events);
  const auto took = std::chrono::steady_clock::now() - stopped_at;
  events.insert(events.end(), rest.begin(), rest.end());
  EXPECT_EQ(terminal_of(events), EngineEvent(event::Cancelled{}));
  EXPECT_LT(took, std::chrono::seconds(10)) << "the stop waited for the rest of the file";
  // What arrived whole before the stop is recorded; the file is not.
  const FileState fs = load(dir.path(), m).files.at("pak/slow.pak");
  EXPECT_FALSE(fs.verified);
  const auto kept = std::count(fs.done.begin(), fs.done.end(), true);
  EXPECT_GE(kept, 2);
  EXPECT_LT(kept, 64);
}

TEST_F(EngineServers, FullDiskEndsFatalKeepsTheStateAndASecondRunCompletes) {
  if (auto why = nginx_missing()) GTEST_SKIP() << *why;
  if (servers().small_disk_dir.empty()) GTEST_SKIP() << "no small disk: " << servers().note;
  constexpr uint64_t CHUNK = 32768;
  Manifest m = publish({{"maps/a.pak", 300000, true}, {"maps/b.pak", 260000, true}, {"c.pak", 200000, false}}, CHUNK);
  const std::string disk = servers().small_disk_dir;
  const std::string name = unique_name();
  const std::string dir = platform::join(disk, "install-" + name);
  const std::string filler = platform::join(disk, "filler-" + name);
  struct Cleanup {
    std::string a, b;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(a, ec);
      fs::remove(b, ec);
    }
  } cleanup{dir, filler};
  ASSERT_TRUE(platform::create_dirs(dir));
  ASSERT_TRUE(save_state(new_state(m.generated_at), platform::join(dir, STATE_FILE_NAME)));
  {
    auto f = platform::File::open(filler, platform::File::Mode::WriteTruncate);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write_all(std::string(600 * 1024, 'f').data(), 600 * 1024));
    ASSERT_TRUE(f->close());
  }

  Plan plan;
  auto events = install(m, nginx_base(), dir, 2, &plan);
  ASSERT_GT(plan.needed_bytes, 0u);
  // Less than 1 MiB was needed, so the shortfall reads in MB.
  const EngineEvent last = terminal_of(events);
  const auto* fatal = std::get_if<event::Fatal>(&last);
  ASSERT_TRUE(fatal);
  EXPECT_EQ(fatal->message.rfind("Đĩa chứa " + dir + " đã đầy. Cần thêm khoảng ", 0), 0u) << fatal->message;
  EXPECT_NE(fatal->message.find(" MB để tải nốt"), std::string::npos) << fatal->message;
  EXPECT_GE(events_of<event::FileFailed>(events).size(), 1u);

  // The state file is whole and loadable, and every slice it records done is really on disk.
  auto raw = platform::read_file(platform::join(dir, STATE_FILE_NAME));
  ASSERT_TRUE(raw);
  auto parsed = parse_state(*raw);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  State s = load(dir, m);
  EXPECT_EQ(s.manifest_generated_at, m.generated_at);
  for (const FileEntry& e : m.files) {
    auto it = s.files.find(e.path);
    if (it == s.files.end() || !e.chunks) continue;
    auto bytes = platform::read_file(local_path(dir, e.path));
    ASSERT_TRUE(bytes);
    for (uint32_t i = 0; i < it->second.done.size(); ++i) {
      if (!it->second.done[i]) continue;
      ByteRange r = slice_range(i, CHUNK, e.size);
      EXPECT_EQ(hash_bytes(std::string_view(*bytes).substr(r.start, r.length())), (*e.chunks)[i]) << e.path << " " << i;
    }
  }

  // Space freed: the next run completes.
  ASSERT_TRUE(platform::remove_file(filler));
  auto second = install(m, nginx_base(), dir, 2);
  EXPECT_EQ(terminal_of(second), EngineEvent(event::Finished{}));
  expect_all_in_place(m, dir);
  for (const auto& [path, fs] : load(dir, m).files) EXPECT_TRUE(fs.verified) << path;
}

TEST_F(EngineServers, ServerIgnoringRangesEndsTheRunWithTheVerdict) {
  constexpr uint64_t CHUNK = 4096;
  Manifest m = publish({{"one.bin", 3000, false}, {"two.bin", 4000, true}, {"big.bin", 3 * CHUNK + 7, true}}, CHUNK);
  TempDir dir;
  auto events = install(m, fault_base("ignore-range"), dir.path(), 1);
  EXPECT_EQ(terminal_of(events), EngineEvent(event::Fatal{Verdict::range_ignored("big.bin").text()}));
  auto failed = events_of<event::FileFailed>(events);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].path, "big.bin");
  // The run stopped after the part that met the whole object; nothing else was asked for.
  EXPECT_EQ(seen_requests("ignore-range").size(), 1u);
}

TEST_F(EngineServers, ServerIgnoringRangesServesOneSliceFiles) {
  constexpr uint64_t CHUNK = 4096;
  Manifest m = publish({{"one.bin", 3000, false}, {"two.bin", 4096, true}}, CHUNK);
  TempDir dir;
  auto events = install(m, fault_base("ignore-range"), dir.path(), 2);
  EXPECT_EQ(terminal_of(events), EngineEvent(event::Finished{}));
  expect_all_in_place(m, dir.path());
}

// Every way a first base can be wrong moves the work on to the next base and the install
// completes: 5xx, 404, 416, a wrong Content-Range, a short or long body, the whole object
// for a ranged request, damaged copies (nginx serving flipped bytes), and one 503 followed
// by a second base that ignores Range.
TEST_F(EngineServers, EveryWayAFirstBaseIsWrongMovesTheWorkToAGoodOne) {
  if (auto why = nginx_missing()) GTEST_SKIP() << *why;
  constexpr uint64_t CHUNK = 4096;
  const std::vector<ContentSpecimen> specs = {
      {"one.bin", 3000, false}, {"big.bin", 3 * CHUNK + 7, true}, {"plain.bin", 2 * CHUNK + 5, false}};
  const Manifest m = publish(specs, CHUNK);
  for (const auto& [path, bytes] : contents) {
    std::string flipped = bytes;
    for (size_t i = 0; i < flipped.size(); i += 1000) flipped[i] = static_cast<char>(flipped[i] ^ 0x20);
    serve("damaged/" + path, flipped);
  }
  const std::vector<std::vector<std::string>> cases = {
      {fault_base("status/503")},
      {fault_base("status/404")},
      {fault_base("status/416")},
      {fault_base("content-range/627974657320302d312f32")},
      {fault_base("short/3")},
      {fault_base("long/5")},
      {fault_base("ignore-range")},
      {nginx_base() + "/damaged"},
      {fault_base("flaky/1"), fault_base("ignore-range")},
  };
  for (std::vector<std::string> bases : cases) {
    SCOPED_TRACE(bases.front());
    bases.push_back(nginx_base());
    TempDir dir;
    State state = new_state(m.generated_at);
    Plan plan = plan_downloads(m, state, local_probe(dir.path()));
    EngineHandle h = start_engine(EngineInput{plan, bases.front(), dir.path(), 2, std::move(state), bases}, options());
    auto events = drain_until_closed(h.events);
    EXPECT_EQ(terminal_of(events), EngineEvent(event::Finished{}));
    EXPECT_TRUE(events_of<event::FileFailed>(events).empty());
    EXPECT_FALSE(events_of<event::SourceSwitched>(events).empty());
    expect_all_in_place(m, dir.path());
  }
}

TEST_F(EngineServers, SliceFailingTwiceIsServedAfterTwoBackoffs) {
  Manifest m = publish({{"flaky.bin", 5000, false}}, 8192);
  TempDir dir;
  auto events = install(m, fault_base("flaky/2"), dir.path(), 4);
  EXPECT_EQ(terminal_of(events), EngineEvent(event::Finished{}));
  EXPECT_TRUE(events_of<event::FileFailed>(events).empty());
  EXPECT_EQ(clock->sleeps_of_at_least(milliseconds(1000)),
            (std::vector<milliseconds>{milliseconds(1000), milliseconds(2000)}));
  EXPECT_EQ(seen_requests("flaky/2").size(), 3u);
  expect_all_in_place(m, dir.path());
}

TEST_F(EngineServers, SlicesFailingThreeTimesReportTheirFileOnce) {
  constexpr uint64_t CHUNK = 1024;
  Manifest m = publish({{"many.bin", 6 * CHUNK, true}}, CHUNK);  // six parts
  TempDir dir;
  auto events = install(m, fault_base("flaky/3"), dir.path(), 4);
  auto failed = events_of<event::FileFailed>(events);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].path, "many.bin");
  EXPECT_TRUE(failed[0].error.starts_with("HTTP 503") || failed[0].error.find("503") != std::string::npos)
      << failed[0].error;
  EXPECT_EQ(terminal_of(events), EngineEvent(event::FinishedWithFailures{1}));
  EXPECT_EQ(seen_requests("flaky/3").size(), 18u);
  // A retry run later fetches it (the server now answers every range).
  auto again = install(m, fault_base("flaky/3"), dir.path(), 4);
  EXPECT_EQ(terminal_of(again), EngineEvent(event::Finished{}));
  expect_all_in_place(m, dir.path());
}

TEST_F(EngineServers, AdoptionKeepsIntactFilesAndFetchesExactlyTheRest) {
  constexpr uint64_t CHUNK = 4096;
  Manifest m = publish({{"good.bin", 10000, true},
                        {"wrong-size.bin", 9000, false},
                        {"changed.bin", 12000, true},
                        {"missing.bin", 7000, false},
                        {"also-good.bin", 3000, false},
                        {"user.cfg", 100, false, Policy::InstallOnce}},
                       CHUNK);
  TempDir dir;
  dir.write("good.bin", contents["good.bin"]);
  dir.write("also-good.bin", contents["also-good.bin"]);
  dir.write("wrong-size.bin", contents["wrong-size.bin"] + "extra");
  std::string changed = contents["changed.bin"];
  changed[5000] ^= 0x40;
  dir.write("changed.bin", changed);
  dir.write("user.cfg", "mine");

  VerificationPass pass = start_verification(m, dir.path());
  drain_until_closed(pass.events);
  auto adopted = pass.join();
  ASSERT_TRUE(adopted);
  std::set<std::string> kept;
  for (const auto& [path, fs] : adopted->files) kept.insert(path);
  EXPECT_EQ(kept, (std::set<std::string>{"also-good.bin", "good.bin"}));
  ASSERT_TRUE(save_state(*adopted, dir.file(STATE_FILE_NAME)));

  auto events = install(m, fault_base("ok"), dir.path(), 3);
  EXPECT_EQ(terminal_of(events), EngineEvent(event::Finished{}));
  std::map<std::string, std::set<uint64_t>> fetched;
  for (const Seen& r : seen_requests("ok")) fetched[r.path].insert(r.start);
  const std::map<std::string, std::set<uint64_t>> want = {
      {"wrong-size.bin", {0, 4096, 8192}},
      {"changed.bin", {0, 4096, 8192}},
      {"missing.bin", {0, 4096}},
  };
  EXPECT_EQ(fetched, want);
  expect_all_in_place(m, dir.path(), {"user.cfg"});
  EXPECT_EQ(dir.read("user.cfg"), "mine");
}

// Counts the requests of every worker of a run and runs a step of the test's script before
// the one with a given number.
class ScriptedFetches {
 public:
  std::map<uint32_t, std::function<void()>> before;  // by request number, from 1

  SourceFactory sources() {
    return [this](const std::string& base) -> std::unique_ptr<RangeSource> {
      return std::make_unique<Counted>(*this, base);
    };
  }

 private:
  class Counted final : public RangeSource {
   public:
    Counted(ScriptedFetches& owner, const std::string& base) : owner_(owner), fetcher_(base) {}
    std::string url_for(std::string_view path) const override { return fetcher_.url_for(path); }
    Result<RangeBody, FetchError> get_range(std::string_view path, uint64_t start, uint64_t end) override {
      owner_.step();
      return fetcher_.get_range(path, start, end);
    }

   private:
    ScriptedFetches& owner_;
    Fetcher fetcher_;
  };

  void step() {
    std::lock_guard<std::mutex> g(lock_);
    auto it = before.find(++count_);
    if (it != before.end()) it->second();
  }

  std::mutex lock_;
  uint32_t count_ = 0;
};

TEST_F(EngineServers, MirrorStoppedMidInstallLosesNothingAndTakesTrafficBackWhenItReturns) {
  if (auto missing = nginx_missing()) GTEST_SKIP() << *missing;
  TempDir logs;
  const std::string access_log = logs.file("mirror-access.log");
  MirrorNginx first(servers().content_dir, access_log);
  std::string why;
  if (!first.start(&why)) GTEST_SKIP() << why;

  std::vector<ContentSpecimen> specs;
  for (int i = 0; i < 24; ++i) specs.push_back({"data/part" + std::to_string(i) + ".pak", 256 * 1024, true});
  specs.push_back({"data/plain.bin", 3 * 256 * 1024 + 5, false});
  const Manifest m = publish(specs, 64 * 1024);  // 100 slices of chunked files, 4 of the plain one
  const std::string first_base = first.base() + "/" + folder();

  // The first base goes away after 20 requests and comes back after 50; by then the
  // workers, away from it for longer than the return period, go back to it.
  size_t log_lines_at_return = 0;  // the log's length then
  ScriptedFetches script;
  script.before[20] = [&] { first.stop(); };
  script.before[50] = [&] {
    ASSERT_TRUE(first.start(&why)) << why;
    auto text = platform::read_file(access_log);
    log_lines_at_return = text ? text->size() : 0;
  };
  TempDir dir;
  State state = new_state(m.generated_at);
  Plan plan = plan_downloads(m, state, local_probe(dir.path()));
  EngineOptions o = options();
  o.make_source = script.sources();
  o.timing.base_return = milliseconds(1);
  EngineInput in{plan, first_base, dir.path(), 4, std::move(state), {first_base, nginx_base()}};
  EngineHandle h = start_engine(std::move(in), std::move(o));
  auto events = drain_until_closed(h.events);

  EXPECT_EQ(terminal_of(events), EngineEvent(event::Finished{}));
  EXPECT_TRUE(events_of<event::FileFailed>(events).empty());
  expect_all_in_place(m, dir.path());
  auto moved = events_of<event::SourceSwitched>(events);
  ASSERT_FALSE(moved.empty());
  EXPECT_EQ(moved.front().from, first_base);
  EXPECT_EQ(moved.front().to, nginx_base());
  EXPECT_FALSE(moved.front().reason.empty());
  EXPECT_TRUE(std::any_of(moved.begin(), moved.end(),
                          [&](const event::SourceSwitched& s) { return s.to == first_base && s.reason.empty(); }));
  // The first base served requests again after it came back.
  auto read_log = platform::read_file(access_log);
  const std::string log = read_log ? *read_log : "";
  ASSERT_GT(log_lines_at_return, 0u);
  EXPECT_NE(log.find("GET /" + folder() + "/data/", log_lines_at_return), std::string::npos);
}

// A new build of a pack file: the pass keeps the slices that still match (the file had 8
// whole slices, one of them changed; it now has 11) and sizes the file. A kept slice that
// changes on disk before the run is caught by the run's read-back, not trusted: the run
// fetches exactly the changed, the damaged and the new slices, and the file ends whole.
TEST_F(EngineServers, AdoptionKeepsMatchingSlicesAndTheRunChecksThemAgain) {
  constexpr uint64_t CHUNK = 4096;
  Manifest m = publish({{"pack.bin", 10 * CHUNK + 100, true}}, CHUNK);
  TempDir dir;
  std::string old = contents["pack.bin"].substr(0, 8 * CHUNK);
  old[2 * CHUNK + 7] ^= 0x40;
  dir.write("pack.bin", old);

  VerificationOptions keep;
  keep.keep_matching_slices = true;
  VerificationPass pass = start_verification(m, dir.path(), keep);
  drain_until_closed(pass.events);
  auto adopted = pass.join();
  ASSERT_TRUE(adopted);
  const std::vector<bool> kept = {true, true, false, true, true, true, true, true, false, false, false};
  ASSERT_EQ(adopted->files.count("pack.bin"), 1u);
  EXPECT_EQ(adopted->files.at("pack.bin"), (FileState{10 * CHUNK + 100, 0, kept, false}));
  ASSERT_TRUE(save_state(*adopted, dir.file(STATE_FILE_NAME)));

  // The pass only reads: the file keeps its old length until the run sizes it.
  std::string on_disk = dir.read("pack.bin");
  ASSERT_EQ(on_disk.size(), 8 * CHUNK);
  on_disk[5 * CHUNK] ^= 0x01;
  dir.write("pack.bin", on_disk);

  auto events = install(m, fault_base("ok"), dir.path(), 3);
  EXPECT_EQ(terminal_of(events), EngineEvent(event::Finished{}));
  std::set<uint64_t> fetched;
  for (const Seen& r : seen_requests("ok")) fetched.insert(r.start);
  EXPECT_EQ(fetched, (std::set<uint64_t>{2 * CHUNK, 5 * CHUNK, 8 * CHUNK, 9 * CHUNK, 10 * CHUNK}));
  expect_all_in_place(m, dir.path(), {});
}

}  // namespace
}  // namespace tavlo
