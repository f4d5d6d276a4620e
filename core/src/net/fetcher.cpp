// The Fetcher on libcurl's multi interface.
//
// Bodies are pulled, not pushed: a transfer is paused (the write callback returns
// CURL_WRITEFUNC_PAUSE) whenever nobody is reading it, and a read unpauses it and drives the
// agent's multi handle until bytes arrive in the reader's buffer. So at most one callback's
// worth of bytes is ever held here, the caller times each read, and a one-byte probe after
// the expected end is possible. The connection pool lives in the multi handle, so every
// request of one Fetcher can reuse the previous request's connection.
#include "net/fetcher.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "net/root_certs.h"
#include "util/text.h"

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

// One request in flight, from the moment it is added to the multi handle until its body
// is released.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  bool in_multi = false;

  // The header block being received (every new status line starts a new block).
  long status = 0;
  std::optional<std::string> content_range;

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

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t len = size * count;
  std::string_view line(data, len);
  t.last_activity = Clock::now();
  t.window_bytes += len;
  if (line.starts_with("HTTP/")) {
    t.status = 0;
    t.content_range.reset();
  } else if (line == "\r\n" || line == "\n") {
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &t.status);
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

}  // namespace

struct Fetcher::Agent {
  CURLM* multi = nullptr;
  FetchTimeouts timeouts;
  FetchStop stop;
  std::string roots;  // PEM; the easy handles point into it
  std::string user_agent;
  std::vector<CURL*> idle;

  Agent(FetchTimeouts t, FetchStop s) : timeouts(t), stop(std::move(s)) {
    global_init();
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, MAX_IDLE_CONNECTIONS);
    roots = root_certificates();
    user_agent = std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version;
  }

  ~Agent() {
    for (CURL* e : idle) curl_easy_cleanup(e);
    curl_multi_cleanup(multi);
  }

  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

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
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_USERAGENT, user_agent.c_str());
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, RECEIVE_BUFFER_SIZE);
    // Trust exactly the built-in roots: no CA file or folder of the system, no native store.
    curl_blob blob{roots.data(), roots.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(e, CURLOPT_CAINFO, static_cast<char*>(nullptr));
    curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    curl_easy_setopt(e, CURLOPT_SSL_OPTIONS, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, on_connected);
    return e;
  }

  std::unique_ptr<Transfer> start(const std::string& url, curl_slist* headers) {
    auto t = std::make_unique<Transfer>();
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

class CurlBody final : public ByteReader {
 public:
  CurlBody(std::shared_ptr<Fetcher::Agent> agent, std::unique_ptr<Transfer> t)
      : agent_(std::move(agent)), t_(std::move(t)) {}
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
    if (t.failed) return err(IoError::other(t.failure));
    return size_t{0};
  }

 private:
  std::shared_ptr<Fetcher::Agent> agent_;
  std::unique_ptr<Transfer> t_;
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
    : base_(strip_trailing_slashes(base)), agent_(std::make_shared<Agent>(timeouts, std::move(stop))) {}
Fetcher::~Fetcher() = default;
Fetcher::Fetcher(Fetcher&&) noexcept = default;
Fetcher& Fetcher::operator=(Fetcher&&) noexcept = default;

std::string Fetcher::url_for(std::string_view path) const { return tavlo::url_for(base_, path); }

namespace {

// Sends GET url and waits for the final answer's headers. Failures of the client become
// Transport, answers of 400 and above become Status with the excerpt of their body.
Result<std::unique_ptr<CurlBody>, FetchError> send(const std::shared_ptr<Fetcher::Agent>& agent, const std::string& url,
                                                   curl_slist* headers) {
  auto t = agent->start(url, headers);
  Transfer* raw = t.get();
  agent->drive(*raw, [raw] { return raw->body_started; });
  auto body = std::make_unique<CurlBody>(agent, std::move(t));
  // Without a body byte, the last header block is final only when the transfer succeeded.
  bool answered = raw->body_started || (raw->done && !raw->failed);
  // status is set only once a header block is complete, and curl follows no answer >= 400.
  if (raw->status >= 400) {
    std::string excerpt = read_excerpt(*body, ERROR_BODY_LIMIT);
    std::string text(trim_unicode(to_display_text(excerpt)));
    return err(FetchError::status_error(static_cast<uint16_t>(raw->status), url, std::move(text)));
  }
  if (!answered) return err(FetchError::transport(IoError::other(raw->failure), url));
  return body;
}

}  // namespace

Result<std::string, FetchError> Fetcher::get_all(std::string_view path) {
  std::string url = url_for(path);
  auto sent = send(agent_, url, nullptr);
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
}

Result<RangeBody, FetchError> Fetcher::get_range(std::string_view path, uint64_t start, uint64_t end) {
  std::string url = url_for(path);
  if (start >= end) return err(FetchError::empty_range(url, start, end));
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, fmt::format("Range: bytes={}-{}", start, end - 1).c_str());
  headers = curl_slist_append(headers, "Accept-Encoding: identity");
  auto sent = send(agent_, url, headers);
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
}

}  // namespace tavlo
