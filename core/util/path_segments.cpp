/*
 * Collects the segments as views, which stay valid only while path's characters do.
 */
#include "core/util/path_segments.h"

namespace tavlo {

std::vector<std::string_view> path_segments(std::string_view path) {
  std::vector<std::string_view> out;
  for_each_segment(path, [&](std::string_view segment) { out.push_back(segment); });
  return out;
}

}  // namespace tavlo
