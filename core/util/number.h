// Unsigned decimal numbers read from text: the one reader behind the numbers the program
// takes from the settings file, version texts and response headers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavlo {

// Whether one "+" may come before the digits.
enum class LeadingPlus : bool { Refused, Allowed };

// At least one ASCII digit and nothing else (no blanks, no "-"), after one "+" where plus
// allows it; leading zeros are fine. Nothing when a character is out of place or the value
// is above max: overflow is checked digit by digit, never wrapped.
std::optional<uint64_t> parse_u64(std::string_view text, LeadingPlus plus = LeadingPlus::Refused,
                                  uint64_t max = UINT64_MAX);
// The same, within the range of an unsigned 32-bit number.
std::optional<uint32_t> parse_u32(std::string_view text, LeadingPlus plus = LeadingPlus::Refused);

// A byte rate per second as people write it: digits and an optional unit K, M or G (any
// case, binary: 1K = 1024), as in "800K" or "5M". Nothing for anything else or a value
// above UINT64_MAX.
std::optional<uint64_t> parse_byte_rate(std::string_view text);
// The shortest such text of a rate: "5M", "800K", "1500".
std::string format_byte_rate(uint64_t bytes_per_second);

}  // namespace tavlo
