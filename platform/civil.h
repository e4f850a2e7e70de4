// UTC calendar dates as day counts: the one place where a year and a month
// of the proleptic Gregorian calendar become days since 1970-01-01.
//
// Thread contract: plain functions of their arguments.
#pragma once

namespace platform::civil {

// Days from 1970-01-01 to the first day of the given month (1 is January)
// of the given year; negative before 1970. A month outside 1..12 carries
// into the years as a calendar does: month 13 is January of the next year,
// month 0 December of the year before. Counted in 128 bits, so that any
// 64-bit year and month give their exact count.
__int128 DaysToMonthStart(__int128 year, __int128 month);

}  // namespace platform::civil
