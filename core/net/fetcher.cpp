// The Fetcher on libcurl's multi interface.
//
// Bodies are pulled, not pushed: a transfer is paused (the write callback returns
// CURL_WRITEFUNC_PAUSE) whenever nobody is reading it, and a read unpauses it and drives the
// agent's multi handle until bytes arrive in the reader's buffer. So at most one callback's
// worth of bytes is ever held here, the caller times each read, and a one-byte probe after
// the expected end is possible. The connection pool lives in the multi handle, so every
// request of one Fetcher can reuse the previous request's connection.
#include "core/net/fetcher.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/net/curl_shared.h"
#include "core/platform/platform.h"
#include "core/util/text.h"

namespace tavlo {

namespace {

using Clock = std::chrono::steady_clock;

constexpr long MAX_REDIRECTS = 5;
constexpr long MAX_IDLE_CONNECTIONS = 100;
// Receive buffer per transfer: fewer, larger socket reads and callbacks on fast links.
constexpr long RECEIVE_BUFFER_SIZE = 256 * 1024;

// A duration in seconds for a message: "60", or "0.5" when not whole.
std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000);
  return fmt::format("{}", static_cast<double>(d.count()) / 1000);
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The absolute URL a Location value leads to from url, resolved as libcurl resolves it when
// it follows; when it leads to another scheme, host or port, without the user name and
// password that url carried (they stay with their origin). Absent when it cannot be parsed.
std::optional<std::string> redirect_target(const std::string& url, const std::string& location) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<std::string> out;
  auto part = [u](CURLUPart which) {
    char* s = nullptr;
    std::string v;
    if (curl_url_get(u, which, &s, CURLU_DEFAULT_PORT) == CURLUE_OK && s != nullptr) v = s;
    curl_free(s);
    return v;
  };
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    std::string origin = part(CURLUPART_SCHEME) + "://" + part(CURLUPART_HOST) + ":" + part(CURLUPART_PORT);
    if (curl_url_set(u, CURLUPART_URL, location.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE) == CURLUE_OK) {
      std::string to = part(CURLUPART_SCHEME) + "://" + part(CURLUPART_HOST) + ":" + part(CURLUPART_PORT);
      bool ok = true;
      if (to != origin) {
        ok = curl_url_set(u, CURLUPART_USER, nullptr, 0) == CURLUE_OK &&
             curl_url_set(u, CURLUPART_PASSWORD, nullptr, 0) == CURLUE_OK;
      }
      char* s = nullptr;
      if (ok && curl_url_get(u, CURLUPART_URL, &s, 0) == CURLUE_OK && s != nullptr) out = std::string(s);
      curl_free(s);
    }
  }
  curl_url_cleanup(u);
  return out;
}

// One request in flight, from the moment it is added to the multi handle until its body
// is released.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  bool in_multi = false;

  // The header block being received (every new status line starts a new block).
  long status = 0;
  std::optional<std::string> content_range;
  std::optional<std::string> location;  // its Location value, as sent

  // The redirects followed so far: the URL the current header block answers, and each
  // permanent redirect seen (301 or 308) as that URL and its target.
  std::string hop_url;
  std::vector<std::pair<std::string, std::string>> moved;
  long connections = 0;  // connections this transfer has made so far
  Fetcher::Agent* agent = nullptr;

  bool connected = false;     // a connection is established; the read time-out runs
  bool body_started = false;  // the final answer's headers are complete
  Clock::time_point last_activity;
  Clock::time_point connected_at;
  // The low-speed window: the time spent waiting for this transfer since the window began,
  // and the bytes received in it.
  Clock::duration window_waited{};
  uint64_t window_bytes = 0;

  // The reader's buffer while a read waits, and what a callback delivered beyond it.
  char* target = nullptr;
  size_t room = 0;
  size_t filled = 0;
  std::string overflow;
  size_t overflow_pos = 0;
  bool paused = false;

  bool done = false;
  bool failed = false;
  std::string failure;  // the client's description of the failure
  char errbuf[CURL_ERROR_SIZE] = {};
};

