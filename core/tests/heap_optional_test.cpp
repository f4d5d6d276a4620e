// HeapOptional behaves as std::optional by value: copies are their own, absent equals absent.
#include "core/base/heap_optional.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace tavlo {
namespace {

TEST(HeapOptional, HoldsAValueByValue) {
  HeapOptional<std::string> none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none, std::nullopt);
  EXPECT_THROW((void)none.value(), std::bad_optional_access);

  HeapOptional<std::string> some = std::string("a");
  HeapOptional<std::string> copy = some;
  // If the copy shared its string with the source, this append would also turn some into "ab".
  copy->append("b");
  EXPECT_EQ(*some, "a");
  EXPECT_EQ(*copy, "ab");
  EXPECT_FALSE(some == copy);
  copy = some;
  EXPECT_EQ(some, copy);
  EXPECT_FALSE(some == none);
  // An empty std::optional must convert to absent, not to a held empty string.
  EXPECT_EQ(none, HeapOptional<std::string>(std::optional<std::string>()));
  EXPECT_EQ(HeapOptional<std::string>(std::optional<std::string>("x")).to_optional(), std::optional<std::string>("x"));

  HeapOptional<std::string> moved = std::move(some);
  EXPECT_EQ(*moved, "a");
  moved.reset();
  EXPECT_FALSE(moved.has_value());
  // The arguments go to the string's constructor, so 3 and 'z' give "zzz".
  moved.emplace(3, 'z');
  EXPECT_EQ(moved, std::string("zzz"));
  // With room for one pointer only, the string must live outside the object and absence gets no
  // separate flag.
  EXPECT_EQ(sizeof(HeapOptional<std::string>), sizeof(void*));
}

}  // namespace
}  // namespace tavlo
