/*
 * Defines the package-wide logger, clock and error values, and the UTC Location's conversions
 * between Unix milliseconds, calendar fields and text. Each value is built on first use in a
 * function-local static and handed out by reference or copy.
 */
#include <chrono>

#include "pkg/dvr/dvr_location.h"
#include "pkg/dvr/dvr_values.h"
#include "platform/civil.h"
#include "platform/timefmt.h"

namespace dvr {

using platform::Error;

// The package values are never destroyed: threads may still use them while
// the process exits.

mivolog::LoggerPtr Log() { return mivolog::GlobalLogger(); }

std::shared_ptr<mock::Clock> Clock() {
  // Callers get a shared_ptr copy of the one standard clock.
  static const auto* clock = new std::shared_ptr<mock::Clock>(mock::StdClock());
  return *clock;
}

const Error& ErrNotDir() {
  // Each call returns the same object, which lets platform::Is match wrapped errors by identity
  // rather than by text.
  static const auto* err = new Error(Error::New("requested path is not a dir"));
  return *err;
}

const Error& ErrReplicatorNotStarted() {
  static const auto* err = new Error(Error::New("replicator not started yet"));
  return *err;
}

const Error& ErrInvalidRequest() {
  static const auto* err = new Error(Error::New("invalid request"));
  return *err;
}

// ---- UTC location ----

namespace chr = std::chrono;

const Location& dvrUtcLocation() {
  static const Location* utc = new Location("UTC");
  return *utc;
}

// Adds the milliseconds to the epoch with no range check.
mock::Time Location::UnixMilli(std::int64_t ms) const { return mock::Time{} + chr::milliseconds(ms); }

CivilTime Location::Civil(mock::Time t) const {
  // Floors rather than truncates, so -1 ms lands on day -1, 1969-12-31, with a time of day of
  // 23:59:59.999.
  const auto day = chr::floor<chr::days>(t);
  const chr::year_month_day ymd{day};
  const chr::hh_mm_ss<mock::Time::duration> tod{t - day};
  CivilTime c;
  c.Year = static_cast<int>(ymd.year());
  c.Month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  c.Day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  c.Hour = static_cast<int>(tod.hours().count());
  c.Minute = static_cast<int>(tod.minutes().count());
  c.Second = static_cast<int>(tod.seconds().count());
  c.Nanosecond = static_cast<int>(chr::duration_cast<chr::nanoseconds>(tod.subseconds()).count());
  return c;
}

mock::Time Location::Date(int year, int month, int day, int hour, int minute, int second, int nanosecond) const {
  // Months first, so that the day count starts from a real first of a month.
  const chr::days first(static_cast<std::int64_t>(platform::civil::DaysToMonthStart(year, month)));
  // Adding day - 1 and the smaller fields as durations makes overflowing values carry. For
  // example, day 0 of March 2024 is March 1 minus one day, which is February 29.
  return mock::Time{first} + chr::days(static_cast<std::int64_t>(day) - 1) + chr::hours(hour) +
         chr::minutes(minute) + chr::seconds(second) + chr::nanoseconds(nanosecond);
}

std::string Location::Format(mock::Time t) const { return platform::timefmt::UtcLong(t); }

}  // namespace dvr
