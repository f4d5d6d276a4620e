// tavlo install and tavlo verify end to end: the built tool against nginx on loopback,
// with its exit status, its messages and the files it leaves.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/file_lock.h"
#include "core/platform/platform.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_servers.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using testing::ServerTest;
using testing::TempDir;

struct Ran {
  int status = -1;  // exit code, or -signal when killed by one
  std::string out;
  std::string err;
};

std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// A TCP listener on loopback that takes connections and reads what they send without ever
// answering: an HTTPS client stays in its TLS handshake. heard() once the first bytes came.
class MuteListener {
 public:
  MuteListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~MuteListener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int c : conns_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
  }
  MuteListener(const MuteListener&) = delete;
  MuteListener& operator=(const MuteListener&) = delete;

  int port() const { return port_; }
  bool heard() const { return heard_; }

 private:
  void serve() {
    while (!stop_) {
      std::vector<pollfd> fds{{fd_, POLLIN, 0}};
      for (int c : conns_) fds.push_back({c, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c >= 0) conns_.push_back(c);
      }
      char buf[4096];
      for (size_t i = 1; i < fds.size(); ++i)
        if ((fds[i].revents & POLLIN) && ::recv(fds[i].fd, buf, sizeof buf, 0) > 0) heard_ = true;
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::vector<int> conns_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> heard_{false};
  std::thread thread_;
};

class InstallCliTest : public ServerTest {
 protected:
  // Starts the tool with stdout and stderr in files of the scratch folder; stdin is
  // /dev/null, so no keys are read.
  pid_t start(const std::vector<std::string>& args) {
    ++runs_;
    const std::string out = scratch.file("out" + std::to_string(runs_));
    const std::string err = scratch.file("err" + std::to_string(runs_));
    std::vector<std::string> argv{TAVLO_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = fork();
    if (pid == 0) {
      int in = ::open("/dev/null", O_RDONLY);
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in < 0 || o < 0 || e < 0) _exit(127);
      dup2(in, 0);
      dup2(o, 1);
      dup2(e, 2);
      std::vector<char*> raw;
      for (auto& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      execv(raw[0], raw.data());
      _exit(127);
    }
    return pid;
  }

  Ran finish(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    Ran r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    r.out = read(scratch.file("out" + std::to_string(runs_)));
    r.err = read(scratch.file("err" + std::to_string(runs_)));
    return r;
  }

  Ran tool(const std::vector<std::string>& args) { return finish(start(args)); }

  static std::string read(const std::string& path) {
    auto got = platform::read_file(path);
    return got ? *got : std::string();
  }

  // Publishes files (name -> bytes) with the tool itself; returns the base to install from.
  std::string publish(const std::map<std::string, std::string>& files, const std::string& chunk_size = "4194304") {
    for (const auto& [name, bytes] : files) game.write(name, bytes);
    const std::string site = platform::join(servers().content_dir, object("site"));
    Ran r = tool(
        {"publish", game.path(), site, "--product", "Corvane", "--launch", "bin/game.exe", "--chunk-size", chunk_size});
    EXPECT_EQ(r.status, 0) << r.err;
    return servers().http_base() + "/" + object("site");
  }

  // Publishes one release (name -> bytes) from a source folder of its own into the same site
  // as every other release of the test; extra options go to publish.
  std::string publish_release(const std::map<std::string, std::string>& files,
                              const std::vector<std::string>& extra = {}) {
    auto& src = releases_.emplace_back(std::make_unique<TempDir>());
    for (const auto& [name, bytes] : files) src->write(name, bytes);
    const std::string site = platform::join(servers().content_dir, object("site"));
    std::vector<std::string> args{"publish", src->path(), site, "--product", "Corvane", "--launch", "bin/game.exe"};
    args.insert(args.end(), extra.begin(), extra.end());
    Ran r = tool(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return servers().http_base() + "/" + object("site");
  }

  std::string site_object(const std::string& name) const {
    return platform::join(platform::join(servers().content_dir, object("site")), "static/" + name);
  }

  bool present(const std::string& name) const { return platform::entry_kind(install.file(name)).ok(); }

  void expect_installed(const std::map<std::string, std::string>& files) {
    for (const auto& [name, bytes] : files) EXPECT_TRUE(read(install.file(name)) == bytes) << name;
  }

  static bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
  }

  // An install into dir from a mirror of the site that logs every request: the run and the log.
  struct Logged {
    Ran run;
    std::string log;
  };
  Logged install_logged(const std::string& dir) {
    const std::string log = scratch.file("access.log");
    testing::MirrorNginx mirror(servers().content_dir, log);
    std::string why;
    if (!mirror.start(&why)) {
      ADD_FAILURE() << why;
      return {};
    }
    Ran r = tool({"install", "--base", mirror.base() + "/" + object("site"), dir});
    return {std::move(r), read(log)};
  }

  TempDir scratch;
  std::vector<std::unique_ptr<TempDir>> releases_;
  TempDir game;
  TempDir install;
  int runs_ = 0;
};

TEST_F(InstallCliTest, InstallsIntoAnEmptyFolderThenFindsNothingToDo) {
  if (auto why = nginx_missing()) GTEST_SKIP() << *why;
  const std::map<std::string, std::string> files{
      {"bin/game.exe", random_bytes(300000, 1)}, {"data/a.pak", random_bytes(5000000, 2)}, {"empty.dat", ""}};
  const std::string base = publish(files);
  const std::string dir = install.file("Corvane");
  const std::string done = "Everything is in place in " + dir + "\n";

  for (int pass = 0; pass < 2; ++pass) {  // the second pass has nothing to fetch
    Ran r = tool({"install", "--base", base, dir, "--workers", "3"});
    EXPECT_EQ(r.status, 0) << "pass " << pass << "\n" << r.out << r.err;
    EXPECT_TRUE(ends_with(r.out, done)) << r.out;
    EXPECT_EQ(r.err, "");
  }
  for (const auto& [name, bytes] : files) EXPECT_TRUE(read(platform::join(dir, name)) == bytes) << name;

  Ran v = tool({"verify", "--base", base, dir});
  EXPECT_EQ(v.status, 0) << v.out << v.err;
  EXPECT_TRUE(ends_with(v.out, "3 of 3 files in place\n")) << v.out;

  // The folder came from the command line: no settings file next to the tool.
  std::string tool_dir = platform::parent_of(TAVLO_EXE);
  EXPECT_FALSE(platform::file_info(platform::join(tool_dir, "tavlo.ini")));
}

// One writer per folder: while another process holds the folder, install and verify say
// so, fail, and touch nothing; once it is gone they work.
TEST_F(InstallCliTest, FolderInUseIsRefused) {
  if (auto why = nginx_missing()) GTEST_SKIP() << *why;
  const std::map<std::string, std::string> files{{"bin/game.exe", random_bytes(3000, 5)}};
  const std::string base = publish(files);
  const std::string dir = install.path();
  auto holder = platform::FileLock::try_acquire(install.file("tavlo.lock"));
  ASSERT_TRUE(holder.ok() && holder->held());
  const std::string in_use = "Thư mục " + dir + " đang được một chương trình khác (tiến trình " +
                             std::to_string(platform::process_id()) +
                             ") sử dụng. Hãy đóng chương trình đó rồi thử lại.\n";
  for (const char* command : {"install", "verify"}) {
    Ran r = tool({command, "--base", base, dir});
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_EQ(r.err, std::string("tavlo ") + command + ": " + in_use);
    auto listed = platform::list_dir(dir);
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, std::vector<std::string>{"tavlo.lock"}) << command;
  }
  holder = platform::FileLock();
  Ran r = tool({"install", "--base", base, dir});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  expect_installed(files);
}

TEST_F(InstallCliTest, RepeatedBaseIsAMirrorListAndMaxSpeedCapsTheInstall) {
  if (auto why = nginx_missing()) GTEST_SKIP() << *why;
  const std::map<std::string, std::string> files{{"bin/game.exe", random_bytes(300000, 1)},
                                                 {"data/a.pak", random_bytes(700000, 2)}};
  const std::string base = publish(files, "65536");
  const std::string down = "http://127.0.0.1:" + std::to_string(servers().refused_port);
  const std::string dir = install.file("Corvane");
  // About 1 MB at 400 KiB/s from an empty bucket: no less than two seconds.
  const auto started = std::chrono::steady_clock::now();
  Ran r = tool({"install", "--base", down, "--base", base, "--max-speed", "400K", dir});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_GE(took, std::chrono::milliseconds(2400));
  for (const auto& [name, bytes] : files) EXPECT_TRUE(read(platform::join(dir, name)) == bytes) << name;

  Ran v = tool({"verify", "--base", down + ";" + base, dir});
  EXPECT_EQ(v.status, 0) << v.out << v.err;

  const std::pair<const char*, const char*> bad[] = {{"--max-speed", "fast"}, {"--max-speed", "2MB"}};
  for (const auto& [option, value] : bad) {
    Ran refused = tool({"install", "--base", base, option, value, dir});
    EXPECT_EQ(refused.status, 2) << value;
    EXPECT_NE(refused.err.find("not a rate like 5M, 800K or 1500"), std::string::npos) << refused.err;
  }
}

TEST_F(InstallCliTest, MissingManifestEndsWithTheStartupMessage) {
  if (auto why = nginx_missing()) GTEST_SKIP() << *why;
  const std::string base = servers().http_base() + "/" + object("nothing-here");
  Ran r = tool({"install", "--base", base, install.file("Corvane")});
  EXPECT_EQ(r.status, 1);
  const std::string head = "tavlo install: Không tải được manifest: HTTP 404 for " + base + "/manifest.json.gz";
  EXPECT_EQ(r.err.substr(0, head.size()), head) << r.err;
  EXPECT_EQ(r.out.find("Cài đặt tại"), std::string::npos) << "no window: " << r.out;
}

// Only line ends and the progress line's own returns are raw control bytes.
void expect_no_raw_controls(const std::string& text) {
  for (char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    EXPECT_TRUE(b >= 0x20 || ch == '\n' || ch == '\r') << "raw control byte " << int(b) << " in " << text;
  }
  EXPECT_EQ(text.find("\xC2\x9B"), std::string::npos) << text;
}

TEST_F(InstallCliTest, OutsideTextReachesTheTerminalEscaped) {
  // A server's error answer with terminal controls and line breaks, from the fault server.
  serve("bad/manifest.json.gz", "bad\x1b[2J gateway\r\nsecond\xC2\x9B line");
  const std::string bad = servers().fault_base() + "/status/502/" + object("bad");
  Ran r = tool({"install", "--base", bad, install.file("A")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tavlo install: Không tải được manifest: HTTP 502 for " + bad +
                       "/manifest.json.gz: bad\\x1b[2J gateway\\x0d\\x0asecond\\x9b line\n");
  expect_no_raw_controls(r.err);

  // A product name with terminal controls, shown by inspect and by the install's progress.
  game.write("bin/game.exe", random_bytes(1000, 4));
  const std::string site = platform::join(servers().content_dir, object("site"));
  Ran p = tool({"publish", game.path(), site, "--product", "Corv\x1b[31mane\xC2\x9B", "--launch", "bin/game.exe"});
  ASSERT_EQ(p.status, 0) << p.err;
  Ran i = tool({"inspect", site});
  EXPECT_EQ(i.status, 0) << i.err;
  EXPECT_NE(i.out.find("product: Corv\\x1b[31mane\\x9b\n"), std::string::npos) << i.out;
  expect_no_raw_controls(i.out);
  Ran in = tool({"install", "--base", servers().fault_base() + "/ok/" + object("site"), install.file("B")});
  EXPECT_EQ(in.status, 0) << in.out << in.err;
  EXPECT_NE(in.out.find("[Corv\\x1b[31mane\\x9b]"), std::string::npos) << in.out;
  expect_no_raw_controls(in.out + in.err);
}

TEST_F(InstallCliTest, InterruptedInstallSavesItsProgressAndResumes) {
  if (auto why = nginx_missing()) GTEST_SKIP() << *why;
  // Enough small slices, fetched by one worker under a speed cap (32 MB at 8 MiB/s), that
  // the worker is still busy when Ctrl-C is seen: the display looks at it every 100 ms.
  std::map<std::string, std::string> files{{"bin/game.exe", random_bytes(100000, 3)}};
  for (int i = 0; i < 8; ++i) files["data/" + std::to_string(i) + ".pak"] = random_bytes(4 << 20, 10 + i);
  const std::string base = publish(files, "65536");
  const std::string dir = install.path();

  pid_t pid = start({"install", "--base", base, dir, "--workers", "1", "--max-speed", "8M"});
  // The install line is printed when the engine's window opens; Ctrl-C is taken from the
  // start of the command on, so this only makes sure there is something to interrupt.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (read(scratch.file("out" + std::to_string(runs_))).find("Cài đặt tại: ") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(2ms);
  ASSERT_EQ(kill(pid, SIGINT), 0);
  Ran first = finish(pid);
  EXPECT_EQ(first.status, 1) << first.out << first.err;
  EXPECT_EQ(first.err, "tavlo install: stopped; run it again to resume\n");
  // The command waited for the run's last save before ending.
  EXPECT_TRUE(platform::file_info(platform::join(dir, "tavlo-state.json")));
  // Something was indeed left to do.
  Ran between = tool({"verify", "--base", base, dir});
  EXPECT_EQ(between.status, 1) << between.out << between.err;

  Ran second = tool({"install", "--base", base, dir});
  EXPECT_EQ(second.status, 0) << second.out << second.err;
  expect_installed(files);
  Ran v = tool({"verify", "--base", base, dir});
  EXPECT_EQ(v.status, 0) << v.out << v.err;
}

// A release drops files: they go once the new release is complete, with the folders they
// leave empty; the player's file beside them, an install-once file and a file reached through
// a link stay, and a failed update removes nothing.
TEST_F(InstallCliTest, FilesAReleaseDropsGoOnceItIsComplete) {
  if (auto why = nginx_missing()) GTEST_SKIP() << *why;
  const std::map<std::string, std::string> first{
      {"bin/game.exe", random_bytes(3000, 1)}, {"data/keep.pak", random_bytes(5000, 2)},
      {"data/old.pak", random_bytes(4000, 3)}, {"locale/af/strings.txt", "af"},
      {"locale/af/more/menu.txt", "menu"},     {"settings.ini", "volume=3"},
      {"mods/x.pak", random_bytes(100, 4)}};
  std::string base = publish_release(first, {"--install-once", "settings.ini"});
  const std::string dir = install.path();
  ASSERT_EQ(tool({"install", "--base", base, dir}).status, 0);
  // The player's own files, and a mods folder the player moved elsewhere behind a link.
  install.write("data/mine.sav", "saved game");
  install.write("settings.ini", "volume=9");
  TempDir elsewhere;
  ASSERT_EQ(::rename(install.file("mods").c_str(), elsewhere.file("mods").c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.file("mods").c_str(), install.file("mods").c_str()), 0);

  const std::map<std::string, std::string> second{{"bin/game.exe", random_bytes(3000, 1)},
                                                  {"data/keep.pak", random_bytes(5000, 5)}};
  base = publish_release(second);
  // A failed update leaves the old release where it was.
  const std::string object_path = site_object("data/keep.pak");
  ASSERT_EQ(::rename(object_path.c_str(), (object_path + ".away").c_str()), 0);
  Ran failed = tool({"install", "--base", base, dir, "--workers", "1"});
  EXPECT_EQ(failed.status, 1) << failed.out << failed.err;
  for (const char* name : {"data/old.pak", "locale/af/strings.txt", "locale/af/more/menu.txt"})
    EXPECT_TRUE(present(name)) << name;
  Ran listed = tool({"verify", "--base", base, dir});
  EXPECT_NE(listed.out.find("left over from an earlier release: data/old.pak\n"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find("settings.ini"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find("mods"), std::string::npos) << listed.out;

  ASSERT_EQ(::rename((object_path + ".away").c_str(), object_path.c_str()), 0);
  Ran done = tool({"install", "--base", base, dir});
  EXPECT_EQ(done.status, 0) << done.out << done.err;
  expect_installed(second);
  for (const char* name : {"data/old.pak", "locale/af", "locale"}) EXPECT_FALSE(present(name)) << name;
  EXPECT_EQ(read(install.file("data/mine.sav")), "saved game");
  EXPECT_EQ(read(install.file("settings.ini")), "volume=9");
  auto mods = platform::entry_kind(install.file("mods"));
  EXPECT_TRUE(mods && *mods == platform::EntryKind::Link);
  EXPECT_TRUE(read(elsewhere.file("mods/x.pak")) == first.at("mods/x.pak"));
  Ran v = tool({"verify", "--base", base, dir});
  EXPECT_EQ(v.status, 0) << v.out << v.err;
  EXPECT_EQ(v.out.find("left over"), std::string::npos) << v.out;

  // Back in a later release: installed like any other file.
  std::map<std::string, std::string> third = second;
  third["data/old.pak"] = first.at("data/old.pak");
  base = publish_release(third);
  EXPECT_EQ(tool({"install", "--base", base, dir}).status, 0);
  expect_installed(third);
}

// A kill during the removal: the list still holds what was to go, and the next run removes
// it. Killed at whatever moment it lands, the next run ends with the same folder.
TEST_F(InstallCliTest, RemovalCutShortIsFinishedByTheNextRun) {
  if (auto why = nginx_missing()) GTEST_SKIP() << *why;
  std::map<std::string, std::string> first{{"bin/game.exe", random_bytes(3000, 1)}};
  for (int i = 0; i < 40; ++i) first["old/" + std::to_string(i % 4) + "/" + std::to_string(i) + ".dat"] = "x";
  std::string base = publish_release(first);
  const std::string dir = install.path();
  ASSERT_EQ(tool({"install", "--base", base, dir}).status, 0);
  const std::string list = read(install.file("tavlo-release.files.json"));
  const std::map<std::string, std::string> second{{"bin/game.exe", random_bytes(3000, 6)}};
  base = publish_release(second);

  // What a kill in the middle of the removal leaves: the new release complete and recorded,
  // part of the dropped files gone, the list not yet rewritten.
  ASSERT_EQ(tool({"install", "--base", base, dir}).status, 0);
  EXPECT_FALSE(present("old"));
  for (int i = 0; i < 40; i += 3) install.write("old/" + std::to_string(i % 4) + "/" + std::to_string(i) + ".dat", "x");
  install.write("tavlo-release.files.json", list);
  Ran between = tool({"verify", "--base", base, dir});
  EXPECT_EQ(between.status, 0) << between.out << between.err;
  EXPECT_NE(between.out.find("left over from an earlier release: old/0/0.dat"), std::string::npos) << between.out;
  Ran next = tool({"install", "--base", base, dir});
  EXPECT_EQ(next.status, 0) << next.out << next.err;
  EXPECT_FALSE(present("old"));

  // Real kills at growing delays into an update that drops every old file.
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    base = publish_release(first);
    ASSERT_EQ(tool({"install", "--base", base, dir}).status, 0);
    base = publish_release(second);
    pid_t pid = start({"install", "--base", base, dir});
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 15));
    kill(pid, SIGKILL);
    (void)finish(pid);
    Ran after = tool({"install", "--base", base, dir});
    EXPECT_EQ(after.status, 0) << after.out << after.err;
    EXPECT_FALSE(present("old"));
    expect_installed(second);
  }
}

// A file that becomes a folder and a folder that becomes a file, published into the same
// output folder and installed over the previous release; something no release listed in
// the way stops the update with its name and changes nothing.
TEST_F(InstallCliTest, FileBecomesFolderAndFolderBecomesFile) {
  if (auto why = nginx_missing()) GTEST_SKIP() << *why;
  const std::map<std::string, std::string> first{{"bin/game.exe", random_bytes(3000, 1)},
                                                 {"data/cfg", "was a file"},
                                                 {"data/dir/a.txt", "a"},
                                                 {"data/dir/sub/b.txt", "b"}};
  std::string base = publish_release(first);
  const std::string dir = install.path();
  ASSERT_EQ(tool({"install", "--base", base, dir}).status, 0);

  const std::map<std::string, std::string> second{
      {"bin/game.exe", random_bytes(3000, 1)}, {"data/cfg/x.ini", "now a folder"}, {"data/dir", "now a file"}};
  base = publish_release(second);
  Ran r = tool({"install", "--base", base, dir});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  expect_installed(second);
  Ran v = tool({"verify", "--base", base, dir});
  EXPECT_EQ(v.status, 0) << v.out << v.err;
  EXPECT_EQ(v.out.find("left over"), std::string::npos) << v.out;

  // The player's file where the next release needs a folder.
  install.write("data/notes", "the player's");
  const std::map<std::string, std::string> third{{"bin/game.exe", random_bytes(3000, 1)}, {"data/notes/n.txt", "n"}};
  base = publish_release(third);
  Ran blocked = tool({"install", "--base", base, dir});
  EXPECT_EQ(blocked.status, 1) << blocked.out << blocked.err;
  EXPECT_NE(blocked.err.find(install.file("data/notes") + " đang nằm ở chỗ đó"), std::string::npos) << blocked.err;
  EXPECT_EQ(read(install.file("data/notes")), "the player's");
  expect_installed(second);
}

// Ctrl-C ends install and verify promptly wherever they wait on a server: a server that
// takes the request and says nothing, or trickles a byte every 10 s (the manifest, a
// slice), and a TLS handshake that never ends. Each command is interrupted once it provably
// waits; it ends as a stopped run, well before any time-out of the transfer.
TEST_F(InstallCliTest, CtrlCEndsEveryWaitOnAServer) {
  if (auto why = nginx_missing()) GTEST_SKIP() << *why;
  MuteListener mute;
  ASSERT_NE(mute.port(), 0);
  const std::string fault = servers().fault_base();
  const std::map<std::string, std::string> files{{"bin/game.exe", random_bytes(3000, 1)},
                                                 {"data/a.pak", random_bytes(200000, 2)}};
  // A site whose objects come from content_base (manifest served by the fault server as is).
  auto site_with_objects_at = [&](const std::string& name, const std::string& content_base) {
    auto& src = releases_.emplace_back(std::make_unique<TempDir>());
    for (const auto& [path, bytes] : files) src->write(path, bytes);
    const std::string out = platform::join(servers().content_dir, object(name));
    Ran r = tool({"publish", src->path(), out, "--product", "Corvane", "--launch", "bin/game.exe", "--content-base",
                  content_base});
    EXPECT_EQ(r.status, 0) << r.err;
    return fault + "/ok/" + object(name);
  };
  auto fault_saw = [&](const std::string& needle) { return [&, needle] { return !fault_requests(needle).empty(); }; };
  const std::string trickle = "/trickle/1/10000/";

  struct Case {
    std::string name;
    std::string command;  // install or verify
    std::string base;
    std::function<bool()> waiting;  // true once the command provably waits
  };
  const std::vector<Case> cases{
      {"manifest, silent server", "install", fault + "/silent/" + object("m1"), fault_saw("/silent/" + object("m1"))},
      {"manifest, silent server", "verify", fault + "/silent/" + object("m2"), fault_saw("/silent/" + object("m2"))},
      {"manifest, trickle", "install", (site_with_objects_at("t1", "static"), fault + trickle + object("t1")),
       fault_saw(trickle + object("t1"))},
      {"manifest, TLS handshake", "install", "https://localhost:" + std::to_string(mute.port()) + "/tavlo",
       [&] { return mute.heard(); }},
      {"slice, silent server", "install", site_with_objects_at("s1", fault + "/silent/" + object("s1") + "/static"),
       fault_saw("/silent/" + object("s1") + "/static/")},
      {"slice, trickle", "install", site_with_objects_at("s2", fault + trickle + object("s2") + "/static"),
       fault_saw(trickle + object("s2") + "/static/")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + ": " + c.name);
    const std::string dir = install.file("dir" + std::to_string(runs_));
    const pid_t pid = start({c.command, "--base", c.base, dir});
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!c.waiting() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(c.waiting());
    std::this_thread::sleep_for(200ms);  // well inside the wait
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(pid, SIGINT), 0);
    Ran r = finish(pid);
    const auto took = std::chrono::steady_clock::now() - sent;
    EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.err, c.command == "install" ? "tavlo install: stopped; run it again to resume\n"
                                            : "tavlo verify: cancelled\n");
    // Nothing was recorded as checked.
    if (auto state = platform::read_file(platform::join(dir, "tavlo-state.json"))) {
      EXPECT_EQ(state->find("\"verified\":true"), std::string::npos) << *state;
    }
  }
}

