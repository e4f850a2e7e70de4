// The name a Flussonic archive gives a segment, for the fake servers of the
// tests and benchmarks.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

namespace platform::testing {

// The date-time part of a segment name, "2024/1/2/3/4/5": year, month, day,
// hour, minute and second of the Unix time t in UTC, without leading zeros.
inline std::string SegmentDatePath(std::int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d/%d/%d/%d/%d/%d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace platform::testing
