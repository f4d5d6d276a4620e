/*
 * Finds the integration servers once per process and gives each test its own folder in the content
 * they serve. The first call of test_servers() reads the environment or, on POSIX, starts
 * run-servers as a child and takes the NAME=value lines it prints; the result, good or bad, is
 * kept for later calls. The fixture builds on that: it skips or fails without servers, writes
 * objects to disk for them to serve, and filters the fault server's logs by folder name. A mirror
 * server uses the same child class with a lifetime of its own.
 */
#include "tests/support/test_servers.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "core/net/fetcher.h"
#include "core/platform/platform.h"
#include "tests/support/temp_dir.h"

namespace tavlo::testing {

namespace fs = std::filesystem;

namespace {

// Linux paths from run-servers; a Windows program under Wine reaches them through drive Z:.
std::string native_path(std::string path) {
#ifdef _WIN32
  // "/srv/x" becomes "Z:/srv/x"; an empty path stays empty, because that marks something as
  // unavailable.
  if (!path.empty() && path.front() == '/') path = "Z:" + path;
#endif
  return path;
}

// A missing variable and one that does not start with a number both give 0, the value the port
// fields use for a server that is not there.
int port_of(const std::map<std::string, std::string>& vars, const std::string& name) {
  auto it = vars.find(name);
  return it == vars.end() ? 0 : std::atoi(it->second.c_str());
}

std::string var(const std::map<std::string, std::string>& vars, const std::string& name) {
  auto it = vars.find(name);
  return it == vars.end() ? std::string() : it->second;
}

TestServers from_vars(const std::map<std::string, std::string>& vars) {
  TestServers s;
  s.content_dir = native_path(var(vars, "TAVLO_TEST_CONTENT_DIR"));
  s.ca_file = native_path(var(vars, "TAVLO_TEST_CA_FILE"));
  s.small_disk_dir = native_path(var(vars, "TAVLO_TEST_SMALL_DISK_DIR"));
  s.note = var(vars, "TAVLO_TEST_SERVERS_NOTE");
  s.fault_port = port_of(vars, "TAVLO_TEST_FAULT_PORT");
  s.http_port = port_of(vars, "TAVLO_TEST_HTTP_PORT");
  s.https_port = port_of(vars, "TAVLO_TEST_HTTPS_PORT");
  s.mismatch_port = port_of(vars, "TAVLO_TEST_MISMATCH_PORT");
  s.untrusted_port = port_of(vars, "TAVLO_TEST_UNTRUSTED_PORT");
  s.expired_port = port_of(vars, "TAVLO_TEST_EXPIRED_PORT");
  s.refused_port = port_of(vars, "TAVLO_TEST_REFUSED_PORT");
  s.h2_port = port_of(vars, "TAVLO_TEST_H2_PORT");
  return s;
}

// The names load() looks up in the environment. A variable left out here is not seen when the
// servers were started outside this process, although a child's output is taken whatever its names
// are.
const char* const VARIABLES[] = {
    "TAVLO_TEST_CONTENT_DIR",    "TAVLO_TEST_CA_FILE",      "TAVLO_TEST_SMALL_DISK_DIR", "TAVLO_TEST_SERVERS_NOTE",
    "TAVLO_TEST_FAULT_PORT",     "TAVLO_TEST_HTTP_PORT",    "TAVLO_TEST_HTTPS_PORT",     "TAVLO_TEST_MISMATCH_PORT",
    "TAVLO_TEST_UNTRUSTED_PORT", "TAVLO_TEST_REFUSED_PORT", "TAVLO_TEST_EXPIRED_PORT",   "TAVLO_TEST_H2_PORT",
};

#ifndef _WIN32
void set_env(const std::string& name, const std::string& value) { setenv(name.c_str(), value.c_str(), 1); }

// run-servers as a child: it serves until the pipe on its standard input closes.
class Child {
 public:
  ~Child() { stop(); }

