// Path patterns for --install-once, matched against whole manifest paths.
//   *   any run of characters within one name (never "/")
//   ?   one character within one name
//   **  as a whole name: any number of folders, none included ("**/x.ini", "saves/**")
// Every other character matches itself, case-sensitively.
#pragma once

#include <string_view>

namespace tavlo::publish {

bool glob_match(std::string_view pattern, std::string_view path);

}  // namespace tavlo::publish
