#include "pkg/hevc/hevc.h"

#include <gtest/gtest.h>

namespace hevc {
namespace {

TEST(HevcNamesTest, ListedTypesHaveNamesGapsHaveNone) {
  const auto& names = NaluTypeNames();
  EXPECT_EQ(names.size(), 24u);
  EXPECT_EQ(names.at(19), "IDR");
  EXPECT_EQ(names.at(32), "VPS");
  EXPECT_EQ(names.at(40), "SEISuffix");

  // Exactly the reserved ranges are missing.
  for (int type = 0; type < 256; ++type) {
    const bool gap = (type >= 10 && type <= 15) || (type >= 24 && type <= 31) || (type >= 36 && type <= 38) ||
                     type >= 41;
    EXPECT_EQ(names.count(static_cast<std::uint8_t>(type)), gap ? 0u : 1u) << type;
  }
}

}  // namespace
}  // namespace hevc
