#include "core/util/text.h"

namespace tavlo {

namespace {

// Reads the sequence at s[i]. A well-formed one gives its length, its code point in cp and
// ok = true; an ill-formed one gives the length of its maximal subpart (at least 1) and
// ok = false. The allowed range of the second byte rules out overlong forms, surrogates and
// code points above U+10FFFF.
size_t scan(std::string_view s, size_t i, uint32_t& cp, bool& ok) {
  const auto c = static_cast<unsigned char>(s[i]);
  ok = false;
  if (c < 0x80) {
    cp = c;
    ok = true;
    return 1;
  }
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  for (size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return k;
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < lo || b > hi) return k;
    cp = (cp << 6) | (b & 0x3F);
    lo = 0x80, hi = 0xBF;
  }
  ok = true;
  return len;
}

// Decodes one code point at s[i]; returns its length, 0 when the sequence is invalid.
size_t decode(std::string_view s, size_t i, uint32_t& cp) {
  bool ok;
  size_t n = scan(s, i, cp, ok);
  return ok ? n : 0;
}

// Calls emit(bytes, cp) for each well-formed sequence and emit({}, 0) for each maximal
// subpart of an ill-formed one.
template <class Emit>
void for_each_code_point(std::string_view s, Emit emit) {
  uint32_t cp = 0;
  bool ok;
  for (size_t i = 0; i < s.size();) {
    size_t n = scan(s, i, cp, ok);
    if (ok) {
      emit(s.substr(i, n), cp);
    } else {
      emit(std::string_view(), 0);
    }
    i += n;
  }
}

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

}  // namespace

size_t decode_utf8(std::string_view s, size_t i, uint32_t& cp) { return decode(s, i, cp); }

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
    return;
  }
  int tail = cp < 0x800 ? 1 : cp < 0x10000 ? 2 : 3;
  static constexpr unsigned char lead[] = {0, 0xC0, 0xE0, 0xF0};
  out += static_cast<char>(lead[tail] | (cp >> (6 * tail)));
  for (int k = tail - 1; k >= 0; --k) out += static_cast<char>(0x80 | ((cp >> (6 * k)) & 0x3F));
}

bool is_valid_utf8(std::string_view s) {
  uint32_t cp;
  for (size_t i = 0; i < s.size();) {
    size_t n = decode(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool is_unicode_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string_view trim_unicode(std::string_view s) {
  size_t begin = 0, end = s.size();
  uint32_t cp;
  while (begin < end) {
    size_t n = decode(s, begin, cp);
    if (n == 0 || !is_unicode_space(cp)) break;
    begin += n;
  }
  while (end > begin) {
    // Step back to the start of the last code point.
    size_t k = end - 1;
    while (k > begin && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    size_t n = decode(s, k, cp);
    if (n == 0 || k + n != end || !is_unicode_space(cp)) break;
    end = k;
  }
  return s.substr(begin, end - begin);
}

std::string to_display_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for_each_code_point(s, [&](std::string_view bytes, uint32_t) { out.append(bytes.empty() ? REPLACEMENT : bytes); });
  return out;
}

std::string to_terminal_text(std::string_view s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for_each_code_point(s, [&](std::string_view bytes, uint32_t cp) {
    if (bytes.empty()) {
      out.append(REPLACEMENT);
    } else if ((cp < 0x20 && cp != '\t') || (cp >= 0x7F && cp <= 0x9F)) {
      out += {'\\', 'x', digits[cp >> 4], digits[cp & 15]};
    } else {
      out.append(bytes);
    }
  });
  return out;
}

std::string fold_line_breaks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
      out += ' ';
    } else if (s[i] == '\n') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace tavlo
