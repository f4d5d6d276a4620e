// Shared fixtures of the delta tests: bytes that differ everywhere, and the block sums of bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/delta/block_sums.h"

namespace tavlo::testing {

inline std::string noise(size_t n, uint64_t seed) {
  std::string s(n, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

inline BlockSums sums_of(const std::string& bytes, uint32_t block_size) {
  BlockSumBuilder b(block_size);
  b.update(bytes.data(), bytes.size());
  return b.finish();
}

}  // namespace tavlo::testing