void end_of_header_block(Transfer& t);

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t len = size * count;
  std::string_view line(data, len);
  t.last_activity = Clock::now();
  t.window_bytes += len;
  if (line.starts_with("HTTP/")) {
    t.status = 0;
    t.content_range.reset();
    t.location.reset();
  } else if (line == "\r\n" || line == "\n") {
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &t.status);
    end_of_header_block(t);
  } else if (starts_with_nocase(line, "location:") && !t.location) {
    t.location = std::string(trim_blanks(line.substr(std::strlen("location:"))));
  } else if (starts_with_nocase(line, "content-range:") && !t.content_range) {
    // The value as the server wrote it: curl hands over the raw line, so only the line end
    // and the one blank that separates name and value ("Name: value") come off. Any other
    // blank is the server's and stays, for the error text to show it.
    std::string_view v = line.substr(std::strlen("content-range:"));
    if (v.ends_with('\n')) v.remove_suffix(1);
    if (v.ends_with('\r')) v.remove_suffix(1);
    if (v.starts_with(' ') || v.starts_with('\t')) v.remove_prefix(1);
    t.content_range = std::string(v);
  }
  return len;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t len = size * count;
  t.body_started = true;
  t.last_activity = Clock::now();
  if (t.target == nullptr || t.filled == t.room) {
    t.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  size_t k = std::min(len, t.room - t.filled);
  std::memcpy(t.target + t.filled, data, k);
  t.filled += k;
  if (k < len) t.overflow.append(data + k, len - k);
  t.window_bytes += len;
  return len;
}

int on_connected(void* user, char*, char*, int, int) {
  auto& t = *static_cast<Transfer*>(user);
  t.connected = true;
  t.last_activity = t.connected_at = Clock::now();
  t.window_waited = {};
  t.window_bytes = 0;
  return CURL_PREREQFUNC_OK;
}

// A permanent redirect remembered for the rest of the agent's life: every URL at or below
// from (whole path segments) is asked for at the same place below to.
struct Moved {
  std::string from;
  std::string to;
};

// What a permanent redirect from url to target says about other URLs: the trailing path
// segments both share are an object's own name, so what comes before them moved as a whole.
// With no shared segment only url itself moved.
Moved moved_prefix(const std::string& url, const std::string& target) {
  // Never into the scheme and host, nor past a query on either side.
  auto floor = [](const std::string& s) {
    size_t p = s.find("://");
    size_t host_end = p == std::string::npos ? 0 : s.find('/', p + 3);
    return host_end == std::string::npos ? s.size() : host_end;
  };
  if (url.find_first_of("?#") != std::string::npos || target.find_first_of("?#") != std::string::npos)
    return {url, target};
  size_t i = url.size(), j = target.size();
  const size_t fi_min = floor(url), tj_min = floor(target);
  while (i > fi_min && j > tj_min) {
    size_t a = url.rfind('/', i - 1), b = target.rfind('/', j - 1);
    if (a == std::string::npos || b == std::string::npos || a < fi_min || b < tj_min) break;
    if (i - a != j - b || url.compare(a, i - a, target, b, j - b) != 0) break;
    i = a;
    j = b;
  }
  return {url.substr(0, i), target.substr(0, j)};
}

}  // namespace

struct Fetcher::Agent {
  CURLM* multi = nullptr;
  FetchTimeouts timeouts;
  FetchStop stop;
  FetchConnectionNote note_connection;
  std::vector<Moved> moved;  // permanent redirects learnt, newest last
  long http_version = CURL_HTTP_VERSION_1_1;
  TlsTrust* trust;  // roots, TLS sessions and name lookups shared with agents on the same roots
  std::string user_agent;
  std::vector<CURL*> idle;

