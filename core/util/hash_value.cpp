/*
 * Converts a hash to and from text, high half of each byte first, so from_text restores what text
 * wrote.
 */
#include "core/util/hash_value.h"

namespace tavlo {

std::string Hash::text() const {
  static const char hex[] = "0123456789abcdef";
  std::string t;
  t.reserve(HASH_TEXT_LENGTH);
  t = "b3:";
  for (uint8_t b : bytes) {
    t += hex[b >> 4];
    t += hex[b & 15];
  }
  return t;
}

std::optional<Hash> Hash::from_text(std::string_view text) {
  if (text.size() != HASH_TEXT_LENGTH || text.substr(0, 3) != "b3:") return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  Hash h;
  for (size_t i = 0; i < h.bytes.size(); ++i) {
    // Byte 31 reads characters 65 and 66, the last of 67, so the length check above keeps every
    // index in range.
    const int hi = digit(text[3 + 2 * i]), lo = digit(text[4 + 2 * i]);
    if (hi < 0 || lo < 0) return std::nullopt;
    h.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return h;
}

}  // namespace tavlo
