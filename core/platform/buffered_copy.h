// The range copy through a buffer, where the system cannot copy between two files itself.
#pragma once

#include <cstdint>

#include "core/platform/platform.h"

namespace tavlo::platform {

// File::copy_from's contract, with reads and writes through a buffer of at most 1 MiB.
IoResult<uint64_t> copy_through_buffer(File& src, uint64_t src_offset, File& dst, uint64_t offset, uint64_t len);

}  // namespace tavlo::platform
