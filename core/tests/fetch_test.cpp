// The HTTP client against real servers: nginx on loopback (HTTP and HTTPS with a test CA)
// for the normal path, and the fault server for what nginx never does.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>

#include "core/net/base_list.h"
#include "core/net/fetcher.h"
#include "core/net/root_certs.h"
#include "tests/support/test_servers.h"
#include "core/util/text.h"

namespace tavlo {
namespace {

using testing::ServerTest;

// Deterministic bytes that differ at every offset of interest.
std::string pattern(size_t n, uint32_t seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 12345;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

std::string hex(std::string_view s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) out += {digits[c >> 4], digits[c & 15]};
  return out;
}

// Reads a body to its end in reads of the given sizes, cycling.
IoResult<std::string> read_all(ByteReader& body, std::vector<size_t> sizes = {262144}) {
  std::string out, buf;
  for (size_t i = 0;; ++i) {
    buf.resize(sizes[i % sizes.size()]);
    auto n = body.read(buf.data(), buf.size());
    if (!n) return err(n.error());
    if (*n == 0) return out;
    EXPECT_LE(*n, buf.size());
    out.append(buf.data(), *n);
  }
}

// The header names of a recorded request head, in order, and the value of one of them.
std::vector<std::string> header_names(const std::string& head) {
  std::vector<std::string> names;
  size_t pos = head.find('\n') + 1;
  while (pos < head.size()) {
    size_t nl = head.find('\n', pos);
    std::string line = head.substr(pos, nl - pos);
    names.push_back(line.substr(0, line.find(':')));
    pos = nl + 1;
  }
  return names;
}

std::string header_value(const std::string& head, const std::string& name) {
  size_t pos = head.find("\n" + name + ": ");
  if (pos == std::string::npos) return "<absent>";
  pos += name.size() + 3;
  return head.substr(pos, head.find('\n', pos) - pos);
}

class FetchTest : public ServerTest {};

TEST_F(FetchTest, RangesOverHttpAndHttps) {
  if (auto why = nginx_missing()) GTEST_SKIP() << *why;
  const std::string data = pattern(3 * 1000 * 1000 + 17);
  const std::string path = serve("dir with space/obj.bin", data);
  for (const auto& base : {servers().http_base(), servers().https_base()}) {
    SCOPED_TRACE(base);
    Fetcher f(base);
    struct Range {
      uint64_t start, end;
    } ranges[] = {
        {0, 1},                   // a single byte
        {0, 1048576},             // a full first slice
        {1048576, 2097152},       // the next one, likely on the same connection
        {2999990, data.size()},   // a short last slice
        {123, 262144 + 123 + 1},  // unaligned, crossing read blocks
    };
    for (auto r : ranges) {
      auto got = f.get_range(path, r.start, r.end);
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_FALSE(got->whole_object);
      auto bytes = read_all(*got->body);
      ASSERT_TRUE(bytes.ok()) << bytes.error().text();
      EXPECT_TRUE(*bytes == data.substr(r.start, r.end - r.start)) << r.start << ".." << r.end;
    }
    auto whole = f.get_all(path);
    ASSERT_TRUE(whole.ok()) << whole.error().text();
    EXPECT_TRUE(*whole == data);
  }
}

TEST_F(FetchTest, ReadsOfAnySizeReassembleTheBody) {
  if (auto why = nginx_missing()) GTEST_SKIP() << *why;
  const std::string data = pattern(2 * 1000 * 1000, 7);
  const std::string path = serve("odd.bin", data);
  Fetcher f(servers().https_base());
  auto got = f.get_range(path, 5, data.size());
  ASSERT_TRUE(got.ok()) << got.error().text();
  // Tiny reads leave most of each delivery pending; large ones take several at once.
  auto bytes = read_all(*got->body, {1, 7, 4096, 100000, 1, 300000});
  ASSERT_TRUE(bytes.ok()) << bytes.error().text();
  EXPECT_TRUE(*bytes == data.substr(5));
  // After the end, reads keep saying 0.
  char c;
  auto again = got->body->read(&c, 1);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 0u);
}

TEST_F(FetchTest, SendsExactlyTheRangeAndIdentityHeaders) {
  const std::string path = serve("h.bin", pattern(1000));
  Fetcher f(servers().fault_base());
  auto got = f.get_range("ok/" + path, 0, 100);
  ASSERT_TRUE(got.ok()) << got.error().text();
  auto all = f.get_all("ok/" + path);
  ASSERT_TRUE(all.ok()) << all.error().text();

  auto heads = fault_requests("/ok/" + path);
  ASSERT_EQ(heads.size(), 2u);
  // The client's own headers, then exactly the two added ones, in this order.
  EXPECT_EQ(header_names(heads[0]),
            (std::vector<std::string>{"Host", "User-Agent", "Accept", "Range", "Accept-Encoding"}));
  EXPECT_EQ(header_value(heads[0], "Range"), "bytes=0-99");
  EXPECT_EQ(header_value(heads[0], "Accept-Encoding"), "identity");
  EXPECT_EQ(header_value(heads[0], "Accept"), "*/*");
  EXPECT_EQ(header_value(heads[0], "User-Agent").rfind("libcurl/", 0), 0u);
  // get_all adds nothing: in particular no Accept-Encoding.
  EXPECT_EQ(header_names(heads[1]), (std::vector<std::string>{"Host", "User-Agent", "Accept"}));
}

TEST_F(FetchTest, ReusesOneConnection) {
  const std::string path = serve("reuse.bin", pattern(100000));
  Fetcher f(servers().fault_base());
  for (int i = 0; i < 3; ++i) {
    auto got = f.get_range("ok/" + path, 1000 * i, 1000 * i + 500);
    ASSERT_TRUE(got.ok()) << got.error().text();
    ASSERT_TRUE(read_all(*got->body).ok());
  }
  auto ports = fault_peer_ports("/ok/" + path);
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0], ports[1]);
  EXPECT_EQ(ports[1], ports[2]);
}

