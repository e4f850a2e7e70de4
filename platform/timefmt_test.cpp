#include "platform/timefmt.h"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace platform::timefmt {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// 2026-12-14 12:13:04 UTC.
constexpr std::int64_t kDec14 = 1797250384;

Time At(std::int64_t unix_sec, std::int64_t nanos = 0) {
  return Time(std::chrono::duration_cast<Clock::duration>(seconds(unix_sec) + nanoseconds(nanos)));
}

// Runs each test in a fixed local zone and puts the process's zone back
// afterwards.
class TimefmtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("TZ")) saved_ = old;
  }
  void TearDown() override {
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  static void Zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(TimefmtTest, LocalForms) {
  struct Case {
    const char* tz;  // POSIX zone strings, so no zone database is needed
    Time t;
    const char* micro;
    const char* rfc3339;
    const char* backup;
  };
  const Case cases[] = {
      {"MSK-3", At(kDec14, 123456000), "2026/12/14 15:13:04.123456", "2026-12-14T15:13:04+03:00",
       "2026-12-14T15-13-04.123"},
      {"UTC0", At(kDec14, 123456000), "2026/12/14 12:13:04.123456", "2026-12-14T12:13:04Z",
       "2026-12-14T12-13-04.123"},
      {"EST5", At(kDec14, 123456000), "2026/12/14 07:13:04.123456", "2026-12-14T07:13:04-05:00",
       "2026-12-14T07-13-04.123"},
      {"IST-5:30", At(kDec14, 123456000), "2026/12/14 17:43:04.123456", "2026-12-14T17:43:04+05:30",
       "2026-12-14T17-43-04.123"},
      {"NST3:30", At(kDec14, 0), "2026/12/14 08:43:04.000000", "2026-12-14T08:43:04-03:30",
       "2026-12-14T08-43-04.000"},
      // Fractions are cut, not rounded: .999999999 stays in the same second.
      {"UTC0", At(kDec14, 999999999), "2026/12/14 12:13:04.999999", "2026-12-14T12:13:04Z",
       "2026-12-14T12-13-04.999"},
      // Every field zero-padded.
      {"UTC0", At(981173106, 7000), "2001/02/03 04:05:06.000007", "2001-02-03T04:05:06Z",
       "2001-02-03T04-05-06.000"},
      // Just before 1970 the fraction still counts up from the earlier second.
      {"UTC0", At(0, -1000), "1969/12/31 23:59:59.999999", "1969-12-31T23:59:59Z", "1969-12-31T23-59-59.999"},
  };
  for (const Case& c : cases) {
    Zone(c.tz);
    SCOPED_TRACE(c.micro);
    EXPECT_EQ(LocalMicro(c.t), c.micro);
    EXPECT_EQ(Rfc3339(c.t), c.rfc3339);
    EXPECT_EQ(BackupStamp(c.t), c.backup);
  }
}

TEST_F(TimefmtTest, UtcLongIgnoresLocalZone) {
  Zone("MSK-3");
  const std::int64_t mar4 = 1709532000;  // 2024-03-04 06:00:00 UTC
  EXPECT_EQ(UtcLong(At(mar4)), "2024-03-04 06:00:00 +0000 UTC");
  EXPECT_EQ(UtcLong(At(mar4, 500000000)), "2024-03-04 06:00:00.5 +0000 UTC");
  EXPECT_EQ(UtcLong(At(mar4, 123456789)), "2024-03-04 06:00:00.123456789 +0000 UTC");
  EXPECT_EQ(UtcLong(At(mar4, 1)), "2024-03-04 06:00:00.000000001 +0000 UTC");
  EXPECT_EQ(UtcLong(At(0, -1)), "1969-12-31 23:59:59.999999999 +0000 UTC");
}

TEST_F(TimefmtTest, ParseBackupStampReadsLocalTime) {
  Zone("MSK-3");
  EXPECT_EQ(ParseBackupStamp("2026-12-14T15-13-04.123"), At(kDec14, 123000000));
  Time t = At(kDec14, 987654321);
  EXPECT_EQ(ParseBackupStamp(BackupStamp(t)), At(kDec14, 987000000));

  Zone("UTC0");
  // mktime's error value is also this valid second.
  EXPECT_EQ(ParseBackupStamp("1969-12-31T23-59-59.000"), At(-1));
  EXPECT_EQ(ParseBackupStamp("2024-02-29T00-00-00.000"), At(1709164800));
  EXPECT_EQ(ParseBackupStamp("2000-02-29T23-59-59.999"), At(951868799, 999000000));
}

TEST_F(TimefmtTest, ParseBackupStampRefusesOtherTexts) {
  Zone("UTC0");
  const char* bad[] = {
      "",
      "2026-12-14T15-13-04",       // no milliseconds
      "2026-12-14T15-13-04.12",    // too few digits
      "2026-12-14T15-13-04.1234",  // too many
      "2026-12-14T15:13:04.123",   // colons of RFC 3339
      "2026-12-14 15-13-04.123",
      "2026-12-14t15-13-04.123",
      "2026/12/14T15-13-04.123",
      "+026-12-14T15-13-04.123",
      " 026-12-14T15-13-04.123",
      "2026-1a-14T15-13-04.123",
      "2026-00-14T15-13-04.123",
      "2026-13-14T15-13-04.123",
      "2026-12-00T15-13-04.123",
      "2026-12-32T15-13-04.123",
      "2026-04-31T15-13-04.123",
      "2023-02-29T15-13-04.123",
      "1900-02-29T15-13-04.123",
      "2026-12-14T24-00-00.000",
      "2026-12-14T15-60-04.123",
      "2026-12-14T15-13-60.123",
  };
  for (const char* text : bad) {
    EXPECT_EQ(ParseBackupStamp(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace platform::timefmt
