#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pkg/dvr/hls_dvr.h"
#include "pkg/dvr/hls_dvr_internal.h"
#include "pkg/dvr/hls_dvr_testing.h"
#include "pkg/utils/basicfs/basicfs.h"
#include "platform/testing/tempdir.h"

namespace dvr {
namespace {

namespace fs = std::filesystem;
using platform::Error;

// ---- UTC location ----

TEST(UtcLocationTest, ReadsAndBuildsUtcCalendarTimes) {
  const Location& utc = dvrUtcLocation();
  EXPECT_EQ(&utc, &dvrUtcLocation());
  EXPECT_EQ(utc.Name(), "UTC");

  const struct {
    std::int64_t ms;
    CivilTime civil;
    std::string text;
  } cases[] = {
      {0, {1970, 1, 1, 0, 0, 0, 0}, "1970-01-01 00:00:00 +0000 UTC"},
      {1709625599999, {2024, 3, 5, 7, 59, 59, 999000000}, "2024-03-05 07:59:59.999 +0000 UTC"},
      {1709539200000, {2024, 3, 4, 8, 0, 0, 0}, "2024-03-04 08:00:00 +0000 UTC"},
      {1709164800500, {2024, 2, 29, 0, 0, 0, 500000000}, "2024-02-29 00:00:00.5 +0000 UTC"},
      {-1, {1969, 12, 31, 23, 59, 59, 999000000}, "1969-12-31 23:59:59.999 +0000 UTC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    const mock::Time t = utc.UnixMilli(c.ms);
    const CivilTime got = utc.Civil(t);
    EXPECT_EQ(std::vector<int>({got.Year, got.Month, got.Day, got.Hour, got.Minute, got.Second, got.Nanosecond}),
              std::vector<int>({c.civil.Year, c.civil.Month, c.civil.Day, c.civil.Hour, c.civil.Minute, c.civil.Second,
                                c.civil.Nanosecond}));
    EXPECT_EQ(utc.Format(t), c.text);
    EXPECT_EQ(utc.Date(got.Year, got.Month, got.Day, got.Hour, got.Minute, got.Second, got.Nanosecond), t);
  }
}

TEST(UtcLocationTest, DateCarriesOverAsACalendarDoes) {
  const Location& utc = dvrUtcLocation();
  const struct {
    int y, mo, d, h, mi, s;
    std::string text;
  } cases[] = {
      {2023, 13, 1, 0, 0, 0, "2024-01-01 00:00:00 +0000 UTC"}, {2024, 3, 0, 0, 0, 0, "2024-02-29 00:00:00 +0000 UTC"},
      {2024, 1, 2, 3, 4, 60, "2024-01-02 03:05:00 +0000 UTC"}, {2024, 0, 31, 24, 0, 0, "2024-01-01 00:00:00 +0000 UTC"},
      {2024, -1, 1, 0, 0, 0, "2023-11-01 00:00:00 +0000 UTC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utc.Format(utc.Date(c.y, c.mo, c.d, c.h, c.mi, c.s)), c.text)
        << c.y << "/" << c.mo << "/" << c.d << " " << c.h << ":" << c.mi << ":" << c.s;
  }
}

TEST(PackageValuesTest, ErrorsAreFixedValuesOfTheirOwn) {
  EXPECT_EQ(ErrNotDir().Text(), "requested path is not a dir");
  EXPECT_NE(ErrNotDir(), basicfs::ErrNotDir());
  EXPECT_EQ(ErrNotDir(), ErrNotDir());
  EXPECT_EQ(ErrReplicatorNotStarted().Text(), "replicator not started yet");
  EXPECT_EQ(ErrInvalidRequest().Text(), "invalid request");
  EXPECT_EQ(Log(), mivolog::GlobalLogger());
  EXPECT_EQ(Clock(), Clock());
}

// ---- path texts ----

TEST(PathTest, TimestampListSitsBesideItsHourFile) {
  using internal::TimestampPath;
  EXPECT_EQ(TimestampPath("/data/out/cam", "2024/3/5/7.ts"), "/data/out/cam/2024/3/5/7.txt");
  // A ".ts" in the archive's own path is not part of the hour file's name.
  EXPECT_EQ(TimestampPath("/data/dvr.ts/cam.ts", "2024/3/5/7.ts"), "/data/dvr.ts/cam.ts/2024/3/5/7.txt");
}

// ---- directory clean-up ----

class RemoveDirTest : public ::testing::Test {
 protected:
  std::string P(const std::string& rel) const { return dir_.path().string() + "/" + rel; }
  void Mkdir(const std::string& rel) { fs::create_directories(P(rel)); }
  void Touch(const std::string& rel) { std::ofstream(P(rel)) << "x"; }

  platform::testing::TempDir dir_{"dvr_rmdir_test_"};
};

TEST_F(RemoveDirTest, RemovesEmptiedDirectoriesUpToBase) {
  const struct {
    std::string name;
    std::string base;  // relative; "" for the scratch directory itself
    std::string dir;
    std::vector<std::string> kept;
    std::vector<std::string> gone;
  } cases[] = {
      {"whole chain", "out", "out/cam/2024/3/5", {"out"}, {"out/cam"}},
      {"stops at a non-empty parent",
       "out",
       "out/cam/2024/3/5",
       {"out/cam/2024/3", "out/cam/2024/3/4"},
       {"out/cam/2024/3/5"}},
      {"base itself", "out", "out", {"out"}, {}},
      {"non-empty dir", "out", "out/cam/2024/3/4", {"out/cam/2024/3/4"}, {}},
      {"base with a trailing separator", "out/", "out/cam/2024/3/5", {"out"}, {"out/cam"}},
      {"base with a dot element", "./out", "out/cam/2024/3/5", {"out"}, {"out/cam"}},
      {"outside base", "out/cam/2024", "other/x", {"other/x"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(P("out"));
    fs::remove_all(P("other"));
    Mkdir("out/cam/2024/3/5");
    Mkdir("other/x");
    if (c.name == "stops at a non-empty parent" || c.name == "non-empty dir") {
      Mkdir("out/cam/2024/3/4");
      Touch("out/cam/2024/3/4/7.ts");
    }
    const std::string base = c.base == "./out" ? dir_.path().string() + "/./out" : P(c.base);
    EXPECT_FALSE(internal::removeDirIfNeeded(*DiskFileEnv(), base, P(c.dir)));
    for (const auto& k : c.kept) EXPECT_TRUE(fs::is_directory(P(k))) << k;
    for (const auto& g : c.gone) EXPECT_FALSE(fs::exists(P(g))) << g;
  }
}

TEST_F(RemoveDirTest, ReportsWhatIsNotAnEmptiableDirectory) {
  Mkdir("out");
  Touch("out/file");
  EXPECT_EQ(internal::removeDirIfNeeded(*DiskFileEnv(), P("out"), P("out/file")), ErrNotDir());
  EXPECT_TRUE(fs::exists(P("out/file")));

  Error missing = internal::removeDirIfNeeded(*DiskFileEnv(), P("out"), P("out/gone"));
  EXPECT_EQ(missing.Text(), "stat " + P("out/gone") + ": no such file or directory");
  EXPECT_EQ(missing.Errno(), ENOENT);
}

}  // namespace
}  // namespace dvr
