// The unsigned decimal reader behind settings, versions and Content-Range.
#include "core/util/number.h"

#include <gtest/gtest.h>

#include <optional>

namespace tavlo {
namespace {

// A row passes only if the reader returns exactly the wanted value, so the nullopt rows show that
// bad text is refused whole: "5+" and "1_000" give no value, not 5 or 1.
TEST(ParseU64, Table) {
  constexpr auto refused = LeadingPlus::Refused;
  constexpr auto allowed = LeadingPlus::Allowed;
  struct Row {
    const char* text;
    LeadingPlus plus;
    // Inclusive upper bound: with a max of 9, "9" is read as 9 and "10" is refused rather than cut
    // down to 9.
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
  // Without a second argument a leading plus is refused, so a caller that accepts signs must pass
  // Allowed, as the line above does.
  EXPECT_EQ(parse_u32("+1"), std::nullopt);
}

TEST(ByteRate, ParseAndFormat) {
  // A rate is a whole number with at most one unit letter, in either case, directly after it.
  // Units are powers of 1024, so "800K" is 800 * 1024 = 819200.
  const std::pair<const char*, std::optional<uint64_t>> parsed[] = {
      {"0", 0},
      {"1500", 1500},
      {"800K", 800 * 1024},
      {"800k", 800 * 1024},
      {"2M", 2 * 1048576},
      {"5m", 5 * 1048576},
      {"1G", 1073741824},
      {"16777215G", 16777215ull << 30},
      {"17179869184G", std::nullopt},  // 2^64 bytes: too large, no wrap
      {"", std::nullopt},
      {"M", std::nullopt},
      {"2MB", std::nullopt},
      {"2 M", std::nullopt},
      {"1.5M", std::nullopt},
      {"-1M", std::nullopt},
      {"2T", std::nullopt},
  };
  for (const auto& [text, want] : parsed) EXPECT_EQ(parse_byte_rate(text), want) << text;
  // The text uses the largest unit that divides the rate exactly: 1536 * 1024 is one and a half M,
  // so it stays "1536K", and 1500 is no multiple of 1024, so it gets no letter. Zero is written
  // bare.
  const std::pair<uint64_t, const char*> formatted[] = {
      {0, "0"}, {1500, "1500"}, {800 * 1024, "800K"}, {2 * 1048576, "2M"}, {1536 * 1024, "1536K"}, {3ull << 30, "3G"},
  };
  for (const auto& [rate, text] : formatted) {
    EXPECT_EQ(format_byte_rate(rate), text);
    // Formatting must lose nothing: if 1536K were rounded to "2M", reading it back would give
    // 524288 bytes too many.
    EXPECT_EQ(parse_byte_rate(text), rate) << text;
  }
}

}  // namespace
}  // namespace tavlo