TEST_F(FetchTest, ContentRangeAsAnswered) {
  const std::string data = pattern(1000);
  const std::string path = serve("cr.bin", data);
  const std::string base = servers().fault_base();
  struct Case {
    std::optional<std::string> header;  // sent as the Content-Range value; absent: none sent
    std::string said;                   // the end of the error text; "" when accepted
  } cases[] = {
      {"bytes 0-99/1000", ""},                             // the usual form
      {"bytes 0-99/*", ""},                                // unknown total
      {"BYTES 0-99", ""},                                  // no total, unit in capitals
      {" bytes  0 - 99 /1000 ", ""},                       // blanks everywhere
      {"bytes=0-99/1000", "bytes=0-99/1000"},              // no white space after the unit
      {"items 0-99/1000", "items 0-99/1000"},              // another unit
      {"bytes 0-98/1000", "bytes 0-98/1000"},              // one byte short
      {"bytes 1-99/1000", "bytes 1-99/1000"},              // starts late
      {"bytes  0-98 /1000", "bytes  0-98 /1000"},          // inner blanks are kept in the text
      {"  bytes 0-98/1000 \t ", "  bytes 0-98/1000 \t "},  // and so are outer ones: the value as received
      {std::nullopt, "<missing header>"},                  // no Content-Range at all
  };
  for (const auto& c : cases) {
    std::string p = c.header ? "content-range/" + hex(*c.header) + "/" + path : "no-content-range/" + path;
    Fetcher f(base);
    auto got = f.get_range(p, 0, 100);
    if (c.said.empty()) {
      ASSERT_TRUE(got.ok()) << *c.header << ": " << got.error().text();
      EXPECT_FALSE(got->whole_object);
      auto bytes = read_all(*got->body);
      ASSERT_TRUE(bytes.ok());
      EXPECT_TRUE(*bytes == data.substr(0, 100));
    } else {
      ASSERT_FALSE(got.ok()) << c.said;
      EXPECT_EQ(got.error().kind, FetchError::Kind::BadContentRange);
      EXPECT_EQ(got.error().text(),
                "bad Content-Range for " + f.url_for(p) + ": asked for bytes=0-99, server said " + c.said);
    }
  }
}

TEST_F(FetchTest, WholeObjectAnswerToARange) {
  const std::string data = pattern(5000);
  const std::string path = serve("whole.bin", data);
  Fetcher f(servers().fault_base());
  auto got = f.get_range("ignore-range/" + path, 100, 200);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_TRUE(got->whole_object);
  auto bytes = read_all(*got->body);
  ASSERT_TRUE(bytes.ok());
  EXPECT_TRUE(*bytes == data);
}

