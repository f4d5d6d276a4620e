// The unsigned decimal reader behind settings, versions and Content-Range.
#include "util/number.h"

#include <gtest/gtest.h>

#include <optional>

namespace tavlo {
namespace {

TEST(ParseU64, Table) {
  constexpr auto refused = LeadingPlus::Refused;
  constexpr auto allowed = LeadingPlus::Allowed;
  struct Row {
    const char* text;
    LeadingPlus plus;
    uint64_t max;
    std::optional<uint64_t> want;
  };
  const Row rows[] = {
      {"0", refused, UINT64_MAX, 0},
      {"007", refused, UINT64_MAX, 7},  // leading zeros
      {"18446744073709551615", refused, UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", refused, UINT64_MAX, std::nullopt},  // one past: no wrap to 0
      {"18446744073709551620", refused, UINT64_MAX, std::nullopt},  // last digit alone overflows
      {"99999999999999999999", refused, UINT64_MAX, std::nullopt},
      {"000000000000000000000000001", refused, UINT64_MAX, 1},  // long only because of zeros
      {"4294967295", refused, UINT32_MAX, UINT32_MAX},
      {"4294967296", refused, UINT32_MAX, std::nullopt},
      {"42949672950", refused, UINT32_MAX, std::nullopt},  // wraps to a small number in 32 bits
      {"10", refused, 9, std::nullopt},
      {"9", refused, 9, 9},
      {"5", refused, 3, std::nullopt},  // a digit above a one-digit max
      {"+5", refused, UINT64_MAX, std::nullopt},
      {"+5", allowed, UINT64_MAX, 5},
      {"+", allowed, UINT64_MAX, std::nullopt},
      {"++5", allowed, UINT64_MAX, std::nullopt},
      {"5+", allowed, UINT64_MAX, std::nullopt},
      {"-0", allowed, UINT64_MAX, std::nullopt},
      {"", refused, UINT64_MAX, std::nullopt},
      {" 5", allowed, UINT64_MAX, std::nullopt},  // blanks are the caller's to trim
      {"5 ", allowed, UINT64_MAX, std::nullopt},
      {"1_000", refused, UINT64_MAX, std::nullopt},
      {"0x10", refused, UINT64_MAX, std::nullopt},
      {"\xd9\xa1", refused, UINT64_MAX, std::nullopt},  // ARABIC-INDIC DIGIT ONE
  };
  for (const Row& row : rows) EXPECT_EQ(parse_u64(row.text, row.plus, row.max), row.want) << row.text;
}

TEST(ParseU32, RangeAndPlus) {
  EXPECT_EQ(parse_u32("4294967295"), UINT32_MAX);
  EXPECT_EQ(parse_u32("4294967296"), std::nullopt);
  EXPECT_EQ(parse_u32("+4294967295", LeadingPlus::Allowed), UINT32_MAX);
  EXPECT_EQ(parse_u32("+1"), std::nullopt);
}

}  // namespace
}  // namespace tavlo
