#include "pkg/utils/mivolog/rotating_file.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fmt.h"
#include "platform/testing/tempdir.h"

namespace mivolog {
namespace {

namespace fs = std::filesystem;
using platform::timefmt::Time;
using ::testing::UnorderedElementsAreArray;
using platform::testing::ReadFileText;

constexpr std::int64_t kLimit = 1048576;  // max_size_mb 1

// A local time of day, whatever the process's zone.
Time LocalTime(int year, int month, int day, int hour, int minute, int second, int milli) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return platform::timefmt::Clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(milli);
}

std::function<Time()> FixedClock(Time t) {
  return [t] { return t; };
}

// A file of `size` bytes (sparse, so large sizes cost nothing) with the
// given permission bits.
void MakeFile(const fs::path& p, std::int64_t size, mode_t mode = 0644) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ASSERT_EQ(::fchmod(fd, mode), 0);
  ::close(fd);
}

mode_t Umask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

mode_t Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class RotatingFileTest : public ::testing::Test {
 protected:
  // Names of the entries in d, relative to it.
  std::vector<std::string> List(const fs::path& d) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(d)) names.push_back(e.path().filename().string());
    return names;
  }

  platform::testing::TempDir tmp_{"rotating_file_test."};
  const fs::path& dir_ = tmp_.path();
};

TEST_F(RotatingFileTest, SizeLimit) {
  struct Case {
    std::int64_t max_size_mb;
    std::size_t len;
    std::string want_err;  // empty: the line is written
  };
  const Case cases[] = {
      {1, kLimit + 1, "write length 1048577 exceeds maximum file size 1048576"},
      {1, kLimit, ""},
      {0, 100 * kLimit + 1, "write length 104857601 exceeds maximum file size 104857600"},
      {0, kLimit + 1, ""},
      {-1, 5, "write length 5 exceeds maximum file size -1048576"},
      {-1, 0, "write length 0 exceeds maximum file size -1048576"},
      {std::numeric_limits<std::int64_t>::max(), 10, ""},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "max_size_mb " << c.max_size_mb << ", length " << c.len);
    fs::path name = dir_ / ("case" + std::to_string(i++) + ".log");
    RotatingFile f(name.string(), c.max_size_mb, 0);
    std::string line(c.len, 'x');
    platform::Error err = f.Write(line);
    if (c.want_err.empty()) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(fs::file_size(name), c.len);
    } else {
      EXPECT_EQ(err.Text(), c.want_err);
      EXPECT_FALSE(fs::exists(name)) << "a refused line must not open the file";
      // Refused every time, not only at the first write.
      EXPECT_EQ(f.Write(line).Text(), c.want_err);
    }
  }
}

// Where the writer rotates: at the first write when the existing file plus
// the line reaches the limit, at a later write only when it exceeds it.
TEST_F(RotatingFileTest, RotationPoint) {
  const Time at = LocalTime(2026, 12, 14, 15, 13, 4, 123);
  const std::string backup_name = "x-" + platform::timefmt::BackupStamp(at) + ".log";
  struct Case {
    const char* what;
    std::int64_t existing;  // size of the file before the first write, -1: no file
    std::vector<std::int64_t> lines;
    std::int64_t want_backup;  // size of the one backup, -1: no rotation
    std::int64_t want_current;
  };
  const Case cases[] = {
      {"first write stays below", kLimit - 10, {9}, -1, kLimit - 1},
      {"first write reaches the limit", kLimit - 10, {10}, kLimit - 10, 10},
      {"existing file already over the limit", kLimit + 5, {1}, kLimit + 5, 1},
      {"later write fills up to the limit", kLimit - 100, {10, 90}, -1, kLimit},
      {"later write exceeds the limit", kLimit - 100, {10, 91}, kLimit - 90, 91},
      {"new file filled, then one more byte", -1, {kLimit, 1}, kLimit, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path d = dir_ / std::to_string(&c - cases);
    fs::create_directory(d);
    if (c.existing >= 0) MakeFile(d / "x.log", c.existing);
    {
      RotatingFile f((d / "x.log").string(), 1, 0, FixedClock(at));
      for (std::int64_t len : c.lines) {
        platform::Error err = f.Write(std::string(static_cast<std::size_t>(len), 'a'));
        ASSERT_FALSE(err) << err.Text();
      }
    }
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(d / "x.log")), c.want_current);
    if (c.want_backup < 0) {
      EXPECT_THAT(List(d), UnorderedElementsAreArray({"x.log"}));
    } else {
      EXPECT_THAT(List(d), UnorderedElementsAreArray({std::string("x.log"), backup_name}));
      EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(d / backup_name)), c.want_backup);
    }
  }
}

