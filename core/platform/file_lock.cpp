// The lock file's content, the same on every system.
#include "core/platform/file_lock.h"

#include "core/platform/platform.h"

namespace tavlo::platform {

std::string FileLock::holder_text() { return std::to_string(process_id()); }

uint32_t FileLock::parse_holder(std::string_view text) {
  uint64_t id = 0;
  for (size_t i = 0; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    id = id * 10 + static_cast<uint64_t>(text[i] - '0');
    if (id > UINT32_MAX) return 0;
  }
  return static_cast<uint32_t>(id);
}

}  // namespace tavlo::platform
