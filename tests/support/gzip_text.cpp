#include "gzip_text.h"

#include "manifest/manifest_writer.h"

namespace tavlo::testing {

std::string gzip(std::string_view text, int level) { return gzip_bytes(text, level); }

}  // namespace tavlo::testing
