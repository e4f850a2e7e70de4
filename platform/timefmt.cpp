#include "platform/timefmt.h"

#include <cstdio>
#include <ctime>

namespace platform::timefmt {
namespace {

// Whole seconds since the epoch and the fraction below them, both rounded
// towards the past (so a time just before 1970 keeps a positive fraction).
struct Split {
  std::time_t sec;
  std::int64_t nanos;  // 0..999999999
};

Split SplitTime(Time t) {
  auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  auto sec = std::chrono::floor<std::chrono::seconds>(since);
  return Split{static_cast<std::time_t>(sec.count()), (since - sec).count()};
}

std::tm Local(std::time_t sec) {
  std::tm tm{};
  localtime_r(&sec, &tm);
  return tm;
}

bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Reads exactly `width` decimal digits at text[pos].
bool Digits(const std::string& text, std::size_t pos, std::size_t width, int& out) {
  out = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

}  // namespace

std::string LocalMicro(Time t) {
  Split s = SplitTime(t);
  std::tm tm = Local(s.sec);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d.%06lld", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(s.nanos / 1000));
  return buf;
}

std::string Rfc3339(Time t) {
  Split s = SplitTime(t);
  std::tm tm = Local(s.sec);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<std::size_t>(n));
  long offset_min = tm.tm_gmtoff / 60;
  if (offset_min == 0) {
    out += 'Z';
  } else {
    char sign = offset_min < 0 ? '-' : '+';
    if (offset_min < 0) offset_min = -offset_min;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, offset_min / 60, offset_min % 60);
    out += buf;
  }
  return out;
}

std::string BackupStamp(Time t) {
  Split s = SplitTime(t);
  std::tm tm = Local(s.sec);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d-%02d-%02d.%03lld", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(s.nanos / 1000000));
  return buf;
}

std::optional<Time> ParseBackupStamp(const std::string& text) {
  // 2026-12-14T15-13-04.123
  if (text.size() != 23) return std::nullopt;
  static constexpr struct {
    std::size_t pos;
    char c;
  } kSeparators[] = {{4, '-'}, {7, '-'}, {10, 'T'}, {13, '-'}, {16, '-'}, {19, '.'}};
  for (const auto& sep : kSeparators) {
    if (text[sep.pos] != sep.c) return std::nullopt;
  }
  int year, month, day, hour, minute, second, milli;
  if (!Digits(text, 0, 4, year) || !Digits(text, 5, 2, month) || !Digits(text, 8, 2, day) ||
      !Digits(text, 11, 2, hour) || !Digits(text, 14, 2, minute) || !Digits(text, 17, 2, second) ||
      !Digits(text, 20, 3, milli)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  std::time_t sec = std::mktime(&tm);
  if (sec == static_cast<std::time_t>(-1)) {
    // -1 is also the valid answer for one second before 1970 UTC; tell the
    // two apart by reading that second back.
    std::tm back = Local(sec);
    if (back.tm_year != year - 1900 || back.tm_mon != month - 1 || back.tm_mday != day || back.tm_hour != hour ||
        back.tm_min != minute || back.tm_sec != second) {
      return std::nullopt;
    }
  }
  return Time(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(sec) +
                                                          std::chrono::milliseconds(milli)));
}

std::string UtcLong(Time t) {
  Split s = SplitTime(t);
  std::tm tm{};
  gmtime_r(&s.sec, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<std::size_t>(n));
  if (s.nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(s.nanos));
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  out += " +0000 UTC";
  return out;
}

}  // namespace platform::timefmt
