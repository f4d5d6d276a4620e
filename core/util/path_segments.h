// The "/"-separated pieces of a manifest path (also of a URL path and a publish pattern):
// the one place that splits them. Empty pieces ("a//b", a leading or trailing "/") are
// skipped; no other character separates.
#pragma once

#include <algorithm>
#include <string_view>
#include <vector>

namespace tavlo {

// Calls f with every non-empty "/"-separated segment of path, in order (views into path).
template <typename F>
void for_each_segment(std::string_view path, F&& f) {
  size_t i = 0;
  while (i < path.size()) {
    const size_t j = std::min(path.find('/', i), path.size());
    if (j > i) f(path.substr(i, j - i));
    i = j + 1;
  }
}

// The non-empty "/"-separated names of a manifest path, in order (views into path).
std::vector<std::string_view> path_segments(std::string_view path);

}  // namespace tavlo
