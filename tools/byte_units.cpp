/*
 * Divides by 1024 until the value drops below 1024 or EiB is reached: 1572864 becomes 1536 KiB,
 * then "1.50 MiB".
 */
#include "tools/byte_units.h"

#include <fmt/format.h>

#include <iterator>

namespace tavlo::cli {

std::string binary_units(uint64_t n) {
  static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double v = static_cast<double>(n) / 1024;
  size_t u = 0;
  while (v >= 1024 && u + 1 < std::size(units)) {
    v /= 1024;
    ++u;
  }
  return fmt::format("{:.2f} {}", v, units[u]);
}

}  // namespace tavlo::cli
