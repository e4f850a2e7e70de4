// `Location`: the time zone in which the archive store reads every point in
// time, and the range of start times that a point in time can hold.
//
// Thread contract: `dvrUtcLocation()` is made on first use and never
// changes; its operations and the range functions may be used from any
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "pkg/utils/mock/mock.h"

namespace dvr {

// The calendar reading of a point in time.
struct CivilTime {
  int Year = 0;
  int Month = 0;  // 1-12
  int Day = 0;    // 1-31
  int Hour = 0;   // 0-23
  int Minute = 0;
  int Second = 0;
  int Nanosecond = 0;
};

// The time zone in which the store reads every point in time: hour-file
// names, hour boundaries and the times of its messages. The only one is
// `dvrUtcLocation()`, UTC, whatever the machine's local zone.
class Location {
 public:
  Location(const Location&) = delete;
  Location& operator=(const Location&) = delete;

  // "UTC".
  const std::string& Name() const { return name_; }
  // The point in time ms Unix milliseconds after 1970-01-01 00:00:00 UTC
  // (before it when negative); ms must hold StartTimeInRange.
  mock::Time UnixMilli(std::int64_t ms) const;
  // The calendar fields of t in this zone.
  CivilTime Civil(mock::Time t) const;
  // The point in time whose calendar fields in this zone are the given
  // ones. Values outside their usual range carry over as a calendar does:
  // month 13 is January of the next year, day 0 the last day of the month
  // before, second 60 the next minute.
  mock::Time Date(int year, int month, int day, int hour, int minute, int second, int nanosecond = 0) const;
  // t as "2024-03-04 06:00:00 +0000 UTC": a fraction of a second follows
  // the seconds only when it is not zero, without trailing zeros.
  std::string Format(mock::Time t) const;

 private:
  friend const Location& dvrUtcLocation();
  explicit Location(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

const Location& dvrUtcLocation();

// One day in milliseconds.
inline constexpr std::int64_t kDayMs = 24 * 3600 * 1000LL;

// A span of start times in Unix milliseconds, Earliest and Latest included.
struct TimeRange {
  std::int64_t Earliest = 0;
  std::int64_t Latest = 0;

  constexpr bool Holds(std::int64_t ms) const { return ms >= Earliest && ms <= Latest; }
  // The whole days of the range: both ends moved towards 1970 to the start
  // of a UTC day.
  constexpr TimeRange WholeDays() const { return {Earliest / kDayMs * kDayMs, Latest / kDayMs * kDayMs}; }
};

// The start times that a point in time holds (a nanosecond count in 64
// bits: from 1677-09-21 to 2262-04-11) with margin to spare at each end.
constexpr TimeRange ArchiveTimeRange(std::int64_t marginMs) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  return {duration_cast<milliseconds>(mock::Time::duration::min()).count() + marginMs,
          duration_cast<milliseconds>(mock::Time::duration::max()).count() - marginMs};
}

// Whether a start time in Unix milliseconds can be read as a point in time
// and so filed under its hour: ArchiveTimeRange(kDayMs), from 1677-09-22 to
// 2262-04-10, which leaves a day to spare at each end, so that reading the
// time as a calendar date and working out hour boundaries from it cannot
// overflow. `OnHlsMakeTs` refuses segments whose start time is outside. A
// caller that turns segment start times into points in time with
// `UnixMilli`, for `CleanOld` say, checks this first: outside the range
// the conversion overflows, and a clean-up at the time it gives can remove
// hours within the depth.
bool StartTimeInRange(std::int64_t ms);

}  // namespace dvr
