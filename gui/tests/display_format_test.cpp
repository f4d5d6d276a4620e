#include "gui/display_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tavlo {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
constexpr uint64_t U64_MAX = std::numeric_limits<uint64_t>::max();

TEST(FormatSize, Table) {
  const struct {
    uint64_t n;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},   // largest plain byte count
      {1024, "1.00 KB"},  // first KB
      {1536, "1.50 KB"},
      {1152, "1.12 KB"},        // 1.125 exactly: tie goes to the even digit
      {1164, "1.14 KB"},        // 1.13671875: plain rounding up
      {1048575, "1024.00 KB"},  // rounding shows 1024 of the smaller unit
      {1048576, "1.00 MB"},
      {1073741823, "1024.00 MB"},
      {1073741824, "1.00 GB"},
      {U64_MAX, "17179869184.00 GB"},  // no unit above GB
  };
  for (const auto& c : cases) EXPECT_EQ(format_size(c.n), c.text) << c.n;
}

TEST(FormatFixed, RoundsTheExactBinaryValueTiesToEven) {
  const struct {
    double v;
    int decimals;
    const char* text;
  } cases[] = {
      {0.125, 2, "0.12"},        // exact tie, even digit below
      {0.375, 2, "0.38"},        // exact tie, even digit above
      {1.005, 2, "1.00"},        // looks like a tie in decimal; the double is 1.00499999...
      {1.015, 2, "1.01"},        // the double is 1.01499999...
      {0.145, 2, "0.14"},        // the double is 0.14499999...
      {2.675, 2, "2.67"},        // the double is 2.67499999...
      {1.125000001, 2, "1.13"},  // just above a tie
      {2.5, 0, "2"},             // ties to even without decimals
      {3.5, 0, "4"},
      {0.5, 0, "0"},
      {1e20, 2, "100000000000000000000.00"},  // no exponent form
  };
  for (const auto& c : cases) EXPECT_EQ(format_fixed(c.v, c.decimals), c.text) << c.v;
}

