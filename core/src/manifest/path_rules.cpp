#include "manifest/path_rules.h"

#include <algorithm>
#include <array>

#include "state/release_record.h"
#include "state/state.h"
#include "util/text.h"

namespace tavlo {

namespace {

// Calls f with every non-empty "/"-separated segment of path, in order.
template <typename F>
void for_each_segment(std::string_view path, F&& f) {
  size_t i = 0;
  while (i < path.size()) {
    size_t j = std::min(path.find('/', i), path.size());
    if (j > i) f(path.substr(i, j - i));
    i = j + 1;
  }
}

// The simple upper case form of a letter of the scripts that fold_name_case covers.
uint32_t upper_case(uint32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z' ? c - 0x20 : c;
  if (c < 0x100) {
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;  // à..þ but for ÷
    return c == 0xFF ? 0x178 : c;                              // ÿ
  }
  if (c < 0x180) {
    // Latin Extended-A: each upper case letter followed by its lower case one, starting on
    // an even code point in some runs and on an odd one in others. İ, ı, ĸ, ŉ and ſ have no
    // partner that Windows uses.
    bool even_first = c <= 0x12F || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177);
    bool odd_first = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    return (even_first && c % 2 == 1) || (odd_first && c % 2 == 0) ? c - 1 : c;
  }
  if (c == 0x1A1 || c == 0x1B0) return c - 1;  // ơ, ư
  if ((c >= 0x1E00 && c <= 0x1E95) || (c >= 0x1EA0 && c <= 0x1EF9)) return c % 2 == 1 ? c - 1 : c;
  if (c >= 0x3AC && c <= 0x3CE) {  // Greek
    if (c == 0x3AC) return 0x386;
    if (c <= 0x3AF) return c - 0x25;                   // έ ή ί
    if (c == 0x3C2) return 0x3A3;                      // final sigma
    if (c <= 0x3CB) return c >= 0x3B1 ? c - 0x20 : c;  // α..ϋ
    return c == 0x3CC ? 0x38C : c - 0x3F;              // ό, then ύ ώ
  }
  if (c >= 0x430 && c <= 0x44F) return c - 0x20;  // Cyrillic а..я
  if (c >= 0x450 && c <= 0x45F) return c - 0x50;  // ѐ..џ
  return c;
}

// Equal regardless of ASCII letter case; enough where one side is ASCII, since
// fold_name_case turns no other character into an ASCII one.
bool equal_ascii_case(std::string_view a, std::string_view b) {
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return upper(x) == upper(y); });
}

bool is_device_name(std::string_view name) {
  // The device part is what precedes the first dot, with trailing spaces ignored.
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  static constexpr std::array<std::string_view, 6> plain = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (std::string_view p : plain)
    if (equal_ascii_case(base, p)) return true;
  if (base.size() > 3 && (equal_ascii_case(base.substr(0, 3), "COM") || equal_ascii_case(base.substr(0, 3), "LPT"))) {
    std::string_view digit = base.substr(3);
    // A decimal digit, or the superscript one, two or three that Windows also reserves.
    if (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') return true;
    if (digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3") return true;
  }
  return false;
}

// Why the downloader keeps a name for its own files, or nothing. first: the name is the
// path's first segment, a name at the top of the install folder.
std::optional<std::string> reserved_name_problem(std::string_view name, bool first) {
  // The progress file, its temporary copies, and whatever else it may come to keep there;
  // the release record and its temporary copy.
  std::string_view state = STATE_FILE_NAME;
  std::string_view state_prefix = state.substr(0, state.find('.') + 1);
  if (first && equal_ascii_case(name.substr(0, state_prefix.size()), state_prefix))
    return std::string("is reserved for the progress file ") + STATE_FILE_NAME + " and its temporary copies";
  std::string_view record = RELEASE_RECORD_FILE_NAME;
  std::string_view record_prefix = record.substr(0, record.find('.') + 1);
  if (first && equal_ascii_case(name.substr(0, record_prefix.size()), record_prefix))
    return std::string("is reserved for the release record ") + RELEASE_RECORD_FILE_NAME + " and its temporary copy";
  if (first && equal_ascii_case(name, LOCK_FILE_NAME))
    return std::string("is reserved for the lock file that keeps a second writer out of the folder");
  std::string_view suffix = STAGING_SUFFIX;
  if (name.size() >= suffix.size() && equal_ascii_case(name.substr(name.size() - suffix.size()), suffix))
    return std::string("ends in \"") + STAGING_SUFFIX + "\", the mark of a file that is still being installed";
  return std::nullopt;
}

std::optional<ManifestError> path_error(std::string_view path, bool launch) {
  using Kind = ManifestError::Kind;
  auto fail = [&](Kind entry_kind, Kind launch_kind, std::string message) {
    ManifestError e;
    e.kind = launch ? launch_kind : entry_kind;
    e.path = path;
    e.message = std::move(message);
    return std::optional<ManifestError>(std::move(e));
  };
  if (!path_stays_inside(path)) return fail(Kind::UnsafePath, Kind::UnsafeLaunchTarget, {});
  std::optional<ManifestError> found;
  bool first = true;
  for_each_segment(path, [&](std::string_view name) {
    if (found) return;
    if (auto why = windows_name_problem(name))
      found = fail(Kind::UnstorableName, Kind::UnstorableLaunchTarget, "\"" + std::string(name) + "\" " + *why);
    else if (auto reserved = reserved_name_problem(name, first))
      found = fail(Kind::ReservedName, Kind::ReservedLaunchTarget, "\"" + std::string(name) + "\" " + *reserved);
    first = false;
  });
  return found;
}

// fold_name_case, appended to out.
void fold_name_case_into(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t ascii = i;
    while (ascii < text.size() && static_cast<unsigned char>(text[ascii]) < 0x80) ++ascii;
    if (ascii > i) {  // a run of ASCII, in one piece
      size_t from = out.size();
      out.append(text.substr(i, ascii - i));
      for (size_t k = from; k < out.size(); ++k)
        if (out[k] >= 'a' && out[k] <= 'z') out[k] = static_cast<char>(out[k] - 'a' + 'A');
      i = ascii;
      continue;
    }
    uint32_t cp = 0;
    size_t n = decode_utf8(text, i, cp);
    if (n == 0) {  // a byte that does not start a UTF-8 sequence, kept
      out += text[i++];
      continue;
    }
    uint32_t upper = upper_case(cp);
    if (upper == cp) {
      out.append(text.substr(i, n));
    } else {
      append_utf8(out, upper);
    }
    i += n;
  }
}

}  // namespace