TEST_F(FetchTest, ErrorStatusKeepsATrimmedExcerpt) {
  // The 2,048-byte cut falls inside the two bytes of an "é": its first byte alone is invalid.
  std::string big = "  \n\t" + std::string(2043, 'a') + "\xC3\xA9" + std::string(10000 - 2049, 'b');
  ASSERT_EQ(big.size(), 10000u);
  std::string padded = " \r\n  padded body \t \n";
  struct Case {
    int status;
    std::string body;
    std::string excerpt;  // "" reads "<no body>"
  } cases[] = {
      {404, "", ""},                                          // empty body
      {500, big, std::string(2043, 'a') + "\xEF\xBF\xBD"},    // 10 kB: first 2,048, decoded, trimmed
      {403, padded, "padded body"},                           // white space trimmed
      {503, "  \n ", ""},                                     // only white space
      {416, std::string(2048, 'z'), std::string(2048, 'z')},  // exactly the limit
  };
  const std::string base = servers().fault_base();
  Fetcher f(base);
  for (const auto& c : cases) {
    const std::string body_path = serve("body" + std::to_string(c.status), c.body);
    const std::string p = "status/" + std::to_string(c.status) + "/" + body_path;
    std::string expected = "HTTP " + std::to_string(c.status) + " for " + f.url_for(p) + ": " +
                           (c.excerpt.empty() ? "<no body>" : c.excerpt);
    auto range = f.get_range(p, 0, 10);
    ASSERT_FALSE(range.ok());
    EXPECT_EQ(range.error().kind, FetchError::Kind::Status);
    EXPECT_EQ(range.error().status, c.status);
    EXPECT_EQ(range.error().text(), expected);
    auto all = f.get_all(p);
    ASSERT_FALSE(all.ok());
    EXPECT_EQ(all.error().text(), expected);
  }
}

TEST_F(FetchTest, GetAllStopsPastTheLimit) {
  const std::string exact = pattern(FETCH_LIMIT, 3);
  const std::string path_exact = serve("exact.bin", exact);
  const std::string path_over = serve("over.bin", exact + "x");
  for (const auto& base : {servers().fault_base(), nginx_missing() ? std::string() : servers().http_base()}) {
    if (base.empty()) continue;
    SCOPED_TRACE(base);
    std::string prefix = base == servers().fault_base() ? "ok/" : "";
    Fetcher f(base);
    auto ok = f.get_all(prefix + path_exact);
    ASSERT_TRUE(ok.ok()) << ok.error().text();
    EXPECT_TRUE(*ok == exact);
    auto over = f.get_all(prefix + path_over);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().kind, FetchError::Kind::TooLarge);
    EXPECT_EQ(over.error().text(),
              "response from " + f.url_for(prefix + path_over) + " exceeds the 16777216 byte limit");
  }
}

TEST_F(FetchTest, FollowsAtMostFiveRedirects) {
  const std::string data = pattern(300);
  const std::string path = serve("r.bin", data);
  Fetcher f(servers().fault_base());
  auto five = f.get_range("redirect/5/" + path, 10, 20);
  ASSERT_TRUE(five.ok()) << five.error().text();
  auto bytes = read_all(*five->body);
  ASSERT_TRUE(bytes.ok());
  EXPECT_TRUE(*bytes == data.substr(10, 10));
  // The redirected request carried the same two headers.
  auto heads = fault_requests("/ok/" + path);
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(header_value(heads[0], "Range"), "bytes=10-19");

  for (const std::string& p : {"redirect/6/" + path, std::string("redirect-loop/0")}) {
    auto got = f.get_all(p);
    ASSERT_FALSE(got.ok()) << p;
    EXPECT_EQ(got.error().kind, FetchError::Kind::Transport) << got.error().text();
    // The URL is the one asked for, not a redirect's target.
    EXPECT_EQ(got.error().url, f.url_for(p));
    EXPECT_EQ(got.error().text().rfind("transport error for " + f.url_for(p) + ": ", 0), 0u);
  }
}

// Reads a ranged body of an object and checks it against data.
void expect_range(Fetcher& f, const std::string& path, const std::string& data, uint64_t start, uint64_t end) {
  auto got = f.get_range(path, start, end);
  ASSERT_TRUE(got.ok()) << path << ": " << got.error().text();
  EXPECT_FALSE(got->whole_object) << path;
  auto bytes = read_all(*got->body);
  ASSERT_TRUE(bytes.ok()) << path << ": " << bytes.error().text();
  EXPECT_TRUE(*bytes == data.substr(start, end - start)) << path;
}

