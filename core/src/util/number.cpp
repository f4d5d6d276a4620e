#include "util/number.h"

namespace tavlo {

std::optional<uint64_t> parse_u64(std::string_view text, LeadingPlus plus, uint64_t max) {
  if (plus == LeadingPlus::Allowed && !text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<uint64_t>(c - '0');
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

}  // namespace tavlo
