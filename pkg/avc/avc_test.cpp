#include "pkg/avc/avc.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace avc {
namespace {

std::optional<std::string> lookup(const std::map<std::uint8_t, std::string>& names, int type) {
  auto it = names.find(static_cast<std::uint8_t>(type));
  if (it == names.end()) return std::nullopt;
  return it->second;
}

TEST(AvcNamesTest, NaluTypes) {
  EXPECT_EQ(lookup(NaluTypeNames(), 5), "IDR");
  EXPECT_EQ(lookup(NaluTypeNames(), 7), "SPS");
  EXPECT_EQ(lookup(NaluTypeNames(), 12), "FD");
  // Reserved and unlisted types have no name.
  for (int type : {0, 2, 10, 11, 13, 31, 255}) EXPECT_EQ(lookup(NaluTypeNames(), type), std::nullopt) << type;
}

TEST(AvcNamesTest, SliceTypesFiveToNineRepeatZeroToFour) {
  EXPECT_EQ(lookup(SliceTypeNames(), 2), "I");
  EXPECT_EQ(lookup(SliceTypeNames(), 7), "I");
  for (int type = 0; type < 5; ++type) {
    ASSERT_TRUE(lookup(SliceTypeNames(), type)) << type;
    EXPECT_EQ(lookup(SliceTypeNames(), type), lookup(SliceTypeNames(), type + 5)) << type;
  }
  EXPECT_EQ(lookup(SliceTypeNames(), 10), std::nullopt);
}

}  // namespace
}  // namespace avc