TEST_F(RotatingFileTest, BackupNames) {
  struct Case {
    const char* file;
    const char* backup;
  };
  const Case cases[] = {
      {"transfer.log", "transfer-2026-12-14T15-13-04.123.log"},
      {"logs/a.b.log", "logs/a.b-2026-12-14T15-13-04.123.log"},
      {"v1.d/noext", "v1.d/noext-2026-12-14T15-13-04.123"},
  };
  const Time at = LocalTime(2026, 12, 14, 15, 13, 4, 123);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    fs::path file = dir_ / c.file;
    fs::create_directories(file.parent_path());
    MakeFile(file, kLimit - 1);
    {
      RotatingFile f(file.string(), 1, 0, FixedClock(at));
      platform::Error err = f.Write("new line\n");
      ASSERT_FALSE(err) << err.Text();
    }
    EXPECT_EQ(ReadFileText(file), "new line\n");
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(dir_ / c.backup)), kLimit - 1);
  }
  // A bare file name rotates within the working directory.
  {
    struct Cwd {
      fs::path saved = fs::current_path();
      ~Cwd() { fs::current_path(saved); }
    } restore;
    fs::current_path(dir_);
    RotatingFile f("bare.log", 1, 0, FixedClock(at));
    ASSERT_FALSE(f.Write(std::string(kLimit, 'a')));
    ASSERT_FALSE(f.Write("b\n"));
  }
  EXPECT_EQ(fs::file_size(dir_ / "bare-2026-12-14T15-13-04.123.log"), static_cast<std::uintmax_t>(kLimit));
  EXPECT_EQ(ReadFileText(dir_ / "bare.log"), "b\n");
}

TEST_F(RotatingFileTest, NewFileKeepsPermissionsAndOwner) {
  const bool root = ::geteuid() == 0;
  // Group write is outside the usual umask, so only a deliberate chmod keeps it.
  for (mode_t mode : {mode_t{0664}, mode_t{0600}, mode_t{0640}}) {
    SCOPED_TRACE(testing::Message() << std::oct << mode);
    fs::path d = dir_ / std::to_string(mode);
    fs::create_directory(d);
    fs::path file = d / "x.log";
    MakeFile(file, kLimit - 1, mode);
    if (root) {
      ASSERT_EQ(::chown(file.c_str(), 4242, 4243), 0);
    }
    {
      int tick = 0;
      const Time base = LocalTime(2026, 12, 14, 15, 13, 4, 0);
      RotatingFile f(file.string(), 1, 0, [&] { return base + std::chrono::milliseconds(++tick); });
      ASSERT_FALSE(f.Write("one\n"));                      // rotates at the open
      ASSERT_FALSE(f.Write(std::string(kLimit - 4, 'a')));  // fills it exactly
      ASSERT_FALSE(f.Write("two\n"));                      // rotates again
    }
    EXPECT_EQ(ReadFileText(file), "two\n");
    EXPECT_EQ(Mode(file), mode);
    if (root) {
      struct stat st {};
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 4242u);
      EXPECT_EQ(st.st_gid, 4243u);
    }
  }
}

TEST_F(RotatingFileTest, MissingFileIsCreatedWithItsDirectories) {
  const mode_t mask = Umask();
  fs::path file = dir_ / "a" / "b" / "x.log";
  {
    RotatingFile f(file.string(), 1, 0);
    ASSERT_FALSE(f.Write("first\n"));
    ASSERT_FALSE(f.Write("second\n"));
  }
  EXPECT_EQ(ReadFileText(file), "first\nsecond\n");
  EXPECT_EQ(Mode(file), 0600 & ~mask);
  EXPECT_EQ(Mode(dir_ / "a"), 0755 & ~mask);
  EXPECT_EQ(Mode(dir_ / "a" / "b"), 0755 & ~mask);
  EXPECT_THAT(List(dir_ / "a" / "b"), UnorderedElementsAreArray({"x.log"}));
}

TEST_F(RotatingFileTest, ExistingFileIsAppendedTo) {
  fs::path file = dir_ / "x.log";
  {
    std::ofstream out(file);
    out << "old\n";
  }
  {
    RotatingFile f(file.string(), 1, 0);
    ASSERT_FALSE(f.Write("new\n"));
  }
  EXPECT_EQ(ReadFileText(file), "old\nnew\n");
}

