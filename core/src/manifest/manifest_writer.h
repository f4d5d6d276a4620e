// Writing a manifest: compact JSON with the members in their declared order, and the gzip
// wrapping of the served object.
#pragma once

#include <string>
#include <string_view>

#include "manifest/manifest.h"

namespace tavlo::publish {

// The manifest document. `chunks` is written only for entries that have it; `policy`
// always. The same Manifest always gives the same text.
std::string serialize_manifest(const Manifest& m);

// One gzip member (best compression, no file name, time stamp 0), so that equal input gives
// equal output.
std::string gzip_bytes(std::string_view data);

}  // namespace tavlo::publish
