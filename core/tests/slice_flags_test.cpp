// SliceFlags against std::vector<bool>: the same flags whatever the count (in place up to 64,
// on the heap beyond), through assign, push_back, set, copies and moves.
#include "core/state/slice_flags.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

namespace tavlo {
namespace {

// Runs the same random edits on a SliceFlags and a std::vector<bool> and compares them after each
// stage, then checks construction, equality and object size. The generators have fixed seeds, so a
// failure repeats.
TEST(SliceFlags, FollowsAVectorOfBoolAcrossTheInPlaceLimit) {
  std::mt19937 rng(11);
  for (size_t n : {0u, 1u, 63u, 64u, 65u, 127u, 128u, 129u, 1000u}) {
    for (bool value : {false, true}) {
      SliceFlags flags(n, value);
      std::vector<bool> want(n, value);
      ASSERT_EQ(flags, want) << n;
      // With n at 0 there is no index to set, and rng() % n would divide by zero.
      for (int k = 0; k < 50 && n > 0; ++k) {
        const size_t i = rng() % n;
        const bool v = rng() % 2;
        flags.set(i, v);
        want[i] = v;
      }
      // 70 pushes cross a multiple of 64 from any start: 0 to 70 passes 64, 65 to 135 passes 128.
      for (int k = 0; k < 70; ++k) {  // grows over the next limits
        const bool v = rng() % 2;
        flags.push_back(v);
        want.push_back(v);
      }
      ASSERT_EQ(flags, want) << n;
      ASSERT_EQ(std::count(flags.begin(), flags.end(), true), std::count(want.begin(), want.end(), true));
      SliceFlags copy = flags;
      // Flipping a flag makes storage shared with the original show up in the next comparison.
      if (!want.empty()) copy.set(0, !want[0]);
      ASSERT_EQ(flags, want) << "a copy is its own";
      SliceFlags moved = std::move(flags);
      ASSERT_EQ(moved, want);
      flags = moved;
      ASSERT_EQ(flags, moved);
      // At least 70 flags were held here, so this shrinks from heap size to in-place size.
      flags.assign(3, true);
      ASSERT_EQ(flags, std::vector<bool>(3, true)) << "assign replaces, whatever was held";
    }
  }
}

TEST(SliceFlags, MadeFromAVectorOrAListAndComparedByValue) {
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ((SliceFlags{true, false, true}), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(SliceFlags(std::vector<bool>(200, true)), SliceFlags(200, true));
  EXPECT_FALSE(SliceFlags(3, true) == SliceFlags(4, true));
  EXPECT_FALSE(SliceFlags(3, true) == SliceFlags(3, false));
  // 64 in-place flags fit in 16 bytes only when packed as bits.
  EXPECT_EQ(sizeof(SliceFlags), 16u);
}

}  // namespace
}  // namespace tavlo
