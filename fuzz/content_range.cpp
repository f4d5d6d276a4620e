// The Content-Range check of a 206 answer, on any header and range. Input: 8 bytes start,
// 8 bytes end (little-endian), one byte of flags, then the header's bytes.
//  - An accepted header describes a non-empty range, and only that one: the same header is
//    refused for a range that differs in its first or its last byte.
//  - The same range written the way servers write it, with the white space, letter case,
//    "+" signs, leading zeros and total that the check allows (chosen by the flags and the
//    header's bytes), is accepted.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "core/net/url.h"

namespace {

uint64_t read_u64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// White space the check must skip, picked by one byte: ASCII and a few multi-byte ones.
std::string_view space(uint8_t pick) {
  static const std::string_view spaces[] = {"", " ", "  ", "\t", " \t ", "\xC2\xA0", "\xE3\x80\x80", "\xE2\x80\x89"};
  return spaces[pick % 8];
}

std::string decimal(uint64_t v, uint8_t pick) {
  std::string s = std::to_string(v);
  if (pick & 1) s = "0" + s;
  if (pick & 2) s = "+" + s;
  return s;
}

std::string header_for(uint64_t start, uint64_t last, std::string_view extra) {
  auto pick = [&](size_t i) { return i < extra.size() ? static_cast<uint8_t>(extra[i]) : uint8_t{0}; };
  std::string unit = "bytes";
  for (size_t i = 0; i < unit.size(); ++i)
    if (pick(0) & (1 << i)) unit[i] = static_cast<char>(unit[i] - 'a' + 'A');
  // The separator after the unit must be white space.
  std::string_view after_unit = space(pick(1));
  if (after_unit.empty()) after_unit = " ";
  std::string h = std::string(space(pick(2))) + unit + std::string(after_unit) + std::string(space(pick(3))) +
                  decimal(start, pick(4)) + std::string(space(pick(5))) + "-" + std::string(space(pick(6))) +
                  decimal(last, pick(4) >> 2) + std::string(space(pick(7)));
  // The total, when given, is not examined: anything may follow the "/".
  if (pick(8) & 1) h += "/" + std::string(extra.substr(std::min<size_t>(extra.size(), 9)));
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavlo;
  uint8_t head[17] = {};
  std::memcpy(head, data, size < sizeof head ? size : sizeof head);
  const uint64_t start = read_u64(head);
  const uint64_t end = read_u64(head + 8);
  const uint8_t flags = head[16];
  std::string_view header;
  if (size > sizeof head)
    header = std::string_view(reinterpret_cast<const char*>(data) + sizeof head, size - sizeof head);

  std::optional<std::string_view> given;
  if (!(flags & 0x80)) given = header;
  bool ok = content_range_matches(given, start, end);
  if (ok) {
    FUZZ_CHECK(given.has_value() && start < end, std::string(header));
    if (start + 1 < end) FUZZ_CHECK(!content_range_matches(given, start + 1, end), std::string(header));
    if (start > 0) FUZZ_CHECK(!content_range_matches(given, start - 1, end), std::string(header));
    if (end < UINT64_MAX) FUZZ_CHECK(!content_range_matches(given, start, end + 1), std::string(header));
    if (end - 1 > start) FUZZ_CHECK(!content_range_matches(given, start, end - 1), std::string(header));
  }
  if (start < end) {
    std::string canonical = header_for(start, end - 1, header);
    FUZZ_CHECK(content_range_matches(canonical, start, end), canonical);
  }
  FUZZ_CHECK(!content_range_matches(std::nullopt, start, end), "");
  return 0;
}
