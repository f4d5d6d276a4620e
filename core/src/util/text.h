// Small UTF-8 text helpers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavlo {

bool is_valid_utf8(std::string_view s);
// True for the code points with the Unicode White_Space property.
bool is_unicode_space(uint32_t cp);
// Removes leading and trailing Unicode white space from valid UTF-8 text.
std::string_view trim_unicode(std::string_view s);
// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string to_display_text(std::string_view s);

}  // namespace tavlo
