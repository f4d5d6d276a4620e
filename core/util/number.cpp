/*
 * Reads and writes unsigned decimals; the digit loop in parse_u64 serves every reader. The others
 * pass it a max that fits their own result, so the later cast or multiplication can't overflow.
 */
#include "core/util/number.h"

namespace tavlo {

std::optional<uint64_t> parse_u64(std::string_view text, LeadingPlus plus, uint64_t max) {
  if (plus == LeadingPlus::Allowed && !text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<uint64_t>(c - '0');
    // Tests value * 10 + digit against max without computing it: with max 255 and value 25, digit
    // 5 passes as (255 - 5) / 10 is 25, but digit 6 gives 24 and is refused.
    if (digit > max || value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<uint32_t> parse_u32(std::string_view text, LeadingPlus plus) {
  auto value = parse_u64(text, plus, UINT32_MAX);
  if (!value) return std::nullopt;
  return static_cast<uint32_t>(*value);
}

namespace {
constexpr char RATE_UNITS[] = {'K', 'M', 'G'};
}  // namespace

std::optional<uint64_t> parse_byte_rate(std::string_view text) {
  uint64_t scale = 1;
  if (!text.empty()) {
    const char last =
        static_cast<char>(text.back() >= 'a' && text.back() <= 'z' ? text.back() - 'a' + 'A' : text.back());
    for (size_t u = 0; u < sizeof RATE_UNITS; ++u) {
      if (last == RATE_UNITS[u]) {
        scale = uint64_t{1} << (10 * (u + 1));
        text.remove_suffix(1);
        break;
      }
    }
  }
  // A lone "K" leaves no digits here and is refused.
  auto n = parse_u64(text, LeadingPlus::Refused, UINT64_MAX / scale);
  if (!n) return std::nullopt;
  return *n * scale;
}

std::string format_byte_rate(uint64_t bytes_per_second) {
  uint64_t v = bytes_per_second;
  size_t unit = 0;
  // Zero must stop the loop, since 0 % 1024 is 0 and it would gain a unit.
  while (unit < sizeof RATE_UNITS && v != 0 && v % 1024 == 0) {
    v /= 1024;
    ++unit;
  }
  std::string out = std::to_string(v);
  if (unit > 0) out += RATE_UNITS[unit - 1];
  return out;
}

}  // namespace tavlo
