// gzip for tests: what a content server stores as manifest.json.gz.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavlo::testing {

// Compresses text as one gzip member at the given zlib level (-1: zlib's default).
std::string gzip(std::string_view text, int level = -1);

// A gzip member whose content is head, then unit repeated, then tail: a text of hundreds of
// MiB in a few hundred KiB, built without ever holding it.
std::string gzip_repeated(std::string_view head, std::string_view unit, uint64_t repeats, std::string_view tail);

}  // namespace tavlo::testing
