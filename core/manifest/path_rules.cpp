#include "core/manifest/path_rules.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

#include "core/util/owned_names.h"
#include "core/util/path_segments.h"
#include "core/util/text.h"

namespace tavlo {

namespace {

// Case pairs above U+017F: first..last (every step-th code point) maps to itself plus delta.
// Unicode's simple upper case mappings of the Basic Multilingual Plane (Unicode 14). Where a
// Windows version folds fewer, two names it keeps apart are refused as one at worst; what it
// folds is never let through as two files.
struct CaseRun {
  uint16_t first, last;
  uint8_t step;
  int32_t delta;
};
constexpr CaseRun CASE_RUNS[] = {
    {0x0180, 0x0180, 1, 195},    {0x0183, 0x0185, 2, -1},    {0x0188, 0x0188, 1, -1},     {0x018C, 0x018C, 1, -1},
    {0x0192, 0x0192, 1, -1},     {0x0195, 0x0195, 1, 97},    {0x0199, 0x0199, 1, -1},     {0x019A, 0x019A, 1, 163},
    {0x019E, 0x019E, 1, 130},    {0x01A1, 0x01A5, 2, -1},    {0x01A8, 0x01A8, 1, -1},     {0x01AD, 0x01AD, 1, -1},
    {0x01B0, 0x01B0, 1, -1},     {0x01B4, 0x01B6, 2, -1},    {0x01B9, 0x01B9, 1, -1},     {0x01BD, 0x01BD, 1, -1},
    {0x01BF, 0x01BF, 1, 56},     {0x01C5, 0x01C5, 1, -1},    {0x01C6, 0x01C6, 1, -2},     {0x01C8, 0x01C8, 1, -1},
    {0x01C9, 0x01C9, 1, -2},     {0x01CB, 0x01CB, 1, -1},    {0x01CC, 0x01CC, 1, -2},     {0x01CE, 0x01DC, 2, -1},
    {0x01DD, 0x01DD, 1, -79},    {0x01DF, 0x01EF, 2, -1},    {0x01F2, 0x01F2, 1, -1},     {0x01F3, 0x01F3, 1, -2},
    {0x01F5, 0x01F5, 1, -1},     {0x01F9, 0x021F, 2, -1},    {0x0223, 0x0233, 2, -1},     {0x023C, 0x023C, 1, -1},
    {0x023F, 0x0240, 1, 10815},  {0x0242, 0x0242, 1, -1},    {0x0247, 0x024F, 2, -1},     {0x0250, 0x0250, 1, 10783},
    {0x0251, 0x0251, 1, 10780},  {0x0252, 0x0252, 1, 10782}, {0x0253, 0x0253, 1, -210},   {0x0254, 0x0254, 1, -206},
    {0x0256, 0x0257, 1, -205},   {0x0259, 0x0259, 1, -202},  {0x025B, 0x025B, 1, -203},   {0x025C, 0x025C, 1, 42319},
    {0x0260, 0x0260, 1, -205},   {0x0261, 0x0261, 1, 42315}, {0x0263, 0x0263, 1, -207},   {0x0265, 0x0265, 1, 42280},
    {0x0266, 0x0266, 1, 42308},  {0x0268, 0x0268, 1, -209},  {0x0269, 0x0269, 1, -211},   {0x026A, 0x026A, 1, 42308},
    {0x026B, 0x026B, 1, 10743},  {0x026C, 0x026C, 1, 42305}, {0x026F, 0x026F, 1, -211},   {0x0271, 0x0271, 1, 10749},
    {0x0272, 0x0272, 1, -213},   {0x0275, 0x0275, 1, -214},  {0x027D, 0x027D, 1, 10727},  {0x0280, 0x0280, 1, -218},
    {0x0282, 0x0282, 1, 42307},  {0x0283, 0x0283, 1, -218},  {0x0287, 0x0287, 1, 42282},  {0x0288, 0x0288, 1, -218},
    {0x0289, 0x0289, 1, -69},    {0x028A, 0x028B, 1, -217},  {0x028C, 0x028C, 1, -71},    {0x0292, 0x0292, 1, -219},
    {0x029D, 0x029D, 1, 42261},  {0x029E, 0x029E, 1, 42258}, {0x0345, 0x0345, 1, 84},     {0x0371, 0x0373, 2, -1},
    {0x0377, 0x0377, 1, -1},     {0x037B, 0x037D, 1, 130},   {0x03AC, 0x03AC, 1, -38},    {0x03AD, 0x03AF, 1, -37},
    {0x03B1, 0x03C1, 1, -32},    {0x03C2, 0x03C2, 1, -31},   {0x03C3, 0x03CB, 1, -32},    {0x03CC, 0x03CC, 1, -64},
    {0x03CD, 0x03CE, 1, -63},    {0x03D0, 0x03D0, 1, -62},   {0x03D1, 0x03D1, 1, -57},    {0x03D5, 0x03D5, 1, -47},
    {0x03D6, 0x03D6, 1, -54},    {0x03D7, 0x03D7, 1, -8},    {0x03D9, 0x03EF, 2, -1},     {0x03F0, 0x03F0, 1, -86},
    {0x03F1, 0x03F1, 1, -80},    {0x03F2, 0x03F2, 1, 7},     {0x03F3, 0x03F3, 1, -116},   {0x03F5, 0x03F5, 1, -96},
    {0x03F8, 0x03F8, 1, -1},     {0x03FB, 0x03FB, 1, -1},    {0x0430, 0x044F, 1, -32},    {0x0450, 0x045F, 1, -80},
    {0x0461, 0x0481, 2, -1},     {0x048B, 0x04BF, 2, -1},    {0x04C2, 0x04CE, 2, -1},     {0x04CF, 0x04CF, 1, -15},
    {0x04D1, 0x052F, 2, -1},     {0x0561, 0x0586, 1, -48},   {0x10D0, 0x10FA, 1, 3008},   {0x10FD, 0x10FF, 1, 3008},
    {0x13F8, 0x13FD, 1, -8},     {0x1C80, 0x1C80, 1, -6254}, {0x1C81, 0x1C81, 1, -6253},  {0x1C82, 0x1C82, 1, -6244},
    {0x1C83, 0x1C84, 1, -6242},  {0x1C85, 0x1C85, 1, -6243}, {0x1C86, 0x1C86, 1, -6236},  {0x1C87, 0x1C87, 1, -6181},
    {0x1C88, 0x1C88, 1, 35266},  {0x1D79, 0x1D79, 1, 35332}, {0x1D7D, 0x1D7D, 1, 3814},   {0x1D8E, 0x1D8E, 1, 35384},
    {0x1E01, 0x1E95, 2, -1},     {0x1E9B, 0x1E9B, 1, -59},   {0x1EA1, 0x1EFF, 2, -1},     {0x1F00, 0x1F07, 1, 8},
    {0x1F10, 0x1F15, 1, 8},      {0x1F20, 0x1F27, 1, 8},     {0x1F30, 0x1F37, 1, 8},      {0x1F40, 0x1F45, 1, 8},
    {0x1F51, 0x1F57, 2, 8},      {0x1F60, 0x1F67, 1, 8},     {0x1F70, 0x1F71, 1, 74},     {0x1F72, 0x1F75, 1, 86},
    {0x1F76, 0x1F77, 1, 100},    {0x1F78, 0x1F79, 1, 128},   {0x1F7A, 0x1F7B, 1, 112},    {0x1F7C, 0x1F7D, 1, 126},
    {0x1FB0, 0x1FB1, 1, 8},      {0x1FBE, 0x1FBE, 1, -7205}, {0x1FD0, 0x1FD1, 1, 8},      {0x1FE0, 0x1FE1, 1, 8},
    {0x1FE5, 0x1FE5, 1, 7},      {0x214E, 0x214E, 1, -28},   {0x2170, 0x217F, 1, -16},    {0x2184, 0x2184, 1, -1},
    {0x24D0, 0x24E9, 1, -26},    {0x2C30, 0x2C5F, 1, -48},   {0x2C61, 0x2C61, 1, -1},     {0x2C65, 0x2C65, 1, -10795},
    {0x2C66, 0x2C66, 1, -10792}, {0x2C68, 0x2C6C, 2, -1},    {0x2C73, 0x2C73, 1, -1},     {0x2C76, 0x2C76, 1, -1},
    {0x2C81, 0x2CE3, 2, -1},     {0x2CEC, 0x2CEE, 2, -1},    {0x2CF3, 0x2CF3, 1, -1},     {0x2D00, 0x2D25, 1, -7264},
    {0x2D27, 0x2D27, 1, -7264},  {0x2D2D, 0x2D2D, 1, -7264}, {0xA641, 0xA66D, 2, -1},     {0xA681, 0xA69B, 2, -1},
    {0xA723, 0xA72F, 2, -1},     {0xA733, 0xA76F, 2, -1},    {0xA77A, 0xA77C, 2, -1},     {0xA77F, 0xA787, 2, -1},
    {0xA78C, 0xA78C, 1, -1},     {0xA791, 0xA793, 2, -1},    {0xA794, 0xA794, 1, 48},     {0xA797, 0xA7A9, 2, -1},
    {0xA7B5, 0xA7C3, 2, -1},     {0xA7C8, 0xA7CA, 2, -1},    {0xA7D1, 0xA7D1, 1, -1},     {0xA7D7, 0xA7D9, 2, -1},
    {0xA7F6, 0xA7F6, 1, -1},     {0xAB53, 0xAB53, 1, -928},  {0xAB70, 0xABBF, 1, -38864}, {0xFF41, 0xFF5A, 1, -32}};

// The simple upper case form of a letter (see fold_name_case).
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
  if (c > 0xFFFF) return c;  // Windows folds UTF-16 units: letters beyond stay as they are
  auto run = std::upper_bound(std::begin(CASE_RUNS), std::end(CASE_RUNS), c,
                              [](uint32_t v, const CaseRun& r) { return v < r.first; });
  if (run == std::begin(CASE_RUNS)) return c;
  --run;
  if (c > run->last || (c - run->first) % run->step != 0) return c;
  return static_cast<uint32_t>(static_cast<int32_t>(c) + run->delta);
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

// Passes unless the downloader keeps name for its own files (Invalid, saying why). first: the
// name is the path's first segment, a name at the top of the install folder.
Status<Error> check_reserved_name(std::string_view name, bool first) {
  // The progress file, its temporary copies, and whatever else it may come to keep there;
  // the release record and its temporary copy.
  std::string_view state = STATE_FILE_NAME;
  std::string_view state_prefix = state.substr(0, state.find('.') + 1);
  if (first && equal_ascii_case(name.substr(0, state_prefix.size()), state_prefix))
    return err(Error::invalid(std::string("is reserved for the progress file ") + STATE_FILE_NAME +
                              " and its temporary copies"));
  std::string_view record = RELEASE_RECORD_FILE_NAME;
  std::string_view record_prefix = record.substr(0, record.find('.') + 1);
  if (first && equal_ascii_case(name.substr(0, record_prefix.size()), record_prefix))
    return err(Error::invalid(std::string("is reserved for the release record ") + RELEASE_RECORD_FILE_NAME +
                              " and its temporary copy"));
  if (first && equal_ascii_case(name, LOCK_FILE_NAME))
    return err(Error::invalid("is reserved for the lock file that keeps a second writer out of the folder"));
  std::string_view suffix = STAGING_SUFFIX;
  if (name.size() >= suffix.size() && equal_ascii_case(name.substr(name.size() - suffix.size()), suffix))
    return err(Error::invalid(std::string("ends in \"") + STAGING_SUFFIX +
                              "\", the mark of a file that is still being installed"));
  return {};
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
    if (auto stored = check_windows_name(name); !stored)
      found = fail(Kind::UnstorableName, Kind::UnstorableLaunchTarget,
                   "\"" + std::string(name) + "\" " + stored.error().message);
    else if (auto own = check_reserved_name(name, first); !own)
      found =
          fail(Kind::ReservedName, Kind::ReservedLaunchTarget, "\"" + std::string(name) + "\" " + own.error().message);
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

Status<Error> check_windows_name(std::string_view name) {
  if (name.empty()) return err(Error::invalid("is empty"));
  if (!is_valid_utf8(name)) return err(Error::invalid("is not valid UTF-8"));
  if (name == "." || name == "..") return err(Error::invalid("is a relative folder name"));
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
    if (why == 1) return err(Error::invalid("contains a control character"));
    if (why == 2)
      return err(Error::invalid(std::string("contains \"") + c + "\", which Windows file names cannot hold"));
  }
  if (name.back() == '.' || name.back() == ' ')
    return err(Error::invalid("ends with a dot or a space, which Windows drops"));
  if (is_device_name(name)) return err(Error::invalid("is a reserved Windows device name"));
  return {};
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