// Two releases of a pack file in which bytes were inserted, changed and cut, as a rebuilt
// archive changes: the second shares most of its bytes with the first, at other offsets.
std::pair<std::string, std::string> pack_releases() {
  const std::string old_pack = random_bytes(3 << 20, 40);
  std::string new_pack = old_pack.substr(0, 100000) + random_bytes(1000, 41) + old_pack.substr(100000);
  new_pack.replace(2000000, 5000, random_bytes(5000, 42));
  new_pack.erase(2500000, 3000);
  return {old_pack, new_pack};
}

// Bytes nginx sent, from its access log (the combined format's body size).
uint64_t bytes_sent(const std::string& log) {
  uint64_t total = 0;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(at, end - at);
    at = end + 1;
    // ... "GET /x HTTP/1.1" 206 12345 "-" "agent"
    size_t q = line.find("\" ");
    if (q == std::string::npos) continue;
    size_t status_end = line.find(' ', q + 2);
    if (status_end == std::string::npos) continue;
    total += std::stoull(line.substr(status_end + 1));
  }
  return total;
}

// A changed file is rebuilt from its old copy: only the bytes the old copy lacks (and the
// block sums) are fetched, the old file stays whole until the new one replaces it, and the
// result checks out.
TEST_F(InstallCliTest, ChangedFileIsRebuiltFromTheBlocksOfItsOldCopy) {
  if (auto why = nginx_missing()) GTEST_SKIP() << *why;
  const auto [old_pack, new_pack] = pack_releases();
  const std::map<std::string, std::string> first{{"bin/game.exe", random_bytes(3000, 1)}, {"data/pack.bin", old_pack}};
  std::string base = publish_release(first, {"--chunk-size", "262144"});
  const std::string dir = install.path();
  ASSERT_EQ(tool({"install", "--base", base, dir}).status, 0);

  const std::map<std::string, std::string> second{{"bin/game.exe", random_bytes(3000, 1)}, {"data/pack.bin", new_pack}};
  const std::string base2 = publish_release(second, {"--chunk-size", "262144"});
  const Logged logged = install_logged(dir);
  const Ran& r = logged.run;
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  expect_installed(second);
  EXPECT_FALSE(present("data/pack.bin.tavlo-part"));
  // The manifest, the block sums (about 75 KB) and the ranges around the three changes:
  // a tenth of the file's 3 MiB (the slices they touch alone would be 1 MiB).
  const uint64_t sent = bytes_sent(logged.log);
  EXPECT_LT(sent, 320000u) << logged.log;
  Ran v = tool({"verify", "--base", base2, dir});
  EXPECT_EQ(v.status, 0) << v.out << v.err;
}