  Agent(FetchTimeouts t, FetchStop s, FetchConnectionNote n)
      : timeouts(t), stop(std::move(s)), note_connection(std::move(n)) {
    global_init();
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, MAX_IDLE_CONNECTIONS);
    trust = shared_tls_trust();
    if (auto v = platform::environment_variable(HTTP_VERSION_ENV); v && *v == "2")
      http_version = CURL_HTTP_VERSION_2TLS;
    user_agent = std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version;
  }

  ~Agent() {
    for (CURL* e : idle) curl_easy_cleanup(e);
    curl_multi_cleanup(multi);
  }

  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Where to ask for url: through the permanent redirects learnt so far (a chain of them
  // too, up to the redirect limit). via: the from of the first one taken, "" for none.
  std::string route(const std::string& url, std::string& via) const {
    std::string at = url;
    via.clear();
    for (long hop = 0; hop < MAX_REDIRECTS; ++hop) {
      const Moved* best = nullptr;
      for (const Moved& m : moved) {
        bool below = at.size() > m.from.size() && at.starts_with(m.from) && at[m.from.size()] == '/';
        if ((at == m.from || below) && (best == nullptr || m.from.size() > best->from.size())) best = &m;
      }
      if (best == nullptr) break;
      if (via.empty()) via = best->from;
      at = best->to + at.substr(best->from.size());
    }
    return at;
  }

  // Remembers the permanent redirects a successful transfer went through.
  void learn(const Transfer& t) {
    for (const auto& [from, to] : t.moved) {
      Moved m = moved_prefix(from, to);
      if (m.from == m.to) continue;
      std::erase_if(moved, [&](const Moved& old) { return old.from == m.from; });
      moved.push_back(std::move(m));
    }
  }

  // Forgets the redirect learnt for from (its target failed like a failing base): requests
  // go where they were sent before, and learn again.
  void forget(const std::string& from) {
    std::erase_if(moved, [&](const Moved& m) { return m.from == from; });
  }

  CURL* make_handle() {
    CURL* e = curl_easy_init();
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
    curl_easy_setopt(e, CURLOPT_TIMEOUT, 0L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // "" disables proxies, environment variables included; "*" bypasses any that remain.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, http_version);
    curl_easy_setopt(e, CURLOPT_USERAGENT, user_agent.c_str());
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, RECEIVE_BUFFER_SIZE);
    use_tls_trust(e, trust);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, on_connected);
    return e;
  }

  std::unique_ptr<Transfer> start(const std::string& url, curl_slist* headers) {
    auto t = std::make_unique<Transfer>();
    t->agent = this;
    t->hop_url = url;
    if (idle.empty()) {
      t->easy = make_handle();
    } else {
      t->easy = idle.back();
      idle.pop_back();
    }
    t->headers = headers;
    CURL* e = t->easy;
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    t->last_activity = Clock::now();
    CURLMcode mc = curl_multi_add_handle(multi, e);
    if (mc == CURLM_OK) {
      t->in_multi = true;
    } else {
      fail(*t, curl_multi_strerror(mc));
    }
    return t;
  }

  // Takes a transfer out of the multi handle. A handle whose transfer ended normally is kept
  // for the next request; one dropped mid-answer (possibly paused) is not reused.
  void release(std::unique_ptr<Transfer> t) {
    if (t->in_multi) curl_multi_remove_handle(multi, t->easy);
    if (t->done && !t->failed && !t->paused) {
      curl_easy_setopt(t->easy, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
      curl_easy_setopt(t->easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
      idle.push_back(t->easy);
    } else {
      curl_easy_cleanup(t->easy);
    }
    curl_slist_free_all(t->headers);
  }

  static void fail(Transfer& t, std::string description) {
    t.done = true;
    t.failed = true;
    t.failure = std::move(description);
  }

  // Drops a transfer that the agent gives up on; its connection is closed.
  void abort(Transfer& t, std::string description) {
    if (t.in_multi) curl_multi_remove_handle(multi, t.easy);
    t.in_multi = false;
    fail(t, std::move(description));
  }

  void collect_finished() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
      if (t == nullptr || t->done) continue;
      CURLcode code = m->data.result;
      if (code == CURLE_OK) {
        t->done = true;
      } else {
        fail(*t, t->errbuf[0] ? std::string(t->errbuf) : std::string(curl_easy_strerror(code)));
      }
    }
  }

  // Runs the multi handle until ready() holds or t is finished. Other transfers of this
  // agent move too, but they pause at their first byte since nobody reads them.
  // The read time-out and the low-speed window count only time spent in here.
  template <class Ready>
  void drive(Transfer& t, Ready ready) {
    auto mark = Clock::now();
    for (;;) {
      if (t.done || ready()) return;
      if (stop && stop()) return abort(t, FETCH_STOPPED_TEXT);
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) return abort(t, curl_multi_strerror(mc));
      collect_finished();
      if (t.done) return;
      auto now = Clock::now();
      auto wait = std::chrono::milliseconds(stop ? FETCH_STOP_POLL : std::chrono::milliseconds(1000));
      if (t.connected) {
        // Checked first, so that a server that went silent is reported as such, not as slow.
        auto quiet = now - t.last_activity;
        if (quiet >= timeouts.read)
          return abort(t,
                       fmt::format("Operation timed out: nothing received for {} milliseconds", timeouts.read.count()));
        // The window is judged before the bytes just received are handed out, so that a
        // trickle read a few bytes at a time still meets it.
        t.window_waited += now - std::max(mark, t.connected_at);
        if (t.window_waited >= timeouts.low_speed_time) {
          if (t.window_bytes < timeouts.low_speed_bytes)
            return abort(t, fmt::format("Operation too slow: less than {} bytes received in {} seconds",
                                        timeouts.low_speed_bytes, seconds_text(timeouts.low_speed_time)));
          t.window_waited = {};
          t.window_bytes = 0;
        }
        if (ready()) return;
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(timeouts.read - quiet));
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(timeouts.low_speed_time - t.window_waited));
      } else if (ready()) {
        return;
      }
      mark = now;
      mc = curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<int64_t>(wait.count(), 1)), nullptr);
      if (mc != CURLM_OK) return abort(t, curl_multi_strerror(mc));
    }
  }
};

