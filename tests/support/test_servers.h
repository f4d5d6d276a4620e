// The integration servers (tests/servers/run-servers): nginx on loopback over HTTP and
// HTTPS, and the fault-injecting server, serving one content folder.
//
// When the environment already names them (TAVLO_TEST_FAULT_PORT and friends, exported by
// `run-servers -- COMMAND`, which is how the Windows binaries run under wine64), they are
// used as they are. Otherwise a native test binary starts run-servers itself on first use,
// and it stops when the binary ends (it watches a pipe, so a crash stops it too). Starting
// also exports TAVLO_TEST_CA_FILE, so Fetchers made afterwards trust the test CA (test builds).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace tavlo::testing {

struct TestServers {
  std::string content_dir;     // served folder, as a path of this process
  std::string ca_file;         // test CA (PEM), "" without HTTPS
  std::string small_disk_dir;  // 1 MiB tmpfs, "" when mounting was refused
  std::string note;            // why some server or the small disk is missing
  int fault_port = 0;
  int http_port = 0;  // nginx ports: 0 without nginx
  int https_port = 0;
  int mismatch_port = 0;
  int untrusted_port = 0;
  int expired_port = 0;
  int refused_port = 0;  // bound without listening: connections to it are refused
  int h2_port = 0;       // nginx, HTTPS offering HTTP/2, with redirecting folders (run-servers)

  std::string fault_base() const;      // http://127.0.0.1:P
  std::string http_base() const;       // http://127.0.0.1:P (nginx)
  std::string https_base() const;      // https://localhost:P (nginx, trusted certificate)
  std::string mismatch_base() const;   // https://localhost:P (certificate for another host)
  std::string untrusted_base() const;  // https://localhost:P (certificate from an unknown CA)
  std::string expired_base() const;    // https://localhost:P (certificate that has expired)
  std::string h2_base() const;         // https://localhost:P (nginx offering HTTP/2)
};

// A second, plain-HTTP nginx on a content folder (run-servers --mirror-port), which a test
// stops (open connections are cut) and starts again on the same port while a client uses
// it. Native tests only. access_log: where it logs every request ("" for no log).
class MirrorNginx {
 public:
  MirrorNginx(std::string content_dir, std::string access_log);
  ~MirrorNginx();
  MirrorNginx(const MirrorNginx&) = delete;
  MirrorNginx& operator=(const MirrorNginx&) = delete;

  // Starts it (again); the first start picks a free port, later ones reuse it.
  bool start(std::string* why);
  // Stops it and waits until it is gone; nothing when it is not running.
  void stop();
  std::string base() const;  // http://127.0.0.1:P

 private:
  struct Process;
  std::string content_dir_;
  std::string access_log_;
  int port_ = 0;
  std::unique_ptr<Process> process_;
};

// The servers of this test binary, or nullptr with the reason in why.
const TestServers* test_servers(std::string* why);

// A fixture for tests against the servers: skips the test when they cannot run (fails it
// instead when TAVLO_TEST_REQUIRE_SERVERS=1 and any server or the small disk is missing), and
// gives it a fresh folder of its own inside the served content, removed afterwards.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  const TestServers& servers() const { return *servers_; }
  // The reason nginx (or HTTPS) is unavailable, nullopt when it runs.
  std::optional<std::string> nginx_missing() const;

  // Writes bytes as `name` (may hold "/") in this test's folder; returns its object path
  // relative to the served root ("<folder>/<name>"), as url_for takes it.
  std::string serve(const std::string& name, std::string_view bytes);
  // The object path of `name` without writing anything.
  std::string object(const std::string& name) const;
  // The request heads the fault server received for this test's folder whose request line
  // contains `needle`, in order; each is "GET <path>\n" followed by "Name: value\n" lines as
  // received.
  std::vector<std::string> fault_requests(const std::string& needle) const;
  // The client port of each such request, in order: equal ports mean one connection.
  std::vector<int> fault_peer_ports(const std::string& needle) const;

 private:
  bool own_request(const std::string& request_path, const std::string& needle) const;

  const TestServers* servers_ = nullptr;
  std::string folder_;  // relative to content_dir
};

}  // namespace tavlo::testing