std::optional<std::string> windows_name_problem(std::string_view name) {
  if (name.empty()) return "is empty";
  if (!is_valid_utf8(name)) return "is not valid UTF-8";
  if (name == "." || name == "..") return "is a relative folder name";
  // Bytes that Windows file names cannot hold: 1 for control characters, 2 for the others.
  static constexpr std::array<uint8_t, 256> refused = [] {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 1;
    t[0x7F] = 1;
    for (char c : std::string_view("<>:\"/\\|?*")) t[static_cast<unsigned char>(c)] = 2;
    return t;
  }();
  for (char c : name) {
    uint8_t why = refused[static_cast<unsigned char>(c)];
    if (why == 1) return "contains a control character";
    if (why == 2) return std::string("contains \"") + c + "\", which Windows file names cannot hold";
  }
  if (name.back() == '.' || name.back() == ' ') return "ends with a dot or a space, which Windows drops";
  if (is_device_name(name)) return "is a reserved Windows device name";
  return std::nullopt;
}

std::string fold_name_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  fold_name_case_into(out, text);
  return out;
}

std::optional<ManifestError> entry_path_error(std::string_view path) { return path_error(path, false); }

std::optional<ManifestError> launch_target_error(std::string_view path) { return path_error(path, true); }

std::optional<ManifestError> path_clash(const std::vector<std::string_view>& paths) {
  // Each path's folded non-empty segments joined by "/", all in one buffer, and a hash of
  // each (FNV-1a). Hashing a key byte by byte passes the hash of each of its folders on the
  // way, at every "/": the folders are looked up among the sorted hashes of the files.
  std::string text;
  std::vector<size_t> start(paths.size() + 1);
  for (size_t i = 0; i < paths.size(); ++i) {
    start[i] = text.size();
    fold_name_case_into(text, paths[i]);
    size_t end = start[i];
    for (size_t k = start[i]; k < text.size(); ++k)
      if (text[k] != '/' || (end > start[i] && text[end - 1] != '/')) text[end++] = text[k];
    if (end > start[i] && text[end - 1] == '/') --end;
    text.resize(end);
  }
  start[paths.size()] = text.size();
  auto key = [&](size_t i) { return std::string_view(text).substr(start[i], start[i + 1] - start[i]); };
  constexpr uint64_t fnv_basis = 14695981039346656037ull, fnv_prime = 1099511628211ull;

  struct Hashed {
    uint64_t hash;
    size_t index;
  };
  std::vector<Hashed> files(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    uint64_t h = fnv_basis;
    for (char c : key(i)) h = (h ^ static_cast<unsigned char>(c)) * fnv_prime;
    files[i] = {h, i};
  }
  // By hash, then (for the rare equal hashes and for equal keys) by key, then by position.
  std::sort(files.begin(), files.end(), [&](const Hashed& a, const Hashed& b) {
    if (a.hash != b.hash) return a.hash < b.hash;
    int c = key(a.index).compare(key(b.index));
    return c != 0 ? c < 0 : a.index < b.index;
  });
  auto clash = [&](ManifestError::Kind kind, size_t first, size_t second) {
    ManifestError e;
    e.kind = kind;
    e.path = paths[first];
    e.other_path = paths[second];
    return e;
  };

  // Equal keys are neighbours, in list order: the pair whose second path comes first.
  std::optional<std::pair<size_t, size_t>> same;
  for (size_t k = 1; k < files.size(); ++k) {
    const Hashed& a = files[k - 1];
    const Hashed& b = files[k];
    if (a.hash == b.hash && key(a.index) == key(b.index) && (!same || b.index < same->second))
      same = std::pair(a.index, b.index);
  }
  if (same) return clash(ManifestError::Kind::PathClash, same->first, same->second);

  // Every key is now unique: at most one file can be a given folder.
  for (size_t i = 0; i < paths.size(); ++i) {
    std::string_view k = key(i);
    uint64_t h = fnv_basis;
    for (size_t pos = 0; pos < k.size(); ++pos) {
      if (k[pos] == '/') {
        std::string_view folder = k.substr(0, pos);
        auto it = std::lower_bound(files.begin(), files.end(), folder, [&](const Hashed& f, std::string_view) {
          return f.hash != h ? f.hash < h : key(f.index) < folder;
        });
        if (it != files.end() && it->hash == h && key(it->index) == folder)
          return clash(ManifestError::Kind::FolderClash, it->index, i);
      }
      h = (h ^ static_cast<unsigned char>(k[pos])) * fnv_prime;
    }
  }
  return std::nullopt;
}

}  // namespace tavlo
