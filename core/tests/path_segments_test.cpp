// The one splitter of "/"-separated paths, behind local_path, the path rules, url_for and
// the publisher's patterns.
#include "core/util/path_segments.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tavlo {
namespace {

TEST(PathSegments, Table) {
  struct Row {
    std::string_view path;
    std::vector<std::string_view> want;
  };
  const Row rows[] = {
      {"", {}},                           // nothing at all
      {"a", {"a"}},                       // one name, no separator
      {"data/a.pak", {"data", "a.pak"}},  // the usual case
      {"/a//b/", {"a", "b"}},             // leading, doubled and trailing "/" give no empty piece
      {"///", {}},                        // separators only
      {"a\\b", {"a\\b"}},                 // a backslash is part of the name
      {"./..", {".", ".."}},              // dot names are kept for the rules to refuse
      {" /x ", {" ", "x "}},              // spaces are names too
      {std::string_view("a\0b/c", 5), {std::string_view("a\0b", 3), "c"}},  // a NUL does not end the path
  };
  for (const Row& r : rows) {
    const std::vector<std::string_view> got = path_segments(r.path);
    EXPECT_EQ(got, r.want) << "path \"" << r.path << "\"";
    // Views into the path itself, never copies.
    for (std::string_view s : got)
      EXPECT_TRUE(s.data() >= r.path.data() && s.data() + s.size() <= r.path.data() + r.path.size()) << s;
    std::vector<std::string_view> called;
    for_each_segment(r.path, [&](std::string_view s) { called.push_back(s); });
    EXPECT_EQ(called, got) << "path \"" << r.path << "\"";
  }
}

}  // namespace
}  // namespace tavlo
