/*
 * Converts text between UTF-8 and UTF-16 and brings paths into the prefixed form that Windows file
 * calls take at any length. A path is converted first, then made absolute, and the shape of the
 * absolute path (drive, share or neither) decides the prefix. Finding a volume's root starts from
 * that long form and strips the prefix again from the root it finds. Nothing here reports an
 * error: a path that fits no known shape is handed back for the file call to judge.
 */
#include "core/platform/win32_text.h"

#include <windows.h>

#include <cwchar>

namespace tavlo::platform {

std::wstring to_wide(const std::string& utf8) {
  // MultiByteToWideChar treats a length of 0 as an error, so empty text is answered here.
  if (utf8.empty()) return {};
  // This call only measures. The byte count is passed explicitly, so no terminating NUL is counted
  // and n is exactly the length of the result.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string to_utf8(const std::wstring& wide) {
  std::string out;
  out.reserve(wide.size());
  // Appends one code point as 1 to 4 bytes. U+20AC takes the three-byte branch: 0xE0 | 2, 0x80 |
  // 2, 0x80 | 0x2C, which gives E2 82 AC.
  auto put = [&out](unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  };
  for (size_t i = 0; i < wide.size(); ++i) {
    unsigned c = static_cast<unsigned>(wide[i]) & 0xFFFF;
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size()) {
      unsigned d = static_cast<unsigned>(wide[i + 1]) & 0xFFFF;
      if (d >= 0xDC00 && d <= 0xDFFF) {
        // Each half carries 10 bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
        // extra ++i skips the low half, which would otherwise be converted again as an unpaired
        // one.
        put(0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00));
        ++i;
        continue;
      }
    }
    put(c >= 0xD800 && c <= 0xDFFF ? 0xFFFD : c);
  }
  return out;
}

namespace {

bool starts_with(const std::wstring& s, const wchar_t* prefix) { return s.rfind(prefix, 0) == 0; }

const wchar_t LONG_PREFIX[] = L"\\\\?\\";
const wchar_t LONG_UNC_PREFIX[] = L"\\\\?\\UNC\\";

// GetFullPathNameW's answer; empty when it has none.
std::wstring full_path(const std::wstring& wide) {
  DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  // Another thread may change the current folder between the two calls: ask again.
  for (int tries = 0; size > 0 && tries < 4; ++tries) {
    std::wstring out(size, L'\0');
    const DWORD n = GetFullPathNameW(wide.c_str(), size, out.data(), nullptr);
    if (n == 0) break;
    // On success n leaves out the NUL and is below size; when the buffer is too small, n is the
    // size needed with the NUL, which the next try uses.
    if (n < size) {
      out.resize(n);
      return out;
    }
    size = n;
  }
  return {};
}

bool is_share(const std::wstring& full) {
  return full.size() > 2 && starts_with(full, L"\\\\") && full[2] != L'?' && full[2] != L'.';
}

// The short form of a long one: C:\x for \\?\C:\x, \\server\share for \\?\UNC\server\share.
std::wstring without_prefix(const std::wstring& path) {
  // The longer prefix has to be tested first: it also begins with LONG_PREFIX, and cutting only 4
  // characters would leave UNC\server\share.
  if (starts_with(path, LONG_UNC_PREFIX)) return L"\\\\" + path.substr(8);
  if (starts_with(path, LONG_PREFIX)) return path.substr(4);
  return path;
}

// C:\ for C:\x\y, \\server\share\ for \\server\share\x; empty for anything else.
std::wstring root_by_name(const std::wstring& full) {
  if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') return full.substr(0, 3);
  if (!is_share(full)) return {};
  const size_t server_end = full.find(L'\\', 2);
  if (server_end == std::wstring::npos || server_end == 2) return {};
  const size_t share_end = full.find(L'\\', server_end + 1);
  if (share_end == server_end + 1) return {};
  if (share_end == std::wstring::npos) return full + L'\\';
  return full.substr(0, share_end + 1);
}

}  // namespace

std::wstring to_long_path(const std::string& utf8) {
  const std::wstring wide = to_wide(utf8);
  if (wide.empty() || starts_with(wide, LONG_PREFIX) || starts_with(wide, L"\\\\.\\")) return wide;
  const std::wstring full = full_path(wide);
  if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') return LONG_PREFIX + full;
  if (is_share(full)) return LONG_UNC_PREFIX + full.substr(2);
  // A device name (NUL, COM1) or a text GetFullPathNameW refuses: the call judges it.
  return wide;
}

std::wstring volume_root(const std::string& utf8) {
  const std::wstring long_form = to_long_path(utf8);
  // The two spare characters leave room for a trailing backslash and the NUL.
  std::wstring root(long_form.size() + 2, L'\0');
  if (GetVolumePathNameW(long_form.c_str(), root.data(), static_cast<DWORD>(root.size()))) {
    root.resize(std::wcslen(root.c_str()));
    root = without_prefix(root);
    if (!root.empty() && root.back() != L'\\') root += L'\\';
    if (root.size() >= 3) return root;
  }
  // Without a usable answer from Windows the root is read off the path's text.
  const std::wstring by_name = root_by_name(without_prefix(long_form));
  return by_name.empty() ? long_form : by_name;
}

}  // namespace tavlo::platform
