#include "platform/civil.h"

namespace platform::civil {

__int128 DaysToMonthStart(__int128 year, __int128 month) {
  // Months carry into years first, rounding toward minus infinity.
  __int128 m0 = month - 1;
  __int128 carry = m0 >= 0 ? m0 / 12 : -((-m0 + 11) / 12);
  __int128 y = year + carry;
  const int m = static_cast<int>(m0 - carry * 12) + 1;
  // Years counted from March, so that the leap day ends a year.
  y -= m <= 2 ? 1 : 0;
  const __int128 era = (y >= 0 ? y : y - 399) / 400;
  const __int128 yoe = y - era * 400;
  const __int128 doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5;
  const __int128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace platform::civil
