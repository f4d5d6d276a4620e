#include "tools/publish/real_path.h"

namespace tavlo::publish {

IoResult<std::string> resolve_path(const std::string& path) {
  std::string head = path;
  std::string missing;
  for (;;) {
    auto real = platform::canonical_path(head);
    if (real) return missing.empty() ? *real : platform::join(*real, missing);
    if (!real.error().is_not_found()) return err(real.error());
    std::string up = platform::parent_of(head);
    if (up == head || head == ".") return err(real.error());
    std::string name = platform::file_name_of(head);
    if (!name.empty()) missing = missing.empty() ? name : platform::join(name, missing);
    head = up.empty() ? "." : up;
  }
}

bool is_within(const std::string& path, const std::string& base) {
  auto is_sep = [](char c) { return c == '/' || c == platform::separator(); };
  if (path.compare(0, base.size(), base) != 0) return false;
  // A root such as "/" or "C:\" ends in a separator itself.
  return path.size() == base.size() || is_sep(path[base.size()]) || (!base.empty() && is_sep(base.back()));
}

}  // namespace tavlo::publish