namespace {

// The protocol of a connection as HTTP names it.
const char* protocol_name(long version) {
  switch (version) {
    case CURL_HTTP_VERSION_1_0: return "HTTP/1.0";
    case CURL_HTTP_VERSION_1_1: return "HTTP/1.1";
    case CURL_HTTP_VERSION_2_0: return "HTTP/2";
    case CURL_HTTP_VERSION_3: return "HTTP/3";
    default: return "HTTP";
  }
}

// The scheme, host and port of a URL, without user name and password.
std::string origin_of(const std::string& url) {
  size_t p = url.find("://");
  if (p == std::string::npos) return url;
  size_t end = url.find_first_of("/?#", p + 3);
  std::string authority = url.substr(p + 3, end == std::string::npos ? std::string::npos : end - p - 3);
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);
  return url.substr(0, p + 3) + authority;
}

void end_of_header_block(Transfer& t) {
  long connections = 0;
  if (curl_easy_getinfo(t.easy, CURLINFO_NUM_CONNECTS, &connections) == CURLE_OK && connections > t.connections) {
    t.connections = connections;
    if (t.agent->note_connection) {
      long version = 0;
      curl_easy_getinfo(t.easy, CURLINFO_HTTP_VERSION, &version);
      t.agent->note_connection(origin_of(t.hop_url), protocol_name(version));
    }
  }
  // The redirects libcurl follows: any 3xx but 304 with a Location.
  if (t.status >= 300 && t.status < 400 && t.status != 304 && t.location) {
    auto target = redirect_target(t.hop_url, *t.location);
    if (!target) return;
    if (t.status == 301 || t.status == 308) t.moved.emplace_back(t.hop_url, *target);
    t.hop_url = std::move(*target);
  }
}

class CurlBody final : public ByteReader {
 public:
  // via: the remembered redirect the request took ("" for none); forgotten when the body
  // breaks off.
  CurlBody(std::shared_ptr<Fetcher::Agent> agent, std::unique_ptr<Transfer> t, std::string via)
      : agent_(std::move(agent)), t_(std::move(t)), via_(std::move(via)) {}
  ~CurlBody() override { agent_->release(std::move(t_)); }
  CurlBody(const CurlBody&) = delete;
  CurlBody& operator=(const CurlBody&) = delete;

  long status() const { return t_->status; }
  const std::optional<std::string>& content_range() const { return t_->content_range; }

  IoResult<size_t> read(void* buf, size_t len) override {
    Transfer& t = *t_;
    if (len == 0) return size_t{0};
    if (t.overflow_pos < t.overflow.size()) {
      size_t n = std::min(len, t.overflow.size() - t.overflow_pos);
      std::memcpy(buf, t.overflow.data() + t.overflow_pos, n);
      t.overflow_pos += n;
      if (t.overflow_pos == t.overflow.size()) {
        t.overflow.clear();
        t.overflow_pos = 0;
      }
      return n;
    }
    if (!t.done) {
      t.target = static_cast<char*>(buf);
      t.room = len;
      t.filled = 0;
      t.last_activity = Clock::now();
      if (t.paused) {
        t.paused = false;
        // May hand the held bytes to on_body at once.
        CURLcode c = curl_easy_pause(t.easy, CURLPAUSE_CONT);
        if (c != CURLE_OK) agent_->abort(t, curl_easy_strerror(c));
      }
      agent_->drive(t, [&t] { return t.filled > 0; });
      size_t n = t.filled;
      t.target = nullptr;
      t.room = t.filled = 0;
      if (n > 0) return n;
    }
    if (t.failed) {
      if (!via_.empty()) agent_->forget(via_);
      return err(IoError::other(t.failure));
    }
    return size_t{0};
  }

 private:
  std::shared_ptr<Fetcher::Agent> agent_;
  std::unique_ptr<Transfer> t_;
  std::string via_;
};

// Reads up to limit bytes; a failure ends the reading quietly.
std::string read_excerpt(ByteReader& body, size_t limit) {
  std::string out(limit, '\0');
  size_t got = 0;
  while (got < limit) {
    auto n = body.read(out.data() + got, limit - got);
    if (!n || *n == 0) break;
    got += *n;
  }
  out.resize(got);
  return out;
}

}  // namespace

Fetcher::Fetcher(std::string_view base, FetchTimeouts timeouts, FetchStop stop)
    : Fetcher(base, timeouts, std::move(stop), FetchConnectionNote{}) {}