TEST_F(FetchTest, PermanentRedirectsAreRememberedTemporaryOnesFollowedEachTime) {
  struct Case {
    int code;
    bool remembered;
  } cases[] = {{301, true}, {308, true}, {302, false}, {307, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.code);
    const std::string code = std::to_string(k.code);
    const std::string data = pattern(5000, static_cast<uint32_t>(k.code));
    std::vector<std::string> paths;
    for (const char* name : {"a.bin", "b.bin", "sub/c.bin"}) paths.push_back(serve("r" + code + "/" + name, data));
    Fetcher f(servers().fault_base());
    const std::string via = "moved/" + code + "/ok/";
    expect_range(f, via + paths[0], data, 0, 100);
    expect_range(f, via + paths[1], data, 100, 4000);
    auto whole = f.get_all(via + paths[2]);
    ASSERT_TRUE(whole.ok()) << whole.error().text();
    EXPECT_TRUE(*whole == data);
    // Only the first object went through the redirect when it was permanent.
    EXPECT_EQ(fault_requests("/moved/" + code + "/ok/").size(), k.remembered ? 1u : 3u);
    // Every object reached its target once, with the request's own headers.
    auto heads = fault_requests("GET /ok/");
    std::vector<std::string> own;
    for (const auto& h : heads) {
      if (h.find("/r" + code + "/") != std::string::npos) own.push_back(h);
    }
    ASSERT_EQ(own.size(), 3u);
    EXPECT_EQ(header_value(own[1], "Range"), "bytes=100-3999");
    EXPECT_EQ(header_value(own[1], "Accept-Encoding"), "identity");
    EXPECT_EQ(header_value(own[2], "Range"), "<absent>");
  }
}

TEST_F(FetchTest, RememberedRedirectWhoseTargetFailsIsForgotten) {
  const std::string data = pattern(3000, 5);
  const std::string a = serve("a.bin", data), b = serve("b.bin", data), c = serve("c.bin", data);
  Fetcher f(servers().fault_base());
  // Learnt: everything below /moved/301 lives at the root.
  expect_range(f, "moved/301/ok/" + a, data, 0, 10);
  // Straight to /flaky/1/...: its first answer is 503, so the redirect is forgotten and the
  // request goes through /moved/301 again, whose target answers this time.
  expect_range(f, "moved/301/flaky/1/" + b, data, 10, 20);
  EXPECT_EQ(fault_requests("GET /moved/301/flaky/1/").size(), 1u);
  EXPECT_EQ(fault_requests("GET /flaky/1/").size(), 2u);
  // That follow taught the redirect again.
  expect_range(f, "moved/301/ok/" + c, data, 20, 30);
  EXPECT_EQ(fault_requests("GET /moved/301/ok/").size(), 1u);
  // A target that fails for good: the error names the URL asked for, as before.
  auto gone = f.get_range("moved/301/ok/" + object("missing.bin"), 0, 10);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().kind, FetchError::Kind::Status);
  EXPECT_EQ(gone.error().url, f.url_for("moved/301/ok/" + object("missing.bin")));
  EXPECT_EQ(fault_requests("GET /moved/301/ok/").size(), 2u);
}

TEST_F(FetchTest, RedirectsToAnotherOriginKeepTheirConnectionsAndLeaveCredentialsBehind) {
  const std::string data = pattern(2000, 9);
  std::vector<std::string> paths;
  for (int i = 0; i < 6; ++i) paths.push_back(serve("o" + std::to_string(i) + ".bin", data));
  // The fault server also answers as "localhost": another origin to the client.
  const std::string base = "http://player:s3cret@127.0.0.1:" + std::to_string(servers().fault_port);
  std::vector<std::pair<std::string, std::string>> notes;
  Fetcher f(base, FetchTimeouts{}, FetchStop{},
            [&](const std::string& origin, const std::string& protocol) { notes.emplace_back(origin, protocol); });
  for (int i = 0; i < 3; ++i) expect_range(f, "moved-host/302/localhost/ok/" + paths[i], data, 0, 50);
  for (int i = 3; i < 6; ++i) expect_range(f, "moved-host/301/localhost/ok/" + paths[i], data, 0, 50);

  auto origin_heads = fault_requests("GET /moved-host/");
  auto target_heads = fault_requests("GET /ok/");
  ASSERT_EQ(origin_heads.size(), 4u);  // three temporary, one permanent
  ASSERT_EQ(target_heads.size(), 6u);
  for (const auto& h : origin_heads) EXPECT_NE(header_value(h, "Authorization"), "<absent>") << h;
  for (const auto& h : target_heads) {
    EXPECT_EQ(header_value(h, "Authorization"), "<absent>") << h;
    EXPECT_EQ(header_value(h, "Host"), "localhost:" + std::to_string(servers().fault_port)) << h;
  }
  // One kept connection to each origin, all along.
  auto origin_ports = fault_peer_ports("/moved-host/");
  auto target_ports = fault_peer_ports(" /ok/");
  ASSERT_EQ(origin_ports.size(), 4u);
  ASSERT_EQ(target_ports.size(), 6u);
  for (int p : origin_ports) EXPECT_EQ(p, origin_ports[0]);
  for (int p : target_ports) EXPECT_EQ(p, target_ports[0]);
  const std::string port = std::to_string(servers().fault_port);
  EXPECT_EQ(notes, (std::vector<std::pair<std::string, std::string>>{{"http://127.0.0.1:" + port, "HTTP/1.1"},
                                                                     {"http://localhost:" + port, "HTTP/1.1"}}));
}

