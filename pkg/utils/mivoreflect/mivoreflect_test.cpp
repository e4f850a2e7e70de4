/*
 * Checks IsNil and Equal against each kind of value they sort: nullptr, raw and smart pointers,
 * optionals, errors, byte lists, plain values, records and containers. Point is a record, so Equal
 * compares it through its field table rather than with ==.
 */
#include "pkg/utils/mivoreflect/mivoreflect.h"

#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace mivoreflect {
namespace {

struct Point {
  int X = 0;
  std::vector<std::string> Tags;
  // DeepEqual walks the tuple Fields() returns, so X is compared first and then Tags element by
  // element; a member left out of this table takes no part in Equal.
  static constexpr auto Fields() {
    return std::make_tuple(platform::Field("X", "x", &Point::X), platform::Field("Tags", "tags", &Point::Tags));
  }
};

TEST(MivoreflectTest, IsNil) {
  int* null_ptr = nullptr;
  int value = 0;
  std::function<void()> null_fn;
  EXPECT_TRUE(IsNil(nullptr));
  EXPECT_TRUE(IsNil(null_ptr));
  EXPECT_TRUE(IsNil(std::shared_ptr<int>()));
  EXPECT_TRUE(IsNil(std::optional<int>()));
  EXPECT_TRUE(IsNil(platform::Error()));
  EXPECT_FALSE(IsNil(&value));
  EXPECT_FALSE(IsNil(0));
  // A null std::function is not nil, because IsNil knows only nullptr, pointers, optionals and
  // errors and gives false for every other type.
  EXPECT_FALSE(IsNil(null_fn));
  EXPECT_FALSE(IsNil(std::vector<int>()));
}

TEST(MivoreflectTest, Equal) {
  int* null_ptr = nullptr;
  EXPECT_TRUE(Equal(nullptr, null_ptr));
  EXPECT_FALSE(Equal(nullptr, 0));
  // Byte lists: empty and absent are equal.
  EXPECT_TRUE(Equal(Bytes{}, std::optional<Bytes>()));
  EXPECT_TRUE(Equal(Bytes{1, 2}, Bytes{1, 2}));
  EXPECT_FALSE(Equal(Bytes{1, 2}, Bytes{1, 3}));
  EXPECT_FALSE(Equal(Bytes{1}, 1));
  // Deep equality needs the same type.
  EXPECT_TRUE(Equal(1, 1));
  // int and long are different types, so Equal takes its last branch and gives false before any
  // value is looked at.
  EXPECT_FALSE(Equal(1, 1L));
  EXPECT_FALSE(Equal(1, 2));
  EXPECT_TRUE(Equal(std::string("a"), std::string("a")));
  EXPECT_TRUE(Equal(Point{1, {"a"}}, Point{1, {"a"}}));
  EXPECT_FALSE(Equal(Point{1, {"a"}}, Point{1, {"b"}}));
  auto p1 = std::make_shared<Point>(Point{2, {}});
  auto p2 = std::make_shared<Point>(Point{2, {}});
  // Two distinct shared_ptrs compare equal because DeepEqual follows them and compares the Points,
  // not the addresses.
  EXPECT_TRUE(Equal(p1, p2));
  EXPECT_TRUE(Equal(std::map<std::string, int>{{"a", 1}}, std::map<std::string, int>{{"a", 1}}));
}

}  // namespace
}  // namespace mivoreflect
