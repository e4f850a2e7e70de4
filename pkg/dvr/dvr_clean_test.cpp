#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pkg/dvr/hls_dvr.h"
#include "pkg/dvr/hls_dvr_testing.h"

namespace dvr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ArchiveTest;
using testing::Debug;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::Error;
using testing::IndexRows;
using ::testing::IsEmpty;
using ::testing::IsSupersetOf;
using testing::LogLine;
using testing::Ms;
using testing::Row;
using testing::Warn;

mock::Time At(std::int64_t ms) { return dvrUtcLocation().UnixMilli(ms); }

std::vector<std::int64_t> Timestamps(const std::vector<Row>& rows) {
  std::vector<std::int64_t> out;
  for (const auto& r : rows) out.push_back(std::get<0>(r));
  return out;
}

class CleanOldTest : public ArchiveTest {
 protected:
  std::string Stream() const { return P("out/cam"); }

  // Hands a segment over the way the import does: CleanOld first when the
  // hour changes.
  void Import(HlsDvr& store, std::int64_t seq, std::int64_t startMs) {
    const std::int64_t hour = startMs >= 0 ? startMs / 3600000 : (startMs - 3599999) / 3600000;
    if (hour != lastHour_) store.CleanOld(At(startMs), 0);
    lastHour_ = hour;
    Hand(store, seq, startMs, "seg" + std::to_string(seq));
  }

  // Every row reads back the bytes Import handed over for its segment.
  void ExpectReadBack(const std::string& dbFile = "") {
    testing::ExpectArchiveSound(Stream(), dbFile.empty() ? Stream() + "/db.sqlite" : dbFile,
                                [](const Row& r) { return "seg" + std::to_string(std::get<1>(r)); });
  }

  std::int64_t lastHour_ = -1000000;
};

TEST_F(CleanOldTest, RemovesTheHoursOlderThanTheDepth) {
  auto store = NewStore(24h);
  store->Start();
  const std::string s = Stream();
  const std::int64_t before1970 = -1000;
  const std::int64_t m4h5 = Ms(2024, 3, 4, 5, 10);
  const std::int64_t m4h6 = Ms(2024, 3, 4, 6);  // exactly the first threshold below
  const std::int64_t m4h6b = Ms(2024, 3, 4, 6, 30);
  const std::int64_t m4h7 = Ms(2024, 3, 4, 7);
  const std::int64_t m5h7 = Ms(2024, 3, 5, 7, 10);
  Import(*store, 0, before1970);
  Import(*store, 1, m4h5);
  Import(*store, 2, m4h6);
  Import(*store, 3, m4h6b);
  Import(*store, 4, m4h7);
  ASSERT_EQ(StoredRows(*store, s + "/db.sqlite").size(), 5u);
  log_->Take();

  // 07:10 with a depth of 24 hours: everything up to 06:00 the day before.
  Import(*store, 5, m5h7);
  EXPECT_THAT(log_->Take(), IsSupersetOf({Debug("DVR clean: removing files older than 2024-03-04 06:00:00 +0000 UTC"),
                                          Debug("DVR clean: keeping file 2024/3/4/6.ts, it holds segments that stay"),
                                          Debug("DVR clean: files to remove [2024/3/4/5.ts]")}));
  // The 06:00 row lies exactly at the threshold; its file stays for the
  // 06:30 segment, and keeps both rows. Rows before 1970 are never touched.
  EXPECT_THAT(Tree(s), ElementsAre("1969/", "1969/12/", "1969/12/31/", "1969/12/31/23.ts", "1969/12/31/23.txt", "2024/",
                                   "2024/3/", "2024/3/4/", "2024/3/4/6.ts", "2024/3/4/6.txt", "2024/3/4/7.ts",
                                   "2024/3/4/7.txt", "2024/3/5/", "2024/3/5/7.ts", "2024/3/5/7.txt", "db.sqlite"));
  EXPECT_THAT(Timestamps(StoredRows(*store, s + "/db.sqlite")), ElementsAre(before1970, m4h6, m4h6b, m4h7, m5h7));
  ExpectReadBack();

  // An hour later every row of 06:00 is old: the file and its list go, and
  // the emptied day with them.
  store->CleanOld(At(Ms(2024, 3, 5, 8, 5)), 0);
  EXPECT_THAT(log_->Take(), Contains(Debug("DVR clean: files to remove [2024/3/4/6.ts 2024/3/4/7.ts]")));
  ExpectReadBack();
  store->Stop();
  EXPECT_THAT(Tree(s),
              ElementsAre("1969/", "1969/12/", "1969/12/31/", "1969/12/31/23.ts", "1969/12/31/23.txt", "2024/",
                          "2024/3/", "2024/3/5/", "2024/3/5/7.ts", "2024/3/5/7.txt", "2024/3/5/8.ts", "db.sqlite"));
  EXPECT_THAT(Timestamps(IndexRows(s + "/db.sqlite")), ElementsAre(before1970, m5h7));
  EXPECT_EQ(Read(s + "/2024/3/5/7.ts"), "seg5");
}

