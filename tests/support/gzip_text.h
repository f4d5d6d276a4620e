// gzip for tests: what a content server stores as manifest.json.gz.
#pragma once

#include <string>
#include <string_view>

namespace tavlo::testing {

// Compresses text as one gzip member at the given zlib level (-1: zlib's default).
std::string gzip(std::string_view text, int level = -1);

}  // namespace tavlo::testing
