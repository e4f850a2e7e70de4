/*
 * Tests the UTC location's conversions, the package's error values, logger and clock, the disk
 * file interface, timestamp-path naming and the upward directory clean-up. The disk tests work on
 * real temporary directories. The clean-up table rebuilds the same tree before each case, so no
 * case depends on another's removals.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pkg/dvr/hls_dvr.h"
#include "pkg/dvr/hls_dvr_internal.h"
#include "pkg/dvr/hls_dvr_testing.h"
#include "pkg/hls/hls.h"
#include "pkg/utils/basicfs/basicfs.h"
#include "platform/fmt.h"
#include "platform/testing/tempdir.h"

namespace dvr {
namespace {

namespace fs = std::filesystem;
using platform::Error;

// ---- UTC location ----

TEST(UtcLocationTest, ReadsAndBuildsUtcCalendarTimes) {
  const Location& utc = dvrUtcLocation();
  // Checked by address: every call returns the same object.
  EXPECT_EQ(&utc, &dvrUtcLocation());
  EXPECT_EQ(utc.Name(), "UTC");

  // Each case gives a millisecond count, its calendar fields and its text. The loop checks
  // UnixMilli then Civil, then Format, then Date back to the same point. The -1 case shows that a
  // time just before 1970 reads as the previous day, 23:59:59.999.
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
    // Compared as vectors so that a failure prints all seven fields together.
    EXPECT_EQ(std::vector<int>({got.Year, got.Month, got.Day, got.Hour, got.Minute, got.Second, got.Nanosecond}),
              std::vector<int>({c.civil.Year, c.civil.Month, c.civil.Day, c.civil.Hour, c.civil.Minute, c.civil.Second,
                                c.civil.Nanosecond}));
    EXPECT_EQ(utc.Format(t), c.text);
    // Date applied to the fields Civil gave must return t exactly, so the two are inverse for
    // these cases.
    EXPECT_EQ(utc.Date(got.Year, got.Month, got.Day, got.Hour, got.Minute, got.Second, got.Nanosecond), t);
  }
}

// Worked carries: 2024 month 3 day 0 is the last day of February, the 29th in a leap year. Month 0
// day 31 hour 24 is December 31 of 2023 plus a day, so 2024-01-01. Month -1 is November of the
// year before.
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

// Each error value is found by identity in an error that wraps it, and an
// error that only shares its text is not it.
TEST(PackageValuesTest, ErrorsAreFoundByIdentity) {
  EXPECT_EQ(ErrNotDir().Text(), "requested path is not a dir");
  // The package's ErrNotDir is a different value from basicfs's, so clean-up code must return the
  // package's own.
  EXPECT_FALSE(platform::Is(ErrNotDir(), basicfs::ErrNotDir()));
  for (const Error* value : {&ErrNotDir(), &ErrReplicatorNotStarted(), &ErrInvalidRequest()}) {
    SCOPED_TRACE(value->Text());
    // Wrapping with %w keeps the identity, so platform::Is still finds the value inside.
    EXPECT_TRUE(platform::Is(platform::fmt::Errorf("scan dir /x failed: %w", *value), *value));
    // A fresh error with the same text does not match.
    EXPECT_FALSE(platform::Is(Error::New(value->Text()), *value));
  }
  EXPECT_FALSE(platform::Is(ErrReplicatorNotStarted(), ErrInvalidRequest()));
}

// The package logs through the global logger, and its clock tells the
// system's time.
TEST(PackageValuesTest, LoggerIsTheGlobalOneAndTheClockTheSystemTime) {
  EXPECT_EQ(Log(), mivolog::GlobalLogger());
  // The clock's reading must fall between two system_clock reads taken around it.
  const auto before = std::chrono::system_clock::now();
  const mock::Time now = Clock()->Now();
  EXPECT_LE(before, now);
  EXPECT_LE(now, std::chrono::system_clock::now());
}

// ---- the disk ----

// The disk's file interface reaches the disk with the store's permission
// bits, and its errors name the operation and the path.
TEST(DiskFileEnvTest, ReachesTheDisk) {
  ASSERT_EQ(dvrFileLayer()->Type(), filesystemlayer::FslType::Disk);
  platform::testing::TempDir dir("dvr_env_test_");
  const std::string root = dir.path().string();
  FileEnv& env = *DiskFileEnv();
  // The umask is cleared so that the created modes are exactly kDirMode and the file mode. It is
  // restored before the first ASSERT, so a failure does not leave it changed.
  const mode_t mask = ::umask(0);
  EXPECT_FALSE(env.MkdirAll(root + "/a/b", kDirMode));
  auto [file, err] = env.OpenAppend(root + "/a/b/7.ts", true);
  ::umask(mask);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(fs::status(root + "/a/b").permissions(), static_cast<fs::perms>(0755));
  EXPECT_EQ(fs::status(root + "/a/b/7.ts").permissions(), static_cast<fs::perms>(0644));

  EXPECT_FALSE(file->Lock());
  EXPECT_FALSE(file->Append("12345"));
  EXPECT_FALSE(file->Append("678"));
  file->Unlock();
  // Two appends of 5 and 3 bytes give 8.
  EXPECT_EQ(file->Size().value, 8);
  std::string got(3, '\0');
  // A 3-byte buffer read at offset 4 gets "567".
  EXPECT_FALSE(file->ReadAt(4, got));
  EXPECT_EQ(got, "567");
  // At offset 6 only 2 of the 3 bytes exist, and the short read is reported as an input/output
  // error naming the path.
  EXPECT_EQ(file->ReadAt(6, got).Text(), "read " + root + "/a/b/7.ts: input/output error");
  // Truncating to 5 leaves "12345", which is checked on disk after Close.
  EXPECT_FALSE(file->Truncate(5));
  EXPECT_FALSE(file->Sync());
  EXPECT_FALSE(env.SyncDir(root + "/a/b"));
  EXPECT_FALSE(file->Close());
  EXPECT_EQ(platform::testing::ReadFileText(root + "/a/b/7.ts"), "12345");

  // Errors carry the operation and the path, as in "open <path>: is a directory".
  EXPECT_EQ(env.OpenAppend(root + "/a", false).err.Text(), "open " + root + "/a: is a directory");
  EXPECT_EQ(env.Unlink(root + "/a/b").Text(), "remove " + root + "/a/b: is a directory");
  EXPECT_FALSE(env.Unlink(root + "/a/b/7.ts"));
  // A second unlink of the same file fails, and Errno exposes ENOENT.
  EXPECT_EQ(env.Unlink(root + "/a/b/7.ts").Errno(), ENOENT);
  EXPECT_FALSE(env.RemoveDir(root + "/a/b"));
  EXPECT_FALSE(fs::exists(root + "/a/b"));

  // Staged in memory, as the import stages segments.
  hls::SetUseMemoryAsDiskFlag(true);
  const std::string staged = "dvr_env_test/seg";
  const std::uint8_t bytes[] = {1, 2, 3};
  ASSERT_FALSE(hls::hlsFileLayer()->WriteFile(staged, bytes, 0644));
  auto [view, readErr] = env.ReadStaged(staged);
  ASSERT_FALSE(readErr) << readErr.Text();
  EXPECT_EQ(*view, filesystemlayer::Bytes({1, 2, 3}));
  EXPECT_FALSE(hls::hlsFileLayer()->Remove(staged));
}

// ---- path texts ----

TEST(PathTest, TimestampListSitsBesideItsHourFile) {
  using internal::TimestampPath;
  // Only the name's ".ts" is replaced. streamPath is joined unchanged, as the next case shows.
  EXPECT_EQ(TimestampPath("/data/out/cam", "2024/3/5/7.ts"), "/data/out/cam/2024/3/5/7.txt");
  // A ".ts" in the archive's own path is not part of the hour file's name.
  EXPECT_EQ(TimestampPath("/data/dvr.ts/cam.ts", "2024/3/5/7.ts"), "/data/dvr.ts/cam.ts/2024/3/5/7.txt");
}

// ---- directory clean-up ----

class RemoveDirTest : public ::testing::Test {
 protected:
  // Maps a path relative to the scratch directory to an absolute one.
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
  // Every case starts from out/cam/2024/3/5 and other/x. The "whole chain" case removes 5, 3, 2024
  // and cam, then stops at out because it is the base.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(P("out"));
    fs::remove_all(P("other"));
    Mkdir("out/cam/2024/3/5");
    Mkdir("other/x");
    // These two cases add a sibling hour directory holding a file, so the walk stops at
    // out/cam/2024/3.
    if (c.name == "stops at a non-empty parent" || c.name == "non-empty dir") {
      Mkdir("out/cam/2024/3/4");
      Touch("out/cam/2024/3/4/7.ts");
    }
    // The trailing-separator and dot-element cases pass only because the base is cleaned before
    // the comparison.
    const std::string base = c.base == "./out" ? dir_.path().string() + "/./out" : P(c.base);
    // Every case must return no error, including those that remove nothing.
    EXPECT_FALSE(internal::removeDirIfNeeded(*DiskFileEnv(), base, P(c.dir)));
    for (const auto& k : c.kept) EXPECT_TRUE(fs::is_directory(P(k))) << k;
    for (const auto& g : c.gone) EXPECT_FALSE(fs::exists(P(g))) << g;
  }
}

TEST_F(RemoveDirTest, ReportsWhatIsNotAnEmptiableDirectory) {
  Mkdir("out");
  Touch("out/file");
  // A regular file is refused with the package's ErrNotDir and left in place.
  EXPECT_EQ(internal::removeDirIfNeeded(*DiskFileEnv(), P("out"), P("out/file")), ErrNotDir());
  EXPECT_TRUE(fs::exists(P("out/file")));

  // A missing directory yields the stat error itself, unwrapped, so its errno is still ENOENT.
  Error missing = internal::removeDirIfNeeded(*DiskFileEnv(), P("out"), P("out/gone"));
  EXPECT_EQ(missing.Text(), "stat " + P("out/gone") + ": no such file or directory");
  EXPECT_EQ(missing.Errno(), ENOENT);
}

}  // namespace
}  // namespace dvr