Fetcher::Fetcher(std::string_view base, FetchTimeouts timeouts, FetchStop stop, FetchConnectionNote note_connection)
    : base_(strip_trailing_slashes(base)),
      agent_(std::make_shared<Agent>(timeouts, std::move(stop), std::move(note_connection))) {}
Fetcher::~Fetcher() = default;
Fetcher::Fetcher(Fetcher&&) noexcept = default;
Fetcher& Fetcher::operator=(Fetcher&&) noexcept = default;

std::string Fetcher::url_for(std::string_view path) const { return tavlo::url_for(base_, path); }

namespace {

// Sends GET target (url, or where a remembered redirect of url leads: via) and waits for the
// final answer's headers. Failures of the client become Transport, answers of 400 and above
// become Status with the excerpt of their body; both name url.
Result<std::unique_ptr<CurlBody>, FetchError> send(const std::shared_ptr<Fetcher::Agent>& agent, const std::string& url,
                                                   const std::string& target, const std::string& via,
                                                   curl_slist* headers) {
  auto t = agent->start(target, headers);
  Transfer* raw = t.get();
  agent->drive(*raw, [raw] { return raw->body_started; });
  auto body = std::make_unique<CurlBody>(agent, std::move(t), via);
  // Without a body byte, the last header block is final only when the transfer succeeded.
  bool answered = raw->body_started || (raw->done && !raw->failed);
  // status is set only once a header block is complete, and curl follows no answer >= 400.
  if (raw->status >= 400) {
    std::string excerpt = read_excerpt(*body, ERROR_BODY_LIMIT);
    std::string text(trim_unicode(to_display_text(excerpt)));
    return err(FetchError::status_error(static_cast<uint16_t>(raw->status), url, std::move(text)));
  }
  if (!answered) return err(FetchError::transport(IoError::other(raw->failure), url));
  agent->learn(*raw);
  return body;
}

// One request, first where the permanent redirects learnt lead; when that fails in any way,
// the redirect is forgotten and the request goes where it was sent before (unless stopped).
// attempt(target, via) makes the request.
template <class Attempt>
auto routed(Fetcher::Agent& agent, const std::string& url, Attempt attempt) -> decltype(attempt(url, url)) {
  std::string via;
  std::string target = agent.route(url, via);
  auto got = attempt(target, via);
  if (got || via.empty() || (agent.stop && agent.stop())) return got;
  agent.forget(via);
  return attempt(url, std::string());
}

}  // namespace

Result<std::string, FetchError> Fetcher::get_all(std::string_view path) {
  std::string url = url_for(path);
  return routed(*agent_, url,
                [&](const std::string& target, const std::string& via) -> Result<std::string, FetchError> {
                  auto sent = send(agent_, url, target, via, nullptr);
                  if (!sent) return err(std::move(sent).error());
                  CurlBody& body = **sent;
                  std::string out;
                  constexpr size_t step = 65536;
                  while (out.size() <= FETCH_LIMIT) {
                    size_t want = std::min<uint64_t>(step, FETCH_LIMIT + 1 - out.size());
                    size_t have = out.size();
                    out.resize(have + want);
                    auto n = body.read(out.data() + have, want);
                    if (!n) return err(FetchError::transport(n.error(), url));
                    out.resize(have + *n);
                    if (*n == 0) break;
                  }
                  if (out.size() > FETCH_LIMIT) return err(FetchError::too_large(url, FETCH_LIMIT));
                  return out;
                });
}

Result<RangeBody, FetchError> Fetcher::get_range(std::string_view path, uint64_t start, uint64_t end) {
  std::string url = url_for(path);
  if (start >= end) return err(FetchError::empty_range(url, start, end));
  return routed(*agent_, url, [&](const std::string& target, const std::string& via) -> Result<RangeBody, FetchError> {
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, fmt::format("Range: bytes={}-{}", start, end - 1).c_str());
    headers = curl_slist_append(headers, "Accept-Encoding: identity");
    auto sent = send(agent_, url, target, via, headers);
    if (!sent) return err(std::move(sent).error());
    std::unique_ptr<CurlBody> body = std::move(sent).value();
    if (body->status() == 206) {
      const auto& header = body->content_range();
      std::optional<std::string_view> seen;
      if (header) seen = *header;
      if (!content_range_matches(seen, start, end))
        return err(FetchError::bad_content_range(header, url, start, end - 1));
      return RangeBody{std::move(body), false};
    }
    return RangeBody{std::move(body), true};
  });
}

bool http2_available() {
  global_init();
  return (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_HTTP2) != 0;
}

}  // namespace tavlo