// Sets TAVLO_HTTP_VERSION for one scope (Fetchers read it when made).
class HttpVersionSetting {
 public:
  explicit HttpVersionSetting(const char* value) {
#ifdef _WIN32
    _putenv_s(HTTP_VERSION_ENV, value);
#else
    setenv(HTTP_VERSION_ENV, value, 1);
#endif
  }
  ~HttpVersionSetting() {
#ifdef _WIN32
    _putenv_s(HTTP_VERSION_ENV, "");
#else
    unsetenv(HTTP_VERSION_ENV);
#endif
  }
  HttpVersionSetting(const HttpVersionSetting&) = delete;
  HttpVersionSetting& operator=(const HttpVersionSetting&) = delete;
};

TEST_F(FetchTest, HttpTwoWhereOfferedAndAskedForHttpOneOneElsewhere) {
  if (auto why = nginx_missing()) GTEST_SKIP() << *why;
  ASSERT_NE(servers().h2_port, 0) << "run-servers started no HTTP/2 port";
  const std::string data = pattern(1500000, 3);
  const std::string path = serve("h2.bin", data);
  const std::string h2 = http2_available() ? "HTTP/2" : "HTTP/1.1";
  struct Case {
    const char* setting;  // TAVLO_HTTP_VERSION; nullptr: unset
    std::string base;
    std::string protocol;
  } cases[] = {
      {"2", servers().h2_base(), h2},
      {"2", servers().https_base(), "HTTP/1.1"},  // a server without HTTP/2
      {"2", servers().http_base(), "HTTP/1.1"},   // no TLS, no ALPN
      {"2", servers().fault_base(), "HTTP/1.1"},
      {nullptr, servers().h2_base(), "HTTP/1.1"},
      {"1.1", servers().h2_base(), "HTTP/1.1"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.setting ? k.setting : "unset") + " " + k.base);
    std::optional<HttpVersionSetting> setting;
    if (k.setting) setting.emplace(k.setting);
    std::vector<std::string> protocols;
    Fetcher f(k.base, FetchTimeouts{}, FetchStop{},
              [&](const std::string&, const std::string& protocol) { protocols.push_back(protocol); });
    const std::string p = k.base == servers().fault_base() ? "ok/" + path : path;
    expect_range(f, p, data, 0, 1048576);
    expect_range(f, p, data, 1048576, data.size());
    auto whole = f.get_all(p);
    ASSERT_TRUE(whole.ok()) << whole.error().text();
    EXPECT_TRUE(*whole == data);
    auto missing = f.get_range(object("none.bin"), 0, 10);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind, FetchError::Kind::Status);
    EXPECT_EQ(missing.error().status, 404);
    // Every request on one kept connection.
    EXPECT_EQ(protocols, std::vector<std::string>{k.protocol});
  }
}