// Four rotations at times out of order (the clock was set back in between):
// the clean-up keeps the backups with the newest times in their names and
// leaves everything that is not one of this file's backups alone.
TEST_F(RotatingFileTest, CleanupKeepsNewestBackups) {
  const std::vector<Time> rotations = {
      LocalTime(2026, 12, 13, 10, 0, 0, 0),  // third newest
      LocalTime(2026, 12, 11, 10, 0, 0, 0),  // oldest of the four
      LocalTime(2026, 12, 14, 10, 0, 0, 0),  // newest
      LocalTime(2026, 12, 12, 10, 0, 0, 0),  // second oldest
  };
  auto backup = [](Time t) { return "transfer-" + platform::timefmt::BackupStamp(t) + ".log"; };
  const std::string old_backup = "transfer-2020-01-01T00-00-00.000.log";
  const std::vector<std::string> unrelated = {
      "other-2026-12-15T00-00-00.000.log",      // another file's backup
      "transfer-2026-12-15T00-00-00.000.txt",   // another extension
      "transfer-2026-12-15T00-00-00.00.log",    // not a time
      "transfer-2026-13-15T00-00-00.000.log",   // no such month
      "transfer-2026-12-15T00-00-00.000.log.gz",
      "transfer.log.1",
  };
  // Named like the newest backup of all, but a directory.
  const std::string dir_backup = "transfer-2030-01-01T00-00-00.000.log";

  struct Case {
    std::int64_t max_backups;
    std::vector<std::string> want_backups;
  };
  const Case cases[] = {
      {2, {backup(rotations[2]), backup(rotations[0])}},
      {0, {backup(rotations[0]), backup(rotations[1]), backup(rotations[2]), backup(rotations[3]), old_backup}},
      {-1, {backup(rotations[0]), backup(rotations[1]), backup(rotations[2]), backup(rotations[3]), old_backup}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "max_backups " << c.max_backups);
    fs::path d = dir_ / ("keep" + std::to_string(c.max_backups));
    fs::create_directories(d / dir_backup);
    MakeFile(d / old_backup, 10);
    for (const std::string& name : unrelated) MakeFile(d / name, 10);

    std::size_t next = 0;
    RotatingFile f((d / "transfer.log").string(), 1, c.max_backups, [&] { return rotations.at(next++); });
    const std::string half(kLimit / 2 + 1, 'a');
    for (int i = 0; i < 5; ++i) {  // every write after the first rotates
      platform::Error err = f.Write(half);
      ASSERT_FALSE(err) << err.Text();
    }
    f.WaitCleanupForTest();

    std::vector<std::string> want = c.want_backups;
    want.push_back("transfer.log");
    want.push_back(dir_backup);
    want.insert(want.end(), unrelated.begin(), unrelated.end());
    EXPECT_THAT(List(d), UnorderedElementsAreArray(want));
  }
}

// Backups left by an earlier run are pruned as soon as the file is opened,
// without waiting for a rotation.
TEST_F(RotatingFileTest, CleanupRunsAfterOpen) {
  const std::vector<std::string> backups = {
      "x-2026-12-12T10-00-00.000.log",
      "x-2026-12-14T10-00-00.000.log",
      "x-2026-12-13T10-00-00.000.log",
  };
  for (const std::string& name : backups) MakeFile(dir_ / name, 10);
  MakeFile(dir_ / "x.log", 10);
  RotatingFile f((dir_ / "x.log").string(), 1, 1);
  ASSERT_FALSE(f.Write("line\n"));
  f.WaitCleanupForTest();
  EXPECT_THAT(List(dir_), UnorderedElementsAreArray({"x.log", "x-2026-12-14T10-00-00.000.log"}));
}