TEST(FormatSpeed, Table) {
  const struct {
    double r;
    const char* text;
  } cases[] = {
      {0.0, "0 B/s"},
      {0.99, "0 B/s"},          // below 1 B/s
      {std::nan(""), "0 B/s"},  // not a number
      {-5.0, "0 B/s"},
      {1.0, "1 B/s"},
      {1023.9, "1023 B/s"},  // truncated, not rounded
      {1024.0, "1.00 KB/s"},
      {2500000.0, "2.38 MB/s"},
      {1e30, "17179869184.00 GB/s"},  // saturates at the largest byte count
      {std::numeric_limits<double>::infinity(), "17179869184.00 GB/s"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_speed(c.r), c.text) << c.r;
}

TEST(FormatRemaining, Table) {
  const struct {
    std::optional<uint64_t> s;
    const char* text;
  } cases[] = {
      {std::nullopt, "--"}, {0, "0s"},          {59, "59s"},          {60, "1m 0s"}, {3599, "59m 59s"},
      {3600, "1h 0m 0s"},   {3661, "1h 1m 1s"}, {86400, "24h 0m 0s"},  // exactly 24 h is still spelled out
      {86401, "> 24h"},     {U64_MAX, "> 24h"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_remaining(c.s), c.text);
}

TEST(FormatPercent, Table) {
  const struct {
    uint64_t done, total;
    bool complete;
    const char* text;
  } cases[] = {
      {1, 3, false, "33.33%"},
      {2, 3, false, "66.67%"},
      {999999, 1000000, false, "100.00%"},  // rounds up although not complete
      {5, 0, false, "0.00%"},               // no total yet
      {0, 0, true, "100.00%"},              // complete wins over a zero total
      {3, 10, true, "100.00%"},             // complete wins over the counters
      {15, 10, false, "150.00%"},           // no clamping
      {1, 800, false, "0.12%"},             // 0.125 exactly: tie to even
  };
  for (const auto& c : cases) EXPECT_EQ(format_percent(c.done, c.total, c.complete), c.text);
}

TEST(EstimateRemaining, Table) {
  const struct {
    uint64_t done, total;
    double rate;
    std::optional<uint64_t> expected;
  } cases[] = {
      {100, 100, 0.5, 0},            // slow but nothing left
      {200, 100, 0.0, 0},            // done above total, no rate
      {50, 100, 0.5, std::nullopt},  // too slow to estimate
      {50, 100, std::nan(""), std::nullopt},
      {0, 10500, 1000.0, 10},      // truncated toward zero
      {150, 100, 5.0, 0},          // done above total with a rate
      {0, 100, 1.0, 100},          // exactly 1 B/s estimates
      {0, U64_MAX, 1.0, U64_MAX},  // saturates
  };
  for (const auto& c : cases)
    EXPECT_EQ(estimate_remaining(c.done, c.total, c.rate), c.expected) << c.done << "/" << c.total;
}

TEST(RateSampler, RateEdges) {
  RateSampler empty;
  EXPECT_EQ(empty.rate(), 0.0);

  RateSampler one;
  one.push(seconds(1), 500);
  EXPECT_EQ(one.rate(), 0.0);  // a single sample has no slope

  RateSampler close;
  close.push(milliseconds(0), 0);
  close.push(milliseconds(400), 1000);
  EXPECT_EQ(close.rate(), 0.0);  // span under 0.5 s

  RateSampler half;
  half.push(milliseconds(0), 0);
  half.push(milliseconds(500), 1000);
  EXPECT_DOUBLE_EQ(half.rate(), 2000.0);  // exactly 0.5 s counts

  RateSampler line;
  line.push(seconds(0), 0);
  line.push(seconds(1), 1000);
  EXPECT_DOUBLE_EQ(line.rate(), 1000.0);

  RateSampler falling;
  falling.push(seconds(0), 1000);
  falling.push(seconds(1), 500);
  EXPECT_EQ(falling.rate(), 0.0);  // never negative

  RateSampler flat;
  flat.push(seconds(0), 700);
  flat.push(seconds(2), 700);
  EXPECT_EQ(flat.rate(), 0.0);
}

TEST(RateSampler, LeastSquaresWeighsAllSamplesAlike) {
  // A burst in the middle does not move the slope of a line fitted through both ends.
  RateSampler s;
  s.push(seconds(0), 0);
  s.push(seconds(1), 3000);
  s.push(seconds(2), 2000);
  // t̄ = 1, b̄ = 5000/3; Sxy = (-1)(-5000/3) + 0 + (1)(1000/3) = 2000; Sxx = 2.
  EXPECT_DOUBLE_EQ(s.rate(), 1000.0);
}

TEST(RateSampler, WindowKeepsExactly30SecondsAndDropsOlder) {
  RateSampler s;
  s.push(seconds(0), 0);
  s.push(seconds(30), 3000);
  EXPECT_EQ(s.size(), 2u);  // exactly 30 s old stays
  s.push(milliseconds(30500), 3050);
  ASSERT_EQ(s.size(), 2u);  // the sample 30.5 s older is dropped at this push
  EXPECT_EQ(s.samples().front().elapsed, seconds(30));

  RateSampler ns;
  ns.push(nanoseconds(0), 0);
  ns.push(seconds(30) + nanoseconds(1), 1);
  EXPECT_EQ(ns.size(), 1u);  // one nanosecond past the window is too old
}

TEST(RateSampler, TimeGoingBackwardsStopsTrimming) {
  RateSampler s;
  s.push(seconds(100), 10);
  s.push(seconds(5), 20);  // oldest is "newer" than t: age negative, nothing trimmed
  EXPECT_EQ(s.size(), 2u);
  EXPECT_EQ(s.rate(), 0.0);  // negative span
}

}  // namespace
}  // namespace tavlo
