// url_for and resolve_base on any texts. Input: the base up to the first line feed, then the
// path (or reference).
//  - url_for: the URL is base + "/" + the path's non-empty segments, each percent-encoded
//    (only unreserved bytes stay, "%" is always followed by two uppercase hex digits), and
//    decoding them gives the segments back; a base's query or fragment stays at the end.
//  - resolve_base: a full http(s) reference replaces the base; an empty one keeps the base; a
//    "/..." one keeps only the base's origin (never any of its path); any other is appended
//    to the base, before the base's query or fragment, which stays at the end. The result's
//    path never ends in "/" unless it is an origin.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "core/net/url.h"
#include "core/util/text.h"

namespace {

bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lowercase hex is not what the encoder writes
}

std::vector<std::string> segments(std::string_view s) {
  std::vector<std::string> out;
  tavlo::fuzz::for_each_segment(s, '/', [&](std::string_view piece) { out.emplace_back(piece); });
  return out;
}

// A base split before its query ("?...") or fragment ("#..."), as the joins must see it.
struct BaseParts {
  std::string_view path;    // without trailing "/"
  std::string_view suffix;  // from "?" or "#" on
};
BaseParts split_base(std::string_view base) {
  const size_t at = std::min(base.find('?'), base.find('#'));
  if (at == std::string_view::npos) return {tavlo::strip_trailing_slashes(base), {}};
  return {tavlo::strip_trailing_slashes(base.substr(0, at)), base.substr(at)};
}

void check_url_for(std::string_view full_base, std::string_view path) {
  const std::string full_url = tavlo::url_for(full_base, path);
  const BaseParts parts = split_base(full_base);
  const std::string_view base = parts.path;
  FUZZ_CHECK(std::string_view(full_url).ends_with(parts.suffix), full_url);
  const std::string url = full_url.substr(0, full_url.size() - parts.suffix.size());
  FUZZ_CHECK(url.size() > base.size() && url.starts_with(base) && url[base.size()] == '/', url);
  std::string_view tail = std::string_view(url).substr(base.size() + 1);
  std::vector<std::string> decoded(1);
  for (size_t i = 0; i < tail.size(); ++i) {
    char c = tail[i];
    if (c == '/') {
      FUZZ_CHECK(!decoded.back().empty(), url);  // no empty segment
      decoded.emplace_back();
    } else if (c == '%') {
      FUZZ_CHECK(i + 2 < tail.size(), url);
      int hi = hex_value(tail[i + 1]), lo = hex_value(tail[i + 2]);
      FUZZ_CHECK(hi >= 0 && lo >= 0, url);
      char byte = static_cast<char>(hi * 16 + lo);
      FUZZ_CHECK(!unreserved(byte), url);  // unreserved bytes are never encoded
      decoded.back() += byte;
      i += 2;
    } else {
      FUZZ_CHECK(unreserved(c), url);
      decoded.back() += c;
    }
  }
  if (tail.empty())
    decoded.clear();
  else
    FUZZ_CHECK(!decoded.back().empty(), url);
  FUZZ_CHECK(decoded == segments(path), url);
}

void check_resolve_base(std::string_view base, std::string_view reference) {
  using tavlo::strip_trailing_slashes;
  const std::string resolved = tavlo::resolve_base(base, reference);
  std::string_view r = tavlo::trim_unicode(reference);
  if (r.starts_with("http://") || r.starts_with("https://")) {
    FUZZ_CHECK(resolved == strip_trailing_slashes(r), resolved);
    return;
  }
  const BaseParts parts = split_base(base);
  const std::string_view b = parts.path;
  FUZZ_CHECK(std::string_view(resolved).ends_with(parts.suffix), resolved);
  const std::string got = resolved.substr(0, resolved.size() - parts.suffix.size());
  if (r.empty()) {
    FUZZ_CHECK(got == b, got);
  } else if (r.front() == '/') {
    // got = origin [+ "/" + tail]: origin is a prefix of the base that ends before the first
    // "/" of the base's path.
    std::string_view tail = strip_trailing_slashes(r.substr(1));
    std::string_view origin = got;
    if (!tail.empty()) {
      FUZZ_CHECK(got.ends_with("/" + std::string(tail)), got);
      origin = std::string_view(got).substr(0, got.size() - tail.size() - 1);
    }
    FUZZ_CHECK(b.starts_with(origin), got);
    size_t scheme = b.find("://");
    size_t authority = scheme == std::string_view::npos ? 0 : scheme + 3;
    FUZZ_CHECK(origin.size() >= std::min(authority, b.size()), got);
    FUZZ_CHECK(origin.find('/', authority) == std::string_view::npos, got);
    FUZZ_CHECK(origin.size() == b.size() || b[origin.size()] == '/', got);
  } else {
    FUZZ_CHECK(got == std::string(b) + "/" + std::string(strip_trailing_slashes(r)), got);
    FUZZ_CHECK(!got.ends_with('/'), got);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view base = nl == std::string_view::npos ? in : in.substr(0, nl);
  std::string_view rest = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  // url_for is given bases without trailing "/" (the Fetcher strips them).
  check_url_for(tavlo::strip_trailing_slashes(base), rest);
  check_resolve_base(base, rest);
  return 0;
}
