// A BLAKE3 hash held as its 32 bytes, and its text form: "b3:" followed by the 64 lowercase
// hexadecimal digits. The manifest's hashes live in memory as values, not text: a 32-bit
// program holds millions of them.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavlo {

constexpr size_t HASH_TEXT_LENGTH = 3 + 64;

struct Hash {
  std::array<uint8_t, 32> bytes{};

  // "b3:" and the 64 lowercase hexadecimal digits.
  std::string text() const;
  // The hash a hash text names; absent for any other text (capital digits included), since
  // texts are compared byte for byte and such a text would match no hash.
  static std::optional<Hash> from_text(std::string_view text);

  auto operator<=>(const Hash&) const = default;
};

}  // namespace tavlo
