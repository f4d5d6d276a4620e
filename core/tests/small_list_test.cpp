// SmallList against std::vector: the same operations give the same lists on both sides of the
// in-place limit, and copies and moves never share or lose an element.
#include "core/base/small_list.h"

#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <vector>

namespace tavlo {
namespace {

TEST(SmallList, FollowsAVectorThroughRandomOperations) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    SmallList list;
    std::vector<uint32_t> want;
    for (int op = 0; op < 40; ++op) {
      switch (rng() % 6) {
        case 0:
        case 1:
        case 2: {
          const uint32_t v = rng();
          list.push_back(v);
          want.push_back(v);
          break;
        }
        case 3:
          if (!want.empty()) {
            list.pop_back();
            want.pop_back();
          }
          break;
        case 4: {  // a copy is its own: changing it leaves the original
          SmallList copy = list;
          copy.push_back(1);
          ASSERT_EQ(list, want);
          list = copy;
          want.push_back(1);
          break;
        }
        default: {  // a move takes everything and leaves an empty list
          SmallList moved = std::move(list);
          ASSERT_TRUE(list.empty());  // the moved-from state is part of the contract
          list = std::move(moved);
          break;
        }
      }
      ASSERT_EQ(list, want) << "round " << round << " op " << op;
      ASSERT_EQ(list.to_vector(), want);
      if (!want.empty()) {
        ASSERT_EQ(list.back(), want.back());
      }
    }
  }
}

TEST(SmallList, MadeFromAVectorOrAListOfValues) {
  for (const std::vector<uint32_t>& v :
       {std::vector<uint32_t>{}, {5}, {5, 6}, {5, 6, 7}, std::vector<uint32_t>(1000, 9)}) {
    EXPECT_EQ(SmallList(v), v);
    EXPECT_EQ(SmallList(v).size(), v.size());
  }
  EXPECT_EQ((SmallList{1, 2, 3}), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_FALSE((SmallList{1, 2}) == (SmallList{1, 2, 3}));
}

}  // namespace
}  // namespace tavlo
