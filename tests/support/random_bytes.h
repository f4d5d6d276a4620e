// Test content: bytes no file system compresses below their size, the same for a seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

namespace tavlo::testing {

inline std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

}  // namespace tavlo::testing
