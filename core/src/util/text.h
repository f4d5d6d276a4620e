// Small UTF-8 text helpers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavlo {

bool is_valid_utf8(std::string_view s);
// Decodes the code point that starts at s[i] into cp; returns its length in bytes, or 0
// when the bytes there are not well-formed UTF-8.
size_t decode_utf8(std::string_view s, size_t i, uint32_t& cp);
// Appends the UTF-8 form of cp, a Unicode scalar value.
void append_utf8(std::string& out, uint32_t cp);
// True for the code points with the Unicode White_Space property.
bool is_unicode_space(uint32_t cp);
// Removes leading and trailing Unicode white space from valid UTF-8 text.
std::string_view trim_unicode(std::string_view s);
// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string to_display_text(std::string_view s);

}  // namespace tavlo