  bool start(std::map<std::string, std::string>& vars, std::string& why, const std::vector<std::string>& args = {}) {
    const std::string script = std::string(TAVLO_TESTS_DIR) + "/servers/run-servers";
    // argv only borrows the characters of script and args, which both live until execv; execv
    // needs the closing null pointer.
    std::vector<char*> argv{const_cast<char*>(script.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int in[2], out[2];
    // Close-on-exec keeps the write end of the stdin pipe out of this child and of others started
    // later. A copy held there would keep the pipe open, and closing stdin_ would no longer end
    // the servers.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
      why = "pipe failed";
      return false;
    }
    pid_ = fork();
    if (pid_ == 0) {
      // The copies made by dup2 do not inherit close-on-exec, so descriptors 0 and 1 survive
      // execv.
      dup2(in[0], 0);
      dup2(out[1], 1);
      execv(script.c_str(), argv.data());
      // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
      // the parent, which must not run or be flushed twice.
      _exit(127);
    }
    // The parent drops the child's ends; while it held out[1], the read below would never see end
    // of file if the child died early.
    close(in[0]);
    close(out[1]);
    // Stored before the fork result is checked, so that stop() also closes it after a failed fork.
    stdin_ = in[1];
    if (pid_ < 0) {
      close(out[0]);
      why = "fork failed";
      return false;
    }
    // run-servers bounds its own start; this bound only guards against a hung child.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::string text;
    bool ready = false;
    while (!ready) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{out[0], POLLIN, 0};
      // A timeout or an error ends the wait with ready still false; so does the end of file below,
      // when the child exits before it is ready.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
      // Searches all text so far, since one read may end in "REA" and the next begin with "DY".
      // READY must be a whole line; the second test covers it as the very first one.
      ready = text.find("\nREADY\n") != std::string::npos || text.starts_with("READY\n");
    }
    close(out[0]);
    if (!ready) {
      why = script + " did not start its servers (its messages are above)";
      stop();
      return false;
    }
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      std::string line = text.substr(pos, nl - pos);
      pos = nl == std::string::npos ? text.size() : nl + 1;
      size_t eq = line.find('=');
      // Splits at the first "=", so "A=b=c" sets A to "b=c". Lines without one, such as READY, are
      // passed over.
      if (eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return true;
  }

  void stop() {
    // Must come before the wait: the end of its input is what tells the child to finish.
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    // Covers a child never started, a failed fork and a repeated stop. It also keeps -1 away from
    // kill, where it would address every process this one may signal.
    if (pid_ <= 0) return;
    // Closing the pipe makes it stop nginx, unmount and clean up; give it a bounded while.
    for (int i = 0; i < 600; ++i) {
      // WNOHANG polls without blocking: 600 rounds of 50 ms allow about 30 seconds before SIGTERM.
      // A match also reaps the child, so its id must not be used again.
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      usleep(50 * 1000);
    }
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};
#endif

// The outcome of the one load: either servers is set or why says what prevented it. The child
// lives here too, so the servers it runs last as long as this object.
struct Holder {
  std::once_flag once;
  std::optional<TestServers> servers;
  std::string why;
#ifndef _WIN32
  Child child;
#endif
};

// A function-local static is built on first use and destroyed at normal exit, where the destructor
// of child stops the servers.
Holder& holder() {
  static Holder h;
  return h;
}

void load(Holder& h) {
  std::map<std::string, std::string> vars;
  for (const char* name : VARIABLES)
    if (const char* v = std::getenv(name)) vars[name] = v;
  // The fault port alone decides whether servers are already running. If it is set but empty, no
  // child is started and the check at the end reports the variables as incomplete.
  if (vars.count("TAVLO_TEST_FAULT_PORT") == 0) {
#ifdef _WIN32
    h.why = "the test servers are not running: run this program through tests/servers/run-servers -- ...";
    return;
#else
    if (!h.child.start(vars, h.why)) return;
    // Exported so that code reading the environment later, and processes started from here, find
    // the same servers.
    for (const auto& [name, value] : vars) set_env(name, value);
#endif
  }
  h.servers = from_vars(vars);
  // The content folder and the fault server are the minimum. Missing nginx ports or a missing
  // small disk are accepted here and left for the fixture to judge.
  if (h.servers->content_dir.empty() || h.servers->fault_port == 0) {
    h.servers.reset();
    h.why = "the test server variables are incomplete";
  }
}

std::string base_of(const char* scheme, const char* host, int port) {
  return std::string(scheme) + "://" + host + ":" + std::to_string(port);
}

// TAVLO_TEST_REQUIRE_SERVERS=1 (scripts/test sets it): every server and the small disk must
// be there; a test that would skip for want of them fails with the same message instead.
bool servers_required() {
  const char* v = std::getenv("TAVLO_TEST_REQUIRE_SERVERS");
  return v != nullptr && std::string_view(v) == "1";
}

}  // namespace

#ifndef _WIN32
// Keeps the POSIX child out of the header. unique_ptr needs the complete type to delete it, so the
// destructor and stop() are defined below this point.
struct MirrorNginx::Process {
  Child child;
};
#else
struct MirrorNginx::Process {};
#endif

MirrorNginx::MirrorNginx(std::string content_dir, std::string access_log)
    : content_dir_(std::move(content_dir)), access_log_(std::move(access_log)) {}

MirrorNginx::~MirrorNginx() { stop(); }

bool MirrorNginx::start(std::string* why) {
#ifdef _WIN32
  *why = "a mirror nginx is started by native tests only";
  return false;
#else
  // Starting a running mirror succeeds without a second process.
  if (process_) return true;
  auto p = std::make_unique<Process>();
  std::map<std::string, std::string> vars;
  // port_ is 0 on the first start, which asks for a free port; afterwards it holds the port
  // reported last time.
  std::vector<std::string> args = {"--mirror-port", std::to_string(port_), "--content", content_dir_};
  if (!access_log_.empty()) args.insert(args.end(), {"--access-log", access_log_});
  // On failure p is destroyed and process_ stays null, so start() can be called again.
  if (!p->child.start(vars, *why, args)) return false;
  // Kept through stop(), so base() gives the same address while the mirror is down and the next
  // start asks for this port.
  port_ = std::atoi(vars["TAVLO_TEST_MIRROR_PORT"].c_str());
  process_ = std::move(p);
  return true;
#endif
}

// Destroying the process runs the destructor of Child, which blocks until the child has been
// reaped.
void MirrorNginx::stop() { process_.reset(); }

std::string MirrorNginx::base() const { return base_of("http", "127.0.0.1", port_); }

std::string TestServers::fault_base() const { return base_of("http", "127.0.0.1", fault_port); }
std::string TestServers::http_base() const { return base_of("http", "127.0.0.1", http_port); }
std::string TestServers::https_base() const { return base_of("https", "localhost", https_port); }
std::string TestServers::mismatch_base() const { return base_of("https", "localhost", mismatch_port); }
std::string TestServers::untrusted_base() const { return base_of("https", "localhost", untrusted_port); }
std::string TestServers::expired_base() const { return base_of("https", "localhost", expired_port); }
std::string TestServers::h2_base() const { return base_of("https", "localhost", h2_port); }

const TestServers* test_servers(std::string* why) {
  Holder& h = holder();
  // Threads that arrive during the first load wait for it. A load that fails is not tried again:
  // later callers get nullptr and the same reason.
  std::call_once(h.once, [&h] { load(h); });
  if (!h.servers && why) *why = h.why;
  return h.servers ? &*h.servers : nullptr;
}

void ServerTest::SetUp() {
  std::string why;
  servers_ = test_servers(&why);
  if (!servers_) {
    // FAIL and GTEST_SKIP return from SetUp, so folder_ is still empty on these paths and TearDown
    // has nothing to remove.
    if (servers_required()) FAIL() << why;
    GTEST_SKIP() << why;
  }
  if (servers_required()) {
    if (auto missing = nginx_missing()) FAIL() << *missing;
    if (servers_->small_disk_dir.empty()) FAIL() << "no small disk: " << servers_->note;
  }
  folder_ = "t" + unique_name();
  fs::path dir = fs::path(servers_->content_dir) / folder_;
  fs::remove_all(dir);
  fs::create_directories(dir);
}

void ServerTest::TearDown() {
  // GoogleTest runs TearDown even when SetUp skipped or failed. Without this check an empty
  // folder_ would lead to removing the whole served folder.
  if (!servers_ || folder_.empty()) return;
  std::error_code ec;
  fs::remove_all(fs::path(servers_->content_dir) / folder_, ec);
}

std::optional<std::string> ServerTest::nginx_missing() const {
  if (servers_->http_port != 0 && servers_->https_port != 0) return std::nullopt;
  return "nginx is not available: " + servers_->note;
}

std::string ServerTest::object(const std::string& name) const { return folder_ + "/" + name; }

std::string ServerTest::serve(const std::string& name, std::string_view bytes) {
  fs::path p = fs::path(servers_->content_dir) / folder_ / fs::path(name);
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closed before the check because buffered bytes may reach the disk only now; this way a late
  // write error is noticed and the server can read the full object.
  out.close();
  // FAIL cannot be used in a function that returns a value, so the failure is recorded and the
  // path is returned all the same.
  if (!out) ADD_FAILURE() << "cannot write " << p.string();
  return object(name);
}

// The fault server's log holds the requests of every test binary that shares it: only those
// for this test's own folder count.
bool ServerTest::own_request(const std::string& request_path, const std::string& needle) const {
  // The slashes on both sides demand the whole folder name: "/t12/" does not match a request for
  // "/t123/x".
  return request_path.find("/" + folder_ + "/") != std::string::npos && request_path.find(needle) != std::string::npos;
}

std::vector<std::string> ServerTest::fault_requests(const std::string& needle) const {
  Fetcher f(servers_->fault_base());
  auto text = f.get_all("__requests");
  std::vector<std::string> out;
  if (!text) {
    ADD_FAILURE() << text.error().text();
    return out;
  }
  const std::string& t = *text;
  size_t pos = 0;
  while (pos < t.size()) {
    size_t end = t.find("\n\n", pos);
    if (end == std::string::npos) end = t.size();
    // The extra character keeps the last header's newline: "GET /a\nH: 1\n\n" gives "GET /a\nH:
    // 1\n". For a final block without a blank line, substr stops at the end of the text.
    std::string head = t.substr(pos, end - pos + 1);
    pos = end + 2;
    size_t first_line = head.find('\n');
    // Only the request line is matched, so a needle that occurs in a header does not select the
    // request.
    if (own_request(head.substr(0, first_line), needle)) out.push_back(head);
  }
  return out;
}

std::vector<int> ServerTest::fault_peer_ports(const std::string& needle) const {
  Fetcher f(servers_->fault_base());
  auto text = f.get_all("__peers");
  std::vector<int> out;
  if (!text) {
    ADD_FAILURE() << text.error().text();
    return out;
  }
  size_t pos = 0;
  while (pos < text->size()) {
    size_t nl = text->find('\n', pos);
    if (nl == std::string::npos) nl = text->size();
    std::string line = text->substr(pos, nl - pos);
    pos = nl + 1;
    size_t space = line.find(' ');
    // The port stands before the first space and the request after it: from "40112 /t1/x" atoi
    // reads 40112 and stops at the space.
    if (space != std::string::npos && own_request(line.substr(space), needle)) out.push_back(std::atoi(line.c_str()));
  }
  return out;
}

}  // namespace tavlo::testing