TEST_F(FetchTest, RedirectsOverHttpTwo) {
  if (auto why = nginx_missing()) GTEST_SKIP() << *why;
  ASSERT_NE(servers().h2_port, 0) << "run-servers started no HTTP/2 port";
  HttpVersionSetting setting("2");
  const std::string data = pattern(4000, 11);
  std::vector<std::string> paths;
  for (int i = 0; i < 4; ++i) paths.push_back(serve("m" + std::to_string(i) + ".bin", data));
  for (const char* via : {"moved301/", "moved302/", "moved-away301/"}) {
    SCOPED_TRACE(via);
    std::vector<std::pair<std::string, std::string>> notes;
    Fetcher f(servers().h2_base(), FetchTimeouts{}, FetchStop{},
              [&](const std::string& origin, const std::string& protocol) { notes.emplace_back(origin, protocol); });
    for (const auto& p : paths) expect_range(f, via + p, data, 7, 3007);
    const std::string h2 = http2_available() ? "HTTP/2" : "HTTP/1.1";
    std::vector<std::pair<std::string, std::string>> expected{{servers().h2_base(), h2}};
    // The permanent move to the HTTP/1.1 port: one connection there, kept.
    if (std::string(via) == "moved-away301/") expected.emplace_back(servers().https_base(), "HTTP/1.1");
    EXPECT_EQ(notes, expected);
  }
}

TEST_F(FetchTest, TransportFailures) {
  if (auto why = nginx_missing()) GTEST_SKIP() << *why;
  const std::string path = serve("t.bin", pattern(100));
  struct Case {
    std::string base;
    const char* what;
  } cases[] = {
      {servers().untrusted_base(), "certificate from an unknown CA"},
      {servers().mismatch_base(), "certificate for another host name"},
      {"https://127.0.0.1:" + std::to_string(servers().https_port), "host given as an address the certificate lacks"},
      {servers().expired_base(), "certificate from the trusted CA that expired yesterday"},
  };
  ASSERT_NE(servers().expired_port, 0) << "run-servers started no port with an expired certificate";
  for (const auto& c : cases) {
    Fetcher f(c.base);
    auto got = f.get_range(path, 0, 10);
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_EQ(got.error().kind, FetchError::Kind::Transport) << c.what << ": " << got.error().text();
    EXPECT_EQ(got.error().text().rfind("transport error for " + f.url_for(path) + ": ", 0), 0u);
    EXPECT_FALSE(got.error().error.text().empty());
  }
  // The same object on the trusted port works: the failures above are the certificates'.
  Fetcher good(servers().https_base());
  EXPECT_TRUE(good.get_range(path, 0, 10).ok());
}

TEST_F(FetchTest, ExpiredCertificateIsRefusedForItsDate) {
  if (auto why = nginx_missing()) GTEST_SKIP() << *why;
  ASSERT_NE(servers().expired_port, 0) << "run-servers started no port with an expired certificate";
  const std::string path = serve("expired.bin", pattern(10));
  // Same CA and host name as the trusted port, so only the validity dates can refuse it,
  // and the TLS layer's description (OpenSSL or mbedTLS) says so.
  Fetcher f(servers().expired_base());
  auto got = f.get_all(path);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, FetchError::Kind::Transport) << got.error().text();
  std::string text = got.error().error.text();
  for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_NE(text.find("expired"), std::string::npos) << got.error().text();
}

#ifndef _WIN32
// OpenSSL's default trust store follows these variables; the client must not.
TEST_F(FetchTest, OnlyTheBuiltInRootsAreTrusted) {
  if (auto why = nginx_missing()) GTEST_SKIP() << *why;
  const std::string path = serve("roots.bin", pattern(10));
  const std::string ca = servers().ca_file;
  const std::string ca_dir = ca.substr(0, ca.rfind('/'));
  unsetenv("TAVLO_TEST_CA_FILE");
  setenv("SSL_CERT_FILE", ca.c_str(), 1);
  setenv("SSL_CERT_DIR", ca_dir.c_str(), 1);
  setenv("CURL_CA_BUNDLE", ca.c_str(), 1);
  Fetcher outsider(servers().https_base());
  setenv("TAVLO_TEST_CA_FILE", ca.c_str(), 1);
  for (const char* n : {"SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE"}) unsetenv(n);
  auto got = outsider.get_range(path, 0, 10);
  ASSERT_FALSE(got.ok()) << "the test CA was trusted through the system's trust settings";
  EXPECT_EQ(got.error().kind, FetchError::Kind::Transport) << got.error().text();
  // With the test CA among the built-in roots (test builds only), the same request works.
  Fetcher insider(servers().https_base());
  EXPECT_TRUE(insider.get_range(path, 0, 10).ok());
}
#endif

TEST(RootCertificates, BuiltInListIsAPublicBundle) {
  std::string pem = root_certificates();
  size_t count = 0;
  for (size_t pos = 0; (pos = pem.find("-----BEGIN CERTIFICATE-----", pos)) != std::string::npos; ++pos) ++count;
  EXPECT_GT(count, 50u);
}

