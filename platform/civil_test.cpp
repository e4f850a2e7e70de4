#include "platform/civil.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace platform::civil {
namespace {

TEST(CivilTest, DaysToMonthStart) {
  const struct {
    std::int64_t year, month, days;
  } cases[] = {
      {1970, 1, 0},         {2024, 3, 19783},    {2000, 2, 10988},  {1677, 9, -106772},
      {2262, 4, 106741},    {1, 1, -719162},
      // Months outside 1..12 carry into the years.
      {2024, 13, 20089},    {2024, 0, 19692},    {2025, -11, 19723}, {2023, 25, 20089},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<std::int64_t>(DaysToMonthStart(c.year, c.month)), c.days) << c.year << "-" << c.month;
  }
  // A 64-bit year far outside any calendar still gives its exact count.
  const __int128 far = DaysToMonthStart(INT64_MAX, 1) - DaysToMonthStart(INT64_MAX - 400, 1);
  EXPECT_EQ(static_cast<std::int64_t>(far), 146097);
}

}  // namespace
}  // namespace platform::civil