TEST_F(RotatingFileTest, FailureMessages) {
  const Time at = LocalTime(2026, 12, 14, 15, 13, 4, 123);
  const std::string d = dir_.string();
  struct Case {
    const char* what;
    std::function<void()> setup;
    std::string file;
    std::string want;
  };
  const Case cases[] = {
      {"directory part is a dangling link",
       [&] { fs::create_symlink(dir_ / "missing" / "target", dir_ / "link"); },
       d + "/link/x.log",
       "can't make directories for new logfile: mkdir " + d + "/link: file exists"},
      {"directory part is a file", [&] { MakeFile(dir_ / "plain", 0); }, d + "/plain/x.log",
       "error getting log file info: stat " + d + "/plain/x.log: not a directory"},
      {"log file is a directory", [&] { fs::create_directory(dir_ / "dir.log"); }, d + "/dir.log",
       "can't open new logfile: open " + d + "/dir.log: is a directory"},
      {"backup name is taken by a directory",
       [&] {
         MakeFile(dir_ / "full.log", kLimit);
         fs::create_directories(dir_ / "full-2026-12-14T15-13-04.123.log" / "inside");
       },
       d + "/full.log",
       "can't rename log file: rename " + d + "/full.log " + d +
           "/full-2026-12-14T15-13-04.123.log: is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.setup();
    RotatingFile f(c.file, 1, 0, FixedClock(at));
    EXPECT_EQ(f.Write("line\n").Text(), c.want);
  }
}

// A rotation that fails loses its line, but the writer does not keep using
// the closed file: once the obstacle is gone, the next write rotates.
TEST_F(RotatingFileTest, RecoversAfterFailedRotation) {
  const Time at = LocalTime(2026, 12, 14, 15, 13, 4, 123);
  fs::path file = dir_ / "x.log";
  fs::path backup = dir_ / "x-2026-12-14T15-13-04.123.log";
  MakeFile(file, kLimit - 100);
  RotatingFile f(file.string(), 1, 0, FixedClock(at));
  ASSERT_FALSE(f.Write(std::string(10, 'a')));

  fs::create_directories(backup / "inside");
  EXPECT_THAT(f.Write(std::string(100, 'b')).Text(), ::testing::StartsWith("can't rename log file: "));
  fs::remove_all(backup);

  platform::Error err = f.Write(std::string(100, 'c'));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(ReadFileText(file), std::string(100, 'c'));
  EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(backup)), kLimit - 90);
}

// Writes a line past a file-size limit of 100 bytes; exits 0 when the write
// is reported as failed.
[[noreturn]] void WritePastSizeLimit(const fs::path& file) {
  std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim {};
  lim.rlim_cur = lim.rlim_max = 100;
  if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) std::_Exit(2);
  int code = 1;
  {
    RotatingFile f(file.string(), 1, 0);
    platform::Error err = f.Write(std::string(150, 'a'));
    code = err.Text() == "write " + file.string() + ": file too large" ? 0 : 1;
  }
  // The child made its own scratch directory and skips its destructor.
  std::error_code ignored;
  fs::remove_all(file.parent_path(), ignored);
  std::_Exit(code);
}

// A write that the file takes only in part is a failure, not a success with
// a cut line. Runs in a child process, as the file-size limit is
// process-wide.
TEST_F(RotatingFileTest, ShortWriteIsReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(WritePastSizeLimit(dir_ / "x.log"), ::testing::ExitedWithCode(0), "");
}

// Several threads write to one file while it rotates and the clean-up runs:
// every line lands exactly once, whole, and no file outgrows the limit.
TEST_F(RotatingFileTest, ConcurrentWritersKeepLinesWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 1500;
  constexpr std::size_t kLineLength = 200;  // about 2.3 limits in all
  const Time base = LocalTime(2026, 12, 14, 15, 13, 4, 0);
  std::atomic<int> ticks{0};
  fs::path file = dir_ / "x.log";
  {
    // Keeps more backups than there will be, so the clean-up runs but deletes nothing.
    RotatingFile f(file.string(), 1, 100, [&] { return base + std::chrono::milliseconds(++ticks); });
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          std::string line = platform::fmt::Sprintf("t%d n%d ", t, i);
          line.resize(kLineLength - 1, static_cast<char>('a' + t));
          line += '\n';
          if (f.Write(line)) ++failures;
        }
      });
    }
    for (auto& th : threads) th.join();
    f.WaitCleanupForTest();
    EXPECT_EQ(failures.load(), 0);
  }
  EXPECT_GE(ticks.load(), 2) << "the test should rotate";

  std::set<std::string> seen;
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    ++files;
    EXPECT_LE(static_cast<std::int64_t>(fs::file_size(e.path())), kLimit) << e.path();
    std::istringstream in(ReadFileText(e.path()));
    std::string line;
    while (std::getline(in, line)) {
      ASSERT_EQ(line.size(), kLineLength - 1) << e.path();
      int t = -1, i = -1;
      ASSERT_EQ(std::sscanf(line.c_str(), "t%d n%d ", &t, &i), 2) << line;
      ASSERT_TRUE(t >= 0 && t < kThreads) << line;
      std::string want = platform::fmt::Sprintf("t%d n%d ", t, i);
      want.resize(kLineLength - 1, static_cast<char>('a' + t));
      ASSERT_EQ(line, want);
      EXPECT_TRUE(seen.insert(line).second) << "line written twice: " << line;
    }
  }
  EXPECT_EQ(files, static_cast<std::size_t>(ticks.load()) + 1);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace mivolog