// An import of four hours with a depth of one hour, one segment every ten
// minutes from each hour's start: each clean-up finds the hour two back
// with its first row exactly at the threshold and keeps it, with all its
// rows, for its later rows, and removes the hour before that.
TEST_F(CleanOldTest, HourFileStaysWhileItHoldsSegmentsAfterTheThreshold) {
  const struct {
    const char* name;
    std::int64_t start;
  } cases[] = {
      {"within a day", Ms(2024, 3, 5, 0)},
      {"across midnight", Ms(2024, 3, 4, 22)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(P("out"));
    lastHour_ = -1000000;
    auto store = NewStore(1h);
    store->Start();
    auto hourFile = [&](int h) {
      const CivilTime t = dvrUtcLocation().Civil(At(c.start + h * 3600'000LL));
      return std::to_string(t.Year) + "/" + std::to_string(t.Month) + "/" + std::to_string(t.Day) + "/" +
             std::to_string(t.Hour) + ".ts";
    };
    for (int h = 0; h < 4; ++h) {
      for (int m = 0; m < 6; ++m) {
        const int seq = h * 6 + m;
        Import(*store, seq, c.start + h * 3600'000LL + m * 600'000LL);
        if (m != 0) continue;
        // Right after the clean-up of hour h.
        ExpectReadBack();
        if (h >= 2) {
          EXPECT_TRUE(fs::exists(Stream() + "/" + hourFile(h - 2))) << hourFile(h - 2);
          EXPECT_FALSE(fs::exists(Stream() + "/" + hourFile(h - 3))) << hourFile(h - 3);
        }
      }
    }
    store->CleanOld(At(c.start + 5 * 3600'000LL), 0);
    ExpectReadBack();
    store->Stop();
    // The last clean-up, at hour 5, keeps hour 3 for its later rows, and
    // its first row with them.
    std::vector<std::int64_t> want;
    for (int m = 0; m < 6; ++m) want.push_back(c.start + 3 * 3600'000LL + m * 600'000LL);
    EXPECT_THAT(Timestamps(IndexRows(Stream() + "/db.sqlite")), ElementsAreArray(want));
    for (const auto& entry : Tree(Stream())) {
      if (entry.ends_with(".ts")) {
        EXPECT_TRUE(entry == hourFile(3) || entry == hourFile(5)) << entry;
      }
    }
  }
}

// Rows before 1970 never leave the index, so their hour file stays, and
// keeps its other rows too.
TEST_F(CleanOldTest, HourFileWithARowBefore1970Stays) {
  auto store = NewStore(1h);
  store->Start();
  Hand(*store, 0, -1000, "seg0");
  Hand(*store, 1, 1000, "seg1");  // appended to the open 1969 file
  store->Stop();
  store->CleanOld(At(Ms(2024, 3, 5, 10)), 0);
  EXPECT_THAT(Tree(Stream()), ElementsAre("1969/", "1969/12/", "1969/12/31/", "1969/12/31/23.ts",
                                          "1969/12/31/23.txt", "db.sqlite"));
  EXPECT_THAT(Timestamps(IndexRows(Stream() + "/db.sqlite")), ElementsAre(-1000, 1000));
  ExpectReadBack();
}

// Names in the index that lead out of the stream's directory are never
// removed; their rows still leave the index.
TEST_F(CleanOldTest, SkipsIndexedNamesOutsideTheStreamDirectory) {
  auto store = NewStore(1h);
  store->Start();
  const std::string s = Stream();
  Hand(*store, 0, Ms(2024, 3, 5, 7), "seg0");
  store->Stop();
  const std::vector<std::string> names = {"../../x.ts", "../other/2024/3/5/7.ts", "2024/../../y.ts", ".", ""};
  fs::create_directories(P("out/other/2024/3/5"));
  for (const char* victim : {"x.ts", "x.txt", "out/other/2024/3/5/7.ts", "out/other/2024/3/5/7.txt", "out/y.ts"}) {
    std::ofstream(P(victim)) << "keep";
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(P("out/cam/db.sqlite").c_str(), &db), SQLITE_OK);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string sql = "insert into segments values (" + std::to_string(Ms(2024, 3, 5, 7, 1 + int(i))) +
                            ", 9, 0, 4, 2000, '" + names[i] + "')";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  }
  sqlite3_close(db);
  log_->Take();

  store->CleanOld(At(Ms(2024, 3, 5, 10)), 0);
  auto lines = log_->Take();
  for (const std::string& name : names) {
    EXPECT_THAT(lines, Contains(Error("DVR clean: skip file \"" + name + "\": not below the stream directory " + s)));
  }
  for (const char* victim : {"x.ts", "x.txt", "out/other/2024/3/5/7.ts", "out/other/2024/3/5/7.txt", "out/y.ts"}) {
    EXPECT_TRUE(fs::exists(P(victim))) << victim;
  }
  EXPECT_TRUE(fs::is_directory(s));
  EXPECT_THAT(Tree(s), ElementsAre("db.sqlite"));
  EXPECT_THAT(IndexRows(s + "/db.sqlite"), IsEmpty());
}

TEST_F(CleanOldTest, EmptiedDirectoriesGoUpToTheArchiveDirectory) {
  const struct {
    std::string out;  // as configured
    bool idx;
    std::vector<std::string> left;  // below out afterwards
  } cases[] = {
      {"a/out", true, {}},
      {"b/out/", true, {}},
      {"c/./out", true, {}},
      {"d/out", false, {"cam/", "cam/db.sqlite"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    const std::string top = c.out.substr(0, 1);
    auto [store, err] = NewHlsDvr(P(c.out), c.idx ? P(top + "/idx") : "", "cam", 1h, taskpool::DefaultPool(),
                                  {[this](DvrOption* o) { o->Log = log_; }});
    ASSERT_FALSE(err) << err.Text();
    store->Start();
    Hand(*store, 0, Ms(2024, 3, 5, 7, 10), "x");
    Hand(*store, 1, Ms(2024, 3, 5, 7, 20), "y");
    store->Stop();
    store->CleanOld(At(Ms(2024, 3, 5, 10)), 0);
    EXPECT_TRUE(fs::is_directory(P(top + "/out")));
    EXPECT_THAT(Tree(P(top + "/out")), ElementsAreArray(c.left));
    // Nothing above the archive directory is touched.
    EXPECT_TRUE(fs::is_directory(P(top)));
  }
}

TEST_F(CleanOldTest, IndexedFileWhoseDirectoryWentIsReported) {
  auto store = NewStore(1h, "idx");
  store->Start();
  const std::string s = Stream();
  const std::int64_t t = Ms(2024, 3, 5, 7);
  Hand(*store, 0, t, "x");
  Hand(*store, 1, t + 30 * 60000, "y");
  store->Stop();
  fs::remove_all(s);
  log_->Take();

  store->CleanOld(At(Ms(2024, 3, 5, 10)), 0);
  EXPECT_THAT(log_->Take(),
              IsSupersetOf({Error("DVR clean: clean txt file failed " + s + "/2024/3/5/7.txt: remove " + s +
                                  "/2024/3/5/7.txt: no such file or directory"),
                            Error("DVR clean: clean empty dirs failed: stat " + s +
                                  "/2024/3/5: no such file or directory")}));
  EXPECT_THAT(IndexRows(P("idx/cam/db.sqlite")), IsEmpty());
}

// The rows leave the index before the files go: a file that cannot be
// removed stays without rows, the others still go, and no row is left
// naming a removed file.
TEST_F(CleanOldTest, FailedFileRemovalLeavesNoRowOfARemovedFile) {
  auto store = NewStore(24h);
  store->Start();
  const std::string s = Stream();
  Import(*store, 0, Ms(2024, 3, 4, 5, 10));
  Import(*store, 1, Ms(2024, 3, 4, 6, 10));
  Import(*store, 2, Ms(2024, 3, 4, 7, 10));
  store->Stop();
  fs::remove(s + "/2024/3/4/6.ts");
  fs::create_directory(s + "/2024/3/4/6.ts");  // unlink refuses a directory
  log_->Take();

  store->CleanOld(At(Ms(2024, 3, 5, 9, 30)), 0);
  EXPECT_THAT(log_->Take(), Contains(Error("DVR clean: failed to remove file " + s + "/2024/3/4/6.ts: remove " + s +
                                           "/2024/3/4/6.ts: is a directory")));
  EXPECT_THAT(Tree(s), ElementsAre("2024/", "2024/3/", "2024/3/4/", "2024/3/4/6.ts/", "db.sqlite"));
  EXPECT_THAT(IndexRows(s + "/db.sqlite"), IsEmpty());
  ExpectReadBack();
}

// Rows that cannot be deleted keep their files: nothing is removed, and the
// next clean-up does it all.
TEST_F(CleanOldTest, RowsThatCannotBeDeletedKeepTheirFiles) {
  auto store = NewStore(24h);
  store->Start();
  const std::string s = Stream();
  Import(*store, 0, Ms(2024, 3, 4, 5, 10));
  Import(*store, 1, Ms(2024, 3, 4, 6, 10));
  store->Stop();
  testing::IndexWriteLock other(*store, s + "/db.sqlite");
  log_->Take();

  store->CleanOld(At(Ms(2024, 3, 5, 8, 30)), 0);
  auto lines = log_->Take();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), Error("DVR clean: delete from db failed: database is locked"));
  for (const char* file : {"5.ts", "5.txt", "6.ts", "6.txt"}) EXPECT_TRUE(fs::exists(s + "/2024/3/4/" + file)) << file;
  EXPECT_EQ(IndexRows(s + "/db.sqlite").size(), 2u);
  ExpectReadBack();

  other.Release();
  store->CleanOld(At(Ms(2024, 3, 5, 8, 30)), 0);
  EXPECT_THAT(Tree(s), ElementsAre("db.sqlite"));
  EXPECT_THAT(IndexRows(s + "/db.sqlite"), IsEmpty());
}

TEST_F(CleanOldTest, ThresholdNotBeforeTheCurrentHourIsWorkedOutFromTheDepth) {
  const std::string now = "2024-03-05 07:00:00 +0000 UTC";
  auto current = [&](const std::string& threshold) {
    return Debug("DVR clean: current time: " + now + ", calculated delete theshold: " + threshold);
  };
  const struct {
    mock::Duration depth;
    std::int64_t extraHours;
    std::vector<LogLine> lines;
  } cases[] = {
      {24h,
       25,
       {current("2024-03-05 07:00:00 +0000 UTC"),
        Warn("DVR clean: delete threshold 2024-03-05 07:00:00 +0000 UTC greater then the current time " + now +
             ", decreasing"),
        current("2024-03-05 06:00:00 +0000 UTC"),
        Debug("DVR clean: removing files older than 2024-03-05 06:00:00 +0000 UTC")}},
      {-3h,
       0,
       {current("2024-03-05 09:00:00 +0000 UTC"),
        Warn("DVR clean: delete threshold 2024-03-05 09:00:00 +0000 UTC greater then the current time " + now +
             ", decreasing"),
        current("2024-03-05 06:00:00 +0000 UTC"),
        Debug("DVR clean: removing files older than 2024-03-05 06:00:00 +0000 UTC")}},
      // Not a whole number of hours: the threshold goes down to its hour.
      {90min,
       2,
       {current("2024-03-05 06:30:00 +0000 UTC"),
        Debug("DVR clean: removing files older than 2024-03-05 06:00:00 +0000 UTC")}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    auto store = NewStore(c.depth, "", "out" + std::to_string(n++));
    store->CleanOld(At(Ms(2024, 3, 5, 7, 30)), c.extraHours);
    EXPECT_THAT(log_->Take(), ElementsAreArray(c.lines));
  }
}

// A clean-up that cannot move the store to the next hour file logs why.
// When its opening failed, nothing is lost: the next segment opens the
// file and is stored, and the store ends without error. When the sync of
// its directory failed, that failure is kept for Err, also when the next
// segment opens the file well: a sync that failed once is not made good by
// a second one.
TEST_F(CleanOldTest, OnlyAFailedSyncOfTheNextHourFileShowsInErr) {
  const std::string s = Stream();
  const std::string dir = s + "/2024/3/5";
  const std::string next = dir + "/8.ts";
  const struct {
    const char* what;
    bool syncFails;  // the sync of the hour file's directory fails, once
    bool openFails;  // the hour file's opening fails, once, with no descriptor left
    std::string logged;
    std::string kept;  // Err's text; "" for none
  } cases[] = {
      {"its directory cannot be synced", true, false, "sync " + dir + ": input/output error",
       "sync " + dir + ": input/output error"},
      {"it cannot be opened", false, true, "open/create DVR file failed: open " + next + ": too many open files", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(P("out"));
    bool failSync = false;
    bool failOpen = false;
    auto env = std::make_shared<testing::HookedEnv>();
    env->syncDir = [&](const std::string& d, const testing::HookedEnv::DiskCall& disk) {
      if (d != dir || !failSync) return disk();
      failSync = false;
      return platform::Error::Sys("sync", d, EIO);
    };
    env->open = [&](const std::string& p, const testing::HookedEnv::DiskCall& disk) {
      if (p != next || !failOpen) return disk();
      failOpen = false;
      return platform::Error::Sys("open", p, EMFILE);
    };
    auto store = NewStore(24h, "", "out", env);
    store->Start();
    Hand(*store, 0, Ms(2024, 3, 5, 7, 10), "seg0");
    failSync = c.syncFails;
    failOpen = c.openFails;
    log_->Take();
    store->CleanOld(At(Ms(2024, 3, 5, 8)), 0);
    EXPECT_THAT(log_->Take(), Contains(Error("DVR clean: " + c.logged)));
    EXPECT_FALSE(failSync || failOpen) << "the fault was not met";

    // The next segment opens the file and is stored.
    Hand(*store, 1, Ms(2024, 3, 5, 8, 0, 5), "seg1");
    store->Stop();
    EXPECT_EQ(store->Err() ? store->Err().Text() : "", c.kept);
    EXPECT_THAT(Timestamps(IndexRows(s + "/db.sqlite")), ElementsAre(Ms(2024, 3, 5, 7, 10), Ms(2024, 3, 5, 8, 0, 5)));
    EXPECT_EQ(Read(next), "seg1");
    EXPECT_EQ(Read(dir + "/8.txt"), std::to_string(Ms(2024, 3, 5, 8, 0, 5)) + "\n");
    ExpectReadBack();
  }
}

TEST_F(CleanOldTest, DepthZeroDoesNothingAndAnUnstartedStoreStillCleans) {
  const std::string s = Stream();
  auto writer = NewStore(24h);
  writer->Start();
  Hand(*writer, 0, Ms(2024, 3, 4, 5, 10), "a");
  writer->Stop();
  log_->Take();

  auto disabled = NewStore(0h);
  disabled->CleanOld(At(Ms(2024, 3, 5, 7, 30)), 0);
  EXPECT_THAT(log_->Take(), IsEmpty());
  EXPECT_THAT(Tree(s), ElementsAre("2024/", "2024/3/", "2024/3/4/", "2024/3/4/5.ts", "2024/3/4/5.txt", "db.sqlite"));

  // Not started: no hour file of 07:30 is opened, but the old hour goes.
  auto unstarted = NewStore(24h);
  unstarted->CleanOld(At(Ms(2024, 3, 5, 7, 30)), 0);
  EXPECT_THAT(Tree(s), ElementsAre("db.sqlite"));
  EXPECT_THAT(IndexRows(s + "/db.sqlite"), IsEmpty());
}

}  // namespace
}  // namespace dvr
