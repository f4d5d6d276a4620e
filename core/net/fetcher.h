// The HTTP client: one Fetcher holds a base URL and one agent (connection pool and
// settings) and fetches whole objects or byte ranges of objects below that base.
//
// Threads: a Fetcher and every body it hands out belong to one thread at a time. Fetchers
// share only what curl_shared.h names (parsed roots, TLS sessions, name lookups), never
// connections or learnt redirects.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/net/fetch_error.h"
#include "core/net/url.h"
#include "core/util/reader.h"

namespace tavlo {

// A successful ranged request. The caller reads the body (chunked framing already removed)
// and releases it when done; a body may outlive the Fetcher that made it.
struct RangeBody {
  std::unique_ptr<ByteReader> body;
  // True when the answer was anything but 206: the server sent the whole object.
  bool whole_object = false;
};

// What the slice transfer needs from a fetcher; tests put a scripted source in its place.
class RangeSource {
 public:
  virtual ~RangeSource() = default;
  // The request URL of a relative object path.
  virtual std::string url_for(std::string_view path) const = 0;
  // The bytes [start, end) of an object. Errors: Status, Transport, BadContentRange, EmptyRange.
  virtual Result<RangeBody, FetchError> get_range(std::string_view path, uint64_t start, uint64_t end) = 0;
};

struct FetchTimeouts {
  // Establishing a connection (TCP and TLS).
  std::chrono::milliseconds connect{15000};
  // Once connected, a request fails when this long passes without a byte arriving while the
  // caller waits for one (time spent away from the body does not count).
  std::chrono::milliseconds read{60000};
  // Once connected, a request also fails when fewer than low_speed_bytes arrive within
  // low_speed_time, counted the same way (only while the caller waits), so a server that
  // trickles a few bytes now and then cannot hold a worker for ever.
  uint64_t low_speed_bytes = 1024;
  std::chrono::milliseconds low_speed_time{60000};
};

// Asked at least every FETCH_STOP_POLL while a request waits (name lookup, connection, TLS
// handshake, headers, body); once it says true the request ends at once with the Transport
// error FETCH_STOPPED_TEXT. Called on the fetching thread; empty: never asked.
using FetchStop = std::function<bool()>;
constexpr std::chrono::milliseconds FETCH_STOP_POLL{100};
constexpr const char* FETCH_STOPPED_TEXT = "stopped";

// Told of each connection an agent opens, on the fetching thread: the server's origin
// ("https://host:port", no user name or password) and the protocol the connection speaks
// ("HTTP/1.1", "HTTP/2").
// Set to "2", HTTP/2 is offered over TLS (ALPN) and spoken where the server takes it; any
// other value or none: HTTP/1.1 only.
constexpr const char* HTTP_VERSION_ENV = "TAVLO_HTTP_VERSION";

using FetchConnectionNote = std::function<void(const std::string& origin, const std::string& protocol)>;

class Fetcher final : public RangeSource {
 public:
  // base loses every trailing "/". The agent: connect, read and low-speed limits as given
  // (the defaults are the shipped ones), no overall deadline, up to 5 redirects, no proxy
  // (proxy environment variables ignored), TCP no-delay, http and https, HTTP/1.1 (or
  // HTTP/2, see HTTP_VERSION_ENV), server certificates checked against root_certificates()
  // only, no compression asked for.
  //
  // A 301 or 308 on the way to an object is remembered for the Fetcher's life: the path
  // segments the request and the target end in alike are the object's name, and what comes
  // before them has moved, so later requests below the same prefix go straight to the target
  // prefix. A request that fails there in any way forgets that redirect and is sent once more
  // the way it was before. A 302 or 307 is followed on every request, on connections kept to
  // the target as to any host. Credentials in a URL never go along to another origin.
  explicit Fetcher(std::string_view base, FetchTimeouts timeouts = {}, FetchStop stop = {});
  Fetcher(std::string_view base, FetchTimeouts timeouts, FetchStop stop, FetchConnectionNote note_connection);
  ~Fetcher() override;
  Fetcher(Fetcher&&) noexcept;
  Fetcher& operator=(Fetcher&&) noexcept;

  const std::string& base() const { return base_; }
  std::string url_for(std::string_view path) const override;

  // A whole object, at most FETCH_LIMIT bytes. Errors: Status, Transport, TooLarge.
  Result<std::string, FetchError> get_all(std::string_view path);

  // Sends "Range: bytes=start-(end-1)" and "Accept-Encoding: identity" (in that order) and
  // checks a 206 answer's Content-Range; any other success status gives whole_object.
  Result<RangeBody, FetchError> get_range(std::string_view path, uint64_t start, uint64_t end) override;

  struct Agent;

 private:
  std::string base_;
  std::shared_ptr<Agent> agent_;
};

// Whether the HTTP client can speak HTTP/2 (builds whose libcurl lacks it speak HTTP/1.1).
bool http2_available();

}  // namespace tavlo
