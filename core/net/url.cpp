#include "core/net/url.h"

#include <algorithm>

#include "core/util/number.h"
#include "core/util/path_segments.h"
#include "core/util/text.h"

namespace tavlo {

namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Length of the Unicode white-space character at s[i], 0 when there is none (an invalid
// UTF-8 sequence is never white space).
size_t space_at(std::string_view s, size_t i) {
  // Every white-space code point is at most 3 bytes long; trim_unicode recognises exactly
  // the leading white space of what it is given.
  for (size_t len = 1; len <= 3 && i + len <= s.size(); ++len) {
    std::string_view one = s.substr(i, len);
    if (trim_unicode(one).empty()) return len;
  }
  return 0;
}

// Splits s at its first white-space character; false when it has none.
bool split_at_space(std::string_view s, std::string_view& before, std::string_view& after) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (size_t n = space_at(s, i)) {
      before = s.substr(0, i);
      after = s.substr(i + n);
      return true;
    }
  }
  return false;
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string_view strip_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

std::string encode_segment(std::string_view segment) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (char ch : segment) {
    auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

namespace {
// A URL split before its query ("?...") or fragment ("#..."): whatever is joined to the URL
// goes into its path, before them.
struct UrlParts {
  std::string_view path;    // without trailing "/"
  std::string_view suffix;  // from "?" or "#" on; "" when there is none
};
UrlParts split_suffix(std::string_view url) {
  const size_t at = std::min(url.find('?'), url.find('#'));
  if (at == std::string_view::npos) return {strip_trailing_slashes(url), {}};
  return {strip_trailing_slashes(url.substr(0, at)), url.substr(at)};
}
}  // namespace

std::string url_for(std::string_view base, std::string_view path) {
  const UrlParts parts = split_suffix(base);
  std::string url(parts.path);
  url += '/';
  bool first = true;
  for_each_segment(path, [&](std::string_view piece) {
    if (!first) url += '/';
    url += encode_segment(piece);
    first = false;
  });
  return url += parts.suffix;
}

std::vector<std::string> split_base_list(std::string_view list) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < list.size()) {
    const char c = list[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ';') {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < list.size() && list[end] != ' ' && list[end] != '\t' && list[end] != '\r' && list[end] != '\n' &&
           list[end] != ';')
      ++end;
    std::string base(strip_trailing_slashes(list.substr(i, end - i)));
    if (!base.empty() && std::find(out.begin(), out.end(), base) == out.end()) out.push_back(std::move(base));
    i = end;
  }
  return out;
}

std::string resolve_base(std::string_view base, std::string_view reference) {
  const UrlParts parts = split_suffix(base);
  std::string_view b = parts.path;
  const std::string suffix(parts.suffix);
  std::string_view r = trim_unicode(reference);
  if (r.starts_with("http://") || r.starts_with("https://")) return std::string(strip_trailing_slashes(r));
  if (r.empty()) return std::string(b) + suffix;
  if (r.front() == '/') {
    size_t scheme = b.find("://");
    size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
    size_t slash = b.find('/', from);
    std::string_view origin = slash == std::string_view::npos ? b : b.substr(0, slash);
    std::string_view tail = strip_trailing_slashes(r.substr(1));
    if (tail.empty()) return std::string(origin) + suffix;
    return std::string(origin) + "/" + std::string(tail) + suffix;
  }
  return std::string(b) + "/" + std::string(strip_trailing_slashes(r)) + suffix;
}

std::string hide_url_credentials(std::string_view text) {
  constexpr std::string_view AUTHORITY_ENDS = "/?#\\ \t\r\n";
  std::string out;
  size_t i = 0;
  for (size_t scheme; (scheme = text.find("://", i)) != std::string_view::npos;) {
    const size_t host = scheme + 3;
    size_t end = text.find_first_of(AUTHORITY_ENDS, host);
    if (end == std::string_view::npos) end = text.size();
    const size_t at = text.substr(host, end - host).rfind('@');
    out += text.substr(i, host - i);
    if (at != std::string_view::npos) out += "***";
    const size_t kept = at == std::string_view::npos ? host : host + at;
    out += text.substr(kept, end - kept);
    i = end;
  }
  out += text.substr(i);
  return out;
}

bool content_range_matches(std::optional<std::string_view> header, uint64_t start, uint64_t end) {
  if (!header) return false;
  std::string_view value = trim_unicode(*header);
  std::string_view unit, rest;
  if (!split_at_space(value, unit, rest)) return false;
  if (!equals_ascii_nocase(unit, "bytes")) return false;
  rest = trim_unicode(rest);
  std::string_view span = rest.substr(0, rest.find('/'));
  span = trim_unicode(span);
  size_t dash = span.find('-');
  if (dash == std::string_view::npos) return false;
  auto first = parse_u64(trim_unicode(span.substr(0, dash)), LeadingPlus::Allowed);
  auto last = parse_u64(trim_unicode(span.substr(dash + 1)), LeadingPlus::Allowed);
  if (!first || !last) return false;
  return start < end && *first == start && *last == end - 1;
}

}  // namespace tavlo
