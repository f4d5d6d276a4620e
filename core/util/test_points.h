// Named points of the engine's work that the kill-loop torture (tests/torture) aims its
// kills at. Only builds with TAVLO_TEST_HOOKS (test builds, never a release) carry them:
// there the environment variable TAVLO_TEST_TRACE names a file that gets one line
// "{point} {path}" per pass through a point, written before the work it names, and
// TAVLO_TEST_POINT_WAIT ("{point}={milliseconds},...") makes each pass through a named
// point wait that long, so that work that is otherwise over in a moment (a local copy, a
// rename) lasts long enough for a kill to land inside it. Without the build option, or
// without the variables, a pass costs a call that does nothing.
#pragma once

#include <string_view>

namespace tavlo {

void test_point(std::string_view point, std::string_view path);

}  // namespace tavlo
