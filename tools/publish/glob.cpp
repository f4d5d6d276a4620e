#include "tools/publish/glob.h"

#include <vector>

#include "core/util/path_segments.h"

namespace tavlo::publish {

namespace {

// Length of the UTF-8 character starting at s[i] (1 for a stray byte), so that "?" takes
// a whole character.
size_t char_len(std::string_view s, size_t i) {
  size_t n = 1;
  while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) ++n;
  return n;
}

// One name against one pattern name: the classic wildcard walk with one backtrack point.
bool match_name(std::string_view p, std::string_view s) {
  size_t pi = 0, si = 0;
  size_t star = std::string_view::npos, resume = 0;
  while (si < s.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      resume = si;
    } else if (pi < p.size() && p[pi] == '?') {
      ++pi;
      si += char_len(s, si);
    } else if (pi < p.size() && p[pi] == s[si]) {
      ++pi;
      ++si;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      resume += char_len(s, resume);
      si = resume;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

bool match_parts(const std::vector<std::string_view>& p, size_t pi, const std::vector<std::string_view>& s, size_t si) {
  for (;;) {
    if (pi == p.size()) return si == s.size();
    if (p[pi] == "**") {
      // Collapse runs of "**", then try every number of skipped folders.
      while (pi + 1 < p.size() && p[pi + 1] == "**") ++pi;
      for (size_t k = si; k <= s.size(); ++k)
        if (match_parts(p, pi + 1, s, k)) return true;
      return false;
    }
    if (si == s.size() || !match_name(p[pi], s[si])) return false;
    ++pi;
    ++si;
  }
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view path) {
  return match_parts(path_segments(pattern), 0, path_segments(path), 0);
}

}  // namespace tavlo::publish