TEST_F(FetchTest, RefusedConnection) {
  // run-servers holds this port bound without listening: connecting is refused.
  Fetcher f("http://127.0.0.1:" + std::to_string(servers().refused_port));
  auto got = f.get_all("x");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, FetchError::Kind::Transport);
  EXPECT_EQ(got.error().text().rfind("transport error for " + f.url_for("x") + ": ", 0), 0u);
  auto range = f.get_range("x", 0, 1);
  ASSERT_FALSE(range.ok());
  EXPECT_EQ(range.error().kind, FetchError::Kind::Transport);
}

TEST_F(FetchTest, SilentServerTimesOut) {
  Fetcher f(servers().fault_base(), FetchTimeouts{std::chrono::milliseconds(15000), std::chrono::milliseconds(300)});
  auto range = f.get_range("silent/a", 0, 10);
  ASSERT_FALSE(range.ok());
  EXPECT_EQ(range.error().kind, FetchError::Kind::Transport) << range.error().text();
  auto all = f.get_all("silent/b");
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error().kind, FetchError::Kind::Transport) << all.error().text();
}

TEST_F(FetchTest, BodyCutShortFailsTheRead) {
  const std::string data = pattern(100000);
  const std::string path = serve("cut.bin", data);
  Fetcher f(servers().fault_base());
  auto got = f.get_range("cut/10/" + path, 0, data.size());
  ASSERT_TRUE(got.ok()) << got.error().text();
  auto bytes = read_all(*got->body);
  EXPECT_FALSE(bytes.ok());
  auto all = f.get_all("cut/10/" + path);
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error().kind, FetchError::Kind::Transport);
  // The next request on the same Fetcher is unaffected.
  auto after = f.get_range("ok/" + path, 0, 10);
  ASSERT_TRUE(after.ok()) << after.error().text();
  EXPECT_TRUE(read_all(*after->body).ok());
}

TEST_F(FetchTest, TimeAwayFromTheBodyDoesNotCount) {
  const std::string data = pattern(3 * 1000 * 1000);
  const std::string path = serve("slowreader.bin", data);
  // A low-speed floor of more than the whole body per 1.5 s: only a window of 1.5 s spent
  // waiting would be judged, and reading the body from loopback takes far less.
  FetchTimeouts timeouts{std::chrono::milliseconds(15000), std::chrono::milliseconds(1000), data.size() + 1,
                         std::chrono::milliseconds(1500)};
  Fetcher f(servers().fault_base(), timeouts);
  auto got = f.get_range("ok/" + path, 0, data.size());
  ASSERT_TRUE(got.ok()) << got.error().text();
  char first[1000];
  ASSERT_TRUE(got->body->read(first, sizeof first).ok());
  // The reader is away for twice the read time-out and longer than the low-speed window;
  // the paused transfer must survive it.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  auto rest = read_all(*got->body);
  ASSERT_TRUE(rest.ok()) << rest.error().text();
  EXPECT_TRUE(std::string(first, sizeof first) + *rest == data);
}

