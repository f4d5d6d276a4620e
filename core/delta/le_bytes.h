// Little-endian integers in the side objects' byte layouts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavlo {

inline void put_le(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// The caller has checked that bytes [at, at + bytes) lie inside in.
inline uint64_t get_le(std::string_view in, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint64_t{static_cast<uint8_t>(in[at + i])} << (8 * i);
  return v;
}

}  // namespace tavlo
