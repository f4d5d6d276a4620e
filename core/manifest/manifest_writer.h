// Writing a manifest: compact JSON with the members in their declared order, and the gzip
// wrapping of the served object.
#pragma once

#include <string>
#include <string_view>

#include "core/manifest/manifest.h"

namespace tavlo {

// The manifest document. `chunks` is written only for entries that have it; `policy`
// always. The same Manifest always gives the same text.
std::string serialize_manifest(const Manifest& m);

// One gzip member (no file name, time stamp 0), so that equal input gives equal output.
// level is zlib's: 0 (stored) to 9 (best, what the publisher serves), or -1 for its default.
std::string gzip_bytes(std::string_view data, int level = 9);

}  // namespace tavlo
