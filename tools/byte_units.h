// Byte counts for people, shared by the subcommands' summaries.
#pragma once

#include <cstdint>
#include <string>

namespace tavlo::cli {

// n (at least 1024) in the largest binary unit that keeps it at or above 1, with two
// decimals: "1.50 MiB".
std::string binary_units(uint64_t n);

}  // namespace tavlo::cli
