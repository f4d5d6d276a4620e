// std::filesystem paths from and to the UTF-8 text that the rest of the program uses. A
// plain std::string would be taken in the ANSI code page on Windows.
#pragma once

#include <filesystem>
#include <string>

namespace tavlo::publish {

inline std::filesystem::path fs_path(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string fs_text(const std::filesystem::path& p) {
  std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

// True when p is base or lies below it; both must be absolute and normalised.
inline bool is_within(const std::filesystem::path& p, const std::filesystem::path& base) {
  auto b = base.begin();
  auto i = p.begin();
  for (; b != base.end(); ++b, ++i) {
    // A trailing separator of base shows up as an empty last element.
    if (b->empty() && std::next(b) == base.end()) break;
    if (i == p.end() || *i != *b) return false;
  }
  return true;
}

}  // namespace tavlo::publish
