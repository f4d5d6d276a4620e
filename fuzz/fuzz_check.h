// Shared pieces of the fuzz targets: an invariant check that stops the run like a crash (so
// libFuzzer keeps the input), a path splitter and the check of a JSON error's position.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tavlo::fuzz {

[[noreturn]] inline void fail(const char* what, const char* file, int line, std::string_view detail) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
  if (!detail.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

#define FUZZ_CHECK(cond, detail)                                           \
  do {                                                                     \
    if (!(cond)) ::tavlo::fuzz::fail(#cond, __FILE__, __LINE__, (detail)); \
  } while (0)

// Every non-empty piece of s between sep characters. The targets' own splitter, apart from
// the product's (util/path_segments.h), so that a check never shares the fault it looks for.
template <typename F>
void for_each_segment(std::string_view s, char sep, F&& f) {
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find(sep, i);
    if (j == std::string_view::npos) j = s.size();
    if (j > i) f(s.substr(i, j - i));
    i = j + 1;
  }
}

// Every JSON error ends in " at line L column C", where line L exists in text (1-based) and
// C is at most its length in bytes (0 = before its first byte).
inline void check_json_error(std::string_view message, std::string_view text) {
  const std::string_view mark = " at line ";
  size_t at = message.rfind(mark);
  FUZZ_CHECK(at != std::string_view::npos && at > 0, message);
  std::string_view tail = message.substr(at + mark.size());
  size_t col_at = tail.find(" column ");
  FUZZ_CHECK(col_at != std::string_view::npos, message);
  auto number = [&](std::string_view digits) {
    FUZZ_CHECK(!digits.empty() && digits.size() <= 18, message);
    size_t v = 0;
    for (char c : digits) {
      FUZZ_CHECK(c >= '0' && c <= '9', message);
      v = v * 10 + static_cast<size_t>(c - '0');
    }
    return v;
  };
  size_t line = number(tail.substr(0, col_at));
  size_t column = number(tail.substr(col_at + 8));
  FUZZ_CHECK(line >= 1, message);
  size_t start = 0;
  for (size_t l = 1; l < line; ++l) {
    size_t nl = text.find('\n', start);
    FUZZ_CHECK(nl != std::string_view::npos, message);
    start = nl + 1;
  }
  size_t end = text.find('\n', start);
  size_t length = (end == std::string_view::npos ? text.size() : end) - start;
  FUZZ_CHECK(column <= length, message);
}

}  // namespace tavlo::fuzz
