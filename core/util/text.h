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
// Replaces every ill-formed UTF-8 sequence with U+FFFD, one per maximal subpart (the longest
// start of a well-formed sequence, or a single byte that starts none), as the Unicode standard
// recommends: a sequence cut short gives one U+FFFD, a stray continuation byte one each.
std::string to_display_text(std::string_view s);
// Text from outside the program (server answers, manifest names, paths) made safe to print on
// a terminal: to_display_text, then every control character but tab (U+0000-U+001F, U+007F
// and the C1 range U+0080-U+009F) is written as a backslash, "x" and its code point in two
// lowercase hex digits, so ESC shows as \x1b and U+009B as \x9b; nothing reaches the terminal
// raw. Everything else, backslashes included, stays as it is.
std::string to_terminal_text(std::string_view s);
// Each line break (CR LF, CR or LF) replaced by one space, for text shown on one line.
std::string fold_line_breaks(std::string_view s);

}  // namespace tavlo