TEST_F(FetchTest, TrickleBelowTheLowSpeedFloorFails) {
  const std::string data = pattern(5000);
  const std::string path = serve("trickle.bin", data);
  // The shipped floor is 1024 bytes in 60 s; the same rule over 0.3 s keeps the test short.
  const FetchTimeouts timeouts{std::chrono::milliseconds(15000), std::chrono::milliseconds(60000), 1024,
                               std::chrono::milliseconds(300)};
  const std::string too_slow = "Operation too slow: less than 1024 bytes received in 0.3 seconds";
  struct Case {
    const char* what;
    std::string path;
    bool ok;
  } cases[] = {
      {"10 bytes every 50 ms: about 60 bytes per window", "trickle/10/50/" + path, false},
      {"500 bytes every 50 ms: 3000 bytes per window", "trickle/500/50/" + path, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fetcher f(servers().fault_base(), timeouts);
    auto range = f.get_range(c.path, 0, data.size());
    ASSERT_TRUE(range.ok()) << range.error().text();
    auto bytes = read_all(*range->body, {64});
    auto all = f.get_all(c.path);
    if (c.ok) {
      ASSERT_TRUE(bytes.ok()) << bytes.error().text();
      EXPECT_TRUE(*bytes == data);
      ASSERT_TRUE(all.ok()) << all.error().text();
      EXPECT_TRUE(*all == data);
    } else {
      ASSERT_FALSE(bytes.ok());
      EXPECT_EQ(bytes.error().text(), too_slow);
      ASSERT_FALSE(all.ok());
      EXPECT_EQ(all.error().kind, FetchError::Kind::Transport);
      EXPECT_EQ(all.error().text(), "transport error for " + f.url_for(c.path) + ": " + too_slow);
    }
  }
}

// The stop ends a request wherever it waits, within a poll period, as a transport failure:
// headers from a silent server, the body of a trickle, and a silent mirror list (the stop
// moves on to no other base). Without it each would wait for its minute-long time-out.
TEST_F(FetchTest, StopEndsAWaitingRequestAtOnce) {
  const std::string data = pattern(5000);
  const std::string path = serve("stop-trickle.bin", data);
  struct Case {
    const char* what;
    std::string needle;  // the request the server must have seen before the stop
    std::function<Result<std::string, FetchError>(const FetchStop&)> fetch;
  } cases[] = {
      {"headers of a silent server", object("s1"),
       [&](const FetchStop& stop) {
         return Fetcher(servers().fault_base(), {}, stop).get_all("silent/" + object("s1"));
       }},
      {"body of a trickle", "trickle/1/10000/" + path,
       [&](const FetchStop& stop) -> Result<std::string, FetchError> {
         Fetcher f(servers().fault_base(), {}, stop);
         auto range = f.get_range("trickle/1/10000/" + path, 0, data.size());
         if (!range) return err(range.error());
         auto bytes = read_all(*range->body);
         if (!bytes) return err(FetchError::transport(bytes.error(), "body"));
         return *bytes;
       }},
      {"every base of a list, silent", object("s2"),
       [&](const FetchStop& stop) {
         const std::string silent = servers().fault_base() + "/silent/" + object("s2");
         return BaseList({silent, silent + "/mirror"}, {}, stop).get_all("x");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    std::chrono::steady_clock::time_point stopped_at;
    std::thread stopper([&] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!done && fault_requests(c.needle).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      stopped_at = std::chrono::steady_clock::now();
      stop = true;
    });
    auto got = c.fetch([&] { return stop.load(); });
    const auto ended = std::chrono::steady_clock::now();
    done = true;
    stopper.join();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, FetchError::Kind::Transport);
    EXPECT_NE(got.error().text().find(FETCH_STOPPED_TEXT), std::string::npos) << got.error().text();
    EXPECT_LT(ended - stopped_at, std::chrono::seconds(5));
    EXPECT_EQ(fault_requests(c.needle).size(), 1u);  // no second base asked after the stop
  }
}

TEST_F(FetchTest, BodiesOutliveTheFetcherAndInterleave) {
  const std::string a = pattern(700000, 11), b = pattern(900000, 12);
  const std::string pa = serve("a.bin", a), pb = serve("b.bin", b);
  std::unique_ptr<ByteReader> ba, bb;
  {
    Fetcher f(servers().fault_base());
    auto ra = f.get_range("ok/" + pa, 0, a.size());
    auto rb = f.get_range("ok/" + pb, 0, b.size());
    ASSERT_TRUE(ra.ok() && rb.ok());
    ba = std::move(ra->body);
    bb = std::move(rb->body);
  }
  std::string got_a, got_b;
  char buf[65536];
  for (bool more_a = true, more_b = true; more_a || more_b;) {
    if (more_a) {
      auto n = ba->read(buf, sizeof buf);
      ASSERT_TRUE(n.ok());
      got_a.append(buf, *n);
      more_a = *n > 0;
    }
    if (more_b) {
      auto n = bb->read(buf, 30000);
      ASSERT_TRUE(n.ok());
      got_b.append(buf, *n);
      more_b = *n > 0;
    }
  }
  EXPECT_TRUE(got_a == a);
  EXPECT_TRUE(got_b == b);
}

void set_env(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value);
#else
  if (*value)
    setenv(name, value, 1);
  else
    unsetenv(name);
#endif
}

TEST_F(FetchTest, ProxyVariablesAreIgnored) {
  const std::string path = serve("proxy.bin", pattern(50));
  // Every proxy variable points at a port that refuses; the request must not go there.
  const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
  const std::string refusing = "http://127.0.0.1:" + std::to_string(servers().refused_port);
  for (const char* n : names) set_env(n, refusing.c_str());
  Fetcher f(servers().fault_base());
  auto got = f.get_all("ok/" + path);
  for (const char* n : names) set_env(n, "");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->size(), 50u);
}

}  // namespace
}  // namespace tavlo