// Without block sums (a manifest that names none, or side objects that are gone or damaged)
// the changed file is fetched as before, and the install still ends complete and checked.
TEST_F(InstallCliTest, MissingOrDamagedBlockSumsFallBackToFetchingTheSlices) {
  if (auto why = nginx_missing()) GTEST_SKIP() << *why;
  const auto [old_pack, new_pack] = pack_releases();
  for (const std::string damage : {"gone", "damaged"}) {
    SCOPED_TRACE(damage);
    TempDir into;
    const std::map<std::string, std::string> first{{"bin/game.exe", random_bytes(3000, 1)},
                                                   {"data/pack.bin", old_pack}};
    std::string base = publish_release(first, {"--chunk-size", "262144"});
    ASSERT_EQ(tool({"install", "--base", base, into.path()}).status, 0);
    const std::map<std::string, std::string> second{{"bin/game.exe", random_bytes(3000, 1)},
                                                    {"data/pack.bin", new_pack}};
    base = publish_release(second, {"--chunk-size", "262144"});
    const std::string folder = site_object(".tavlo-blocks");
    auto names = platform::list_dir(folder);
    ASSERT_TRUE(names.ok());
    for (const std::string& name : *names) {
      const std::string path = platform::join(folder, name);
      if (damage == "gone") {
        ASSERT_TRUE(platform::remove_file(path).ok());
      } else {
        std::string bytes = read(path);
        bytes[bytes.size() / 2] ^= 1;
        auto f = platform::File::open(path, platform::File::Mode::WriteTruncate);
        ASSERT_TRUE(f.ok());
        ASSERT_TRUE(f->write_all(bytes.data(), bytes.size()).ok());
      }
    }
    Ran r = tool({"install", "--base", base, into.path()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const auto& [name, bytes] : second) EXPECT_TRUE(read(into.file(name)) == bytes) << name;
    EXPECT_FALSE(platform::entry_kind(into.file("data/pack.bin.tavlo-part")).ok());
    Ran v = tool({"verify", "--base", base, into.path()});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
  }
}

// A renamed file and a copy of a file already in place are copied locally: nginx sends none
// of their bytes. A dropped file that another program changed is no source: the file it
// would have given is fetched, and everything ends checked.
TEST_F(InstallCliTest, RenamedAndCopiedFilesAreCopiedLocallyNotFetched) {
  if (auto why = nginx_missing()) GTEST_SKIP() << *why;
  const std::string a = random_bytes(700000, 60), b = random_bytes(500000, 61), c = random_bytes(300000, 62);
  const std::map<std::string, std::string> first{
      {"bin/game.exe", random_bytes(3000, 1)}, {"data/a.pak", a}, {"data/b.pak", b}, {"data/c.pak", c}};
  std::string base = publish_release(first);
  const std::string dir = install.path();
  ASSERT_EQ(tool({"install", "--base", base, dir}).status, 0);
  // Another program rewrites c.pak in place, keeping its size.
  std::string changed = c;
  changed[1000] ^= 1;
  install.write("data/c.pak", changed);

  const std::map<std::string, std::string> second{{"bin/game.exe", random_bytes(3000, 1)},
                                                  {"data/b.pak", b},
                                                  {"moved/a.pak", a},
                                                  {"data/b-copy.pak", b},
                                                  {"data/c-moved.pak", c}};
  base = publish_release(second);
  const Logged logged = install_logged(dir);
  const Ran& r = logged.run;
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  expect_installed(second);
  for (const char* gone : {"data/a.pak", "data/c.pak"}) EXPECT_FALSE(present(gone)) << gone;
  for (const char* part : {"moved/a.pak.tavlo-part", "data/b-copy.pak.tavlo-part", "data/c-moved.pak.tavlo-part"})
    EXPECT_FALSE(present(part)) << part;
  const std::string& requests = logged.log;
  EXPECT_EQ(requests.find("a.pak"), std::string::npos) << requests;
  EXPECT_EQ(requests.find("b-copy.pak"), std::string::npos) << requests;
  EXPECT_NE(requests.find("c-moved.pak"), std::string::npos) << requests;
  // The manifest and c-moved.pak: nothing of the 1.2 MB copied.
  EXPECT_LT(bytes_sent(requests), 400000u) << requests;
  Ran v = tool({"verify", "--base", base, dir});
  EXPECT_EQ(v.status, 0) << v.out << v.err;
}

// Staging files the plan no longer needs go at the start of the next run: a stopped
// rebuild's when the next release drops the file or fetches it the ordinary way (no block
// sums), and one beside a file that is complete. A name that is no staging file of a
// manifest's entry is the player's and stays.
TEST_F(InstallCliTest, StagingFilesThePlanNoLongerNeedsAreRemoved) {
  if (auto why = nginx_missing()) GTEST_SKIP() << *why;
  const auto [old_pack, new_pack] = pack_releases();
  const std::string exe = random_bytes(3000, 1);
  std::string base =
      publish_release({{"bin/game.exe", exe}, {"data/pack.bin", old_pack}, {"data/gone.bin", random_bytes(70000, 2)}},
                      {"--chunk-size", "262144"});
  const std::string dir = install.path();
  ASSERT_EQ(tool({"install", "--base", base, dir}).status, 0);
  // What stopped rebuilds left, and the player's own files.
  const std::vector<std::string> owned{"data/pack.bin.tavlo-part", "data/gone.bin.tavlo-part",
                                       "bin/game.exe.tavlo-part"};
  const std::vector<std::string> players{"data/notes.tavlo-part", "data/pack.bin.tavlo-part.bak",
                                         "saves/gone.bin.tavlo-part"};
  for (const std::string& name : owned) install.write(name, old_pack.substr(0, 100000));
  for (const std::string& name : players) install.write(name, "mine");

  const std::map<std::string, std::string> second{{"bin/game.exe", exe}, {"data/pack.bin", new_pack}};
  base = publish_release(second, {"--chunk-size", "262144", "--no-block-sums"});
  Ran r = tool({"install", "--base", base, dir});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  expect_installed(second);
  EXPECT_FALSE(present("data/gone.bin"));
  for (const std::string& name : owned) EXPECT_FALSE(present(name)) << name;
  for (const std::string& name : players) EXPECT_TRUE(read(install.file(name)) == "mine") << name;
  Ran v = tool({"verify", "--base", base, dir});
  EXPECT_EQ(v.status, 0) << v.out << v.err;
}

// A kill at any moment of an update by rebuilding leaves the old file or the new one, never
// a mix, and the next run ends complete. Under a speed cap the rebuild's ranged requests
// take long enough for the kills to land inside it.
TEST_F(InstallCliTest, KilledRebuildLeavesTheOldFileOrTheNewOneAndResumes) {
  if (auto why = nginx_missing()) GTEST_SKIP() << *why;
  const std::string old_pack = random_bytes(3 << 20, 50);
  std::string new_pack =
      random_bytes(300000, 51) + old_pack.substr(0, 1500000) + random_bytes(300000, 52) + old_pack.substr(1500000);
  const std::map<std::string, std::string> first{{"bin/game.exe", random_bytes(3000, 1)}, {"data/pack.bin", old_pack}};
  std::string base = publish_release(first, {"--chunk-size", "262144"});
  const std::string dir = install.path();
  ASSERT_EQ(tool({"install", "--base", base, dir}).status, 0);
  const std::map<std::string, std::string> second{{"bin/game.exe", random_bytes(3000, 1)}, {"data/pack.bin", new_pack}};
  base = publish_release(second, {"--chunk-size", "262144"});

  for (int delay_ms : {150, 450, 900}) {
    pid_t pid = start({"install", "--base", base, "--max-speed", "300K", dir});
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    kill(pid, SIGKILL);
    finish(pid);
    const std::string now = read(install.file("data/pack.bin"));
    EXPECT_TRUE(now == old_pack || now == new_pack)
        << "after " << delay_ms << " ms: a mix of " << now.size() << " bytes";
  }
  Ran r = tool({"install", "--base", base, dir});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  expect_installed(second);
  EXPECT_FALSE(present("data/pack.bin.tavlo-part"));
  Ran v = tool({"verify", "--base", base, dir});
  EXPECT_EQ(v.status, 0) << v.out << v.err;
}

// Bytes that compress about threefold, like the text and tables of game data.
std::string compressible_bytes(size_t n, uint32_t seed) {
  static const char* words[] = {"unit ", "tank ", "cannon ", "armour ", "speed=12 ", "hp=450\n", "weapon ", "body "};
  std::mt19937 gen(seed);
  std::string out;
  while (out.size() < n) {
    out += words[gen() % 8];
    if (gen() % 5 == 0) out += std::to_string(gen() % 1000);
  }
  out.resize(n);
  return out;
}

// The objects of the site's folder of packed forms.
std::vector<std::string> folder_files(const std::string& folder) {
  std::vector<std::string> out;
  auto names = platform::list_dir(folder);
  if (names)
    for (const std::string& name : *names) out.push_back(platform::join(folder, name));
  return out;
}

// A file that compresses is published with a packed form; an install fetches its frames
// instead of its raw bytes, and the result checks out. An update rebuilds it from its old
// copy with frames for the missing ranges. Files that do not compress have none.
TEST_F(InstallCliTest, CompressibleFilesTravelAsFramesAndCheckOut) {
  if (auto why = nginx_missing()) GTEST_SKIP() << *why;
  const std::string units = compressible_bytes(1'500'000, 70);
  const std::map<std::string, std::string> first{
      {"bin/game.exe", random_bytes(3000, 1)}, {"data/units.txt", units}, {"data/noise.bin", random_bytes(300000, 71)}};
  std::string base = publish_release(first, {"--chunk-size", "262144"});
  EXPECT_EQ(folder_files(site_object(".tavlo-packed")).size(), 1u);
  const std::string dir = install.path();
  Logged logged = install_logged(dir);
  EXPECT_EQ(logged.run.status, 0) << logged.run.out << logged.run.err;
  expect_installed(first);
  EXPECT_NE(logged.log.find("/static/.tavlo-packed/"), std::string::npos) << logged.log;
  EXPECT_EQ(logged.log.find("/static/data/units.txt"), std::string::npos) << logged.log;
  EXPECT_NE(logged.log.find("/static/data/noise.bin"), std::string::npos) << logged.log;
  // The manifest, the noise and the game raw, units.txt at well under half its size.
  EXPECT_LT(bytes_sent(logged.log), 303000u + 1'500'000u / 2) << logged.log;
  Ran v = tool({"verify", "--base", base, dir});
  EXPECT_EQ(v.status, 0) << v.out << v.err;

  std::string units2 = units;
  units2.insert(700'000, compressible_bytes(20'000, 72));
  units2.replace(100'000, 3000, compressible_bytes(3000, 73));
  const std::map<std::string, std::string> second{{"bin/game.exe", random_bytes(3000, 1)},
                                                  {"data/units.txt", units2},
                                                  {"data/noise.bin", random_bytes(300000, 71)}};
  base = publish_release(second, {"--chunk-size", "262144"});
  (void)platform::remove_file(scratch.file("access.log"));
  logged = install_logged(dir);
  EXPECT_EQ(logged.run.status, 0) << logged.run.out << logged.run.err;
  expect_installed(second);
  EXPECT_FALSE(present("data/units.txt.tavlo-part"));
  EXPECT_NE(logged.log.find("/static/.tavlo-blocks/"), std::string::npos) << logged.log;
  EXPECT_NE(logged.log.find("/static/.tavlo-packed/"), std::string::npos) << logged.log;
  EXPECT_LT(bytes_sent(logged.log), 120000u) << logged.log;
  v = tool({"verify", "--base", base, dir});
  EXPECT_EQ(v.status, 0) << v.out << v.err;
}

// Packed forms that are damaged, cut, hostile or gone, and a release published without them
// (a manifest as older publishers write it): every install still ends complete and checked,
// with the raw objects.
TEST_F(InstallCliTest, DamagedOrMissingPackedFormsFallBackToTheRawObjects) {
  if (auto why = nginx_missing()) GTEST_SKIP() << *why;
  const std::map<std::string, std::string> files{{"bin/game.exe", random_bytes(3000, 1)},
                                                 {"data/units.txt", compressible_bytes(1'500'000, 80)}};
  auto rewrite = [](const std::string& path, const std::function<void(std::string&)>& change) {
    std::string bytes = read(path);
    change(bytes);
    auto f = platform::File::open(path, platform::File::Mode::WriteTruncate);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(f->write_all(bytes.data(), bytes.size()).ok());
  };
  struct Case {
    const char* what;
    std::function<void(const std::string&)> spoil;  // the packed object's path
    bool packed = true;                             // published with packed forms
  } cases[] = {
      // A byte in the middle of the frames: it fails to decompress or gives bytes that
      // differ from the slice hash; the try after it fetches raw.
      {"damaged frame", [&](const std::string& p) { rewrite(p, [](std::string& b) { b[b.size() / 2] ^= 0x21; }); }},
      {"frames cut off", [&](const std::string& p) { rewrite(p, [](std::string& b) { b.resize(b.size() / 3); }); }},
      {"head cut short", [&](const std::string& p) { rewrite(p, [](std::string& b) { b.resize(40); }); }},
      // Frame lengths of 4 GB each: the head no longer matches its hash and is never used.
      {"hostile head",
       [&](const std::string& p) {
         rewrite(p, [](std::string& b) {
           for (size_t at = 52; at < 52 + 4 * 6; ++at) b[at] = '\xff';
         });
       }},
      {"object gone", [](const std::string& p) { ASSERT_TRUE(platform::remove_file(p).ok()); }},
      {"published without", [](const std::string&) {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir into;
    std::vector<std::string> options{"--chunk-size", "262144"};
    if (!c.packed) options.push_back("--no-packed");
    const std::string base = publish_release(files, options);
    const std::vector<std::string> objects = folder_files(site_object(".tavlo-packed"));
    if (c.packed) {
      ASSERT_EQ(objects.size(), 1u);
      c.spoil(objects.front());
    }
    (void)platform::remove_file(scratch.file("access.log"));
    Logged logged = install_logged(into.path());
    EXPECT_EQ(logged.run.status, 0) << logged.run.out << logged.run.err;
    for (const auto& [name, bytes] : files) EXPECT_TRUE(read(into.file(name)) == bytes) << name;
    EXPECT_NE(logged.log.find("/static/data/units.txt"), std::string::npos) << logged.log;
    if (!c.packed) {
      EXPECT_EQ(logged.log.find("/static/.tavlo-packed/"), std::string::npos) << logged.log;
    }
    Ran v = tool({"verify", "--base", base, into.path()});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    for (const std::string& o : objects) (void)platform::remove_file(o);
  }
}

}  // namespace
}  // namespace tavlo
