/*
 * Builds the record of a failed request and words it. Each factory fills only the fields its kind
 * uses and leaves the rest at their defaults, so check kind before reading them; text() picks its
 * fields by the same rule, and as_error() wraps that text.
 */
#include "core/net/fetch_error.h"

#include <fmt/format.h>

namespace tavlo {

FetchError FetchError::status_error(uint16_t status, std::string url, std::string body) {
  FetchError e;
  e.kind = Kind::Status;
  e.status = status;
  e.url = std::move(url);
  e.body = std::move(body);
  return e;
}

FetchError FetchError::transport(IoError error, std::string url) {
  FetchError e;
  e.kind = Kind::Transport;
  e.error = std::move(error);
  e.url = std::move(url);
  return e;
}

// last is inclusive, as in the Range header: get_range(path, 0, 100) passes start 0 and last 99.
FetchError FetchError::bad_content_range(std::optional<std::string> header, std::string url, uint64_t start,
                                         uint64_t last) {
  FetchError e;
  e.kind = Kind::BadContentRange;
  e.header = std::move(header);
  e.url = std::move(url);
  e.start = start;
  e.last = last;
  return e;
}

FetchError FetchError::empty_range(std::string url, uint64_t start, uint64_t end) {
  FetchError e;
  e.kind = Kind::EmptyRange;
  e.url = std::move(url);
  e.start = start;
  e.end = end;
  return e;
}

FetchError FetchError::too_large(std::string url, uint64_t limit) {
  FetchError e;
  e.kind = Kind::TooLarge;
  e.url = std::move(url);
  e.limit = limit;
  return e;
}

std::string FetchError::text() const {
  switch (kind) {
    case Kind::Status:
      return fmt::format("HTTP {} for {}: {}", status, url, body.empty() ? std::string("<no body>") : body);
    case Kind::Transport: return fmt::format("transport error for {}: {}", url, error.text());
    case Kind::BadContentRange:
      // Only an absent header gets the placeholder; one sent empty prints as nothing.
      return fmt::format("bad Content-Range for {}: asked for bytes={}-{}, server said {}", url, start, last,
                         header ? *header : std::string("<missing header>"));
    case Kind::EmptyRange: return fmt::format("empty range {}..{} requested for {}", start, end, url);
    case Kind::TooLarge: return fmt::format("response from {} exceeds the {} byte limit", url, limit);
  }
  // Reached only if kind holds none of the five values.
  return {};
}

Error FetchError::as_error() const { return Error::network(text()); }

bool blames_base(const FetchError& e) {
  if (e.kind == FetchError::Kind::Transport) return true;
  // 404 and 503 give true, 403 gives false, and so do the three remaining kinds, whose status
  // stays 0.
  return e.kind == FetchError::Kind::Status && (e.status == 404 || e.status >= 500);
}

}  // namespace tavlo
