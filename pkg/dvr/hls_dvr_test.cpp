#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/dvr/hls_dvr.h"
#include "pkg/dvr/hls_dvr_testing.h"
#include "pkg/hls/hls.h"

namespace dvr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ArchiveTest;
using ::testing::Contains;
using testing::Debug;
using ::testing::ElementsAre;
using testing::Error;
using ::testing::Field;
using ::testing::HasSubstr;
using testing::IndexRows;
using testing::Info;
using ::testing::IsEmpty;
using ::testing::IsSupersetOf;
using testing::LogLine;
using testing::Ms;
using ::testing::Not;
using testing::Payload;
using testing::Row;
using ::testing::StartsWith;
using testing::Warn;

// The machine's local zone for the life of the object.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

mock::Time At(std::int64_t ms) { return dvrUtcLocation().UnixMilli(ms); }

class HlsDvrTest : public ArchiveTest {
 protected:
  std::string Stream() const { return P("out/cam"); }
};

TEST_F(HlsDvrTest, AppendsSegmentsToTheHourFileAndIndexesThem) {
  ScopedTz tz("XYZ-5:45");  // the local zone must not matter
  auto store = NewStore(24h);
  store->Start();
  const std::string s = Stream();
  EXPECT_THAT(log_->Take(),
              ElementsAre(Info("DVR: create dir " + s + "\n"), Info("DVR started, path " + s + ", depth 24 hours")));

  const std::string a = Payload(100, 1), b = Payload(5000, 2), c = Payload(3000, 3), d = Payload(10, 4);
  const std::int64_t t0 = Ms(2024, 3, 5, 7, 59, 59, 999);
  const std::int64_t t1 = Ms(2024, 3, 5, 8);
  const std::int64_t t2 = Ms(2024, 3, 5, 8, 0, 2);
  const std::int64_t t3 = Ms(2024, 3, 5, 8, 0, 4);
  Hand(*store, 0, t0, a, 2.0);
  // Later hours go on into the open file until CleanOld switches files.
  Hand(*store, 1, t1, b, 2.0);
  Hand(*store, 2, t2, c, 2.0);
  store->CleanOld(At(t3), 0);
  Hand(*store, 3, t3, d, 1.5);
  store->Stop();

  EXPECT_EQ(Read(s + "/2024/3/5/7.ts"), a + b + c);
  EXPECT_EQ(Read(s + "/2024/3/5/7.txt"), std::to_string(t0) + "\n");
  EXPECT_EQ(Read(s + "/2024/3/5/8.ts"), d);
  EXPECT_EQ(Read(s + "/2024/3/5/8.txt"), std::to_string(t3) + "\n");
  EXPECT_THAT(IndexRows(s + "/db.sqlite"),
              ElementsAre(Row{t0, 0, 0, 100, 2000, "2024/3/5/7.ts"}, Row{t1, 1, 100, 5000, 2000, "2024/3/5/7.ts"},
                          Row{t2, 2, 5100, 3000, 2000, "2024/3/5/7.ts"}, Row{t3, 3, 0, 10, 1500, "2024/3/5/8.ts"}));
  // No replication client is set, so nothing is sent.
  EXPECT_THAT(log_->Take(), Not(Contains(Field(&LogLine::text, HasSubstr("replication")))));
}

TEST_F(HlsDvrTest, HourFileIsTheUtcHourOfTheSegmentItIsChosenFor) {
  ScopedTz tz("XYZ-5:45");
  const struct {
    std::int64_t start;
    std::string file;
  } cases[] = {
      {Ms(2024, 3, 5, 7, 59, 59, 999), "2024/3/5/7.ts"},
      {Ms(2024, 3, 5, 8), "2024/3/5/8.ts"},
      {Ms(2023, 12, 31, 23, 59, 59, 999), "2023/12/31/23.ts"},
      {Ms(2024, 2, 29, 0), "2024/2/29/0.ts"},
      {0, "1970/1/1/0.ts"},
      {-1, "1969/12/31/23.ts"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Chosen when no file is open...
    auto fresh = NewStore(24h, "", "fresh" + std::to_string(n));
    fresh->Start();
    Hand(*fresh, 0, c.start, "x");
    fresh->Stop();
    EXPECT_EQ(Read(P("fresh" + std::to_string(n) + "/cam/" + c.file)), "x");

    // ...or by CleanOld with the segment's time.
    auto moved = NewStore(24h, "", "moved" + std::to_string(n));
    moved->Start();
    Hand(*moved, 0, c.start - 5 * 3600 * 1000, "y");
    moved->CleanOld(At(c.start), 0);
    Hand(*moved, 1, c.start, "z");
    moved->Stop();
    auto rows = IndexRows(P("moved" + std::to_string(n) + "/cam/db.sqlite"));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(std::get<5>(rows[1]), c.file);
    EXPECT_EQ(Read(P("moved" + std::to_string(n) + "/cam/" + c.file)), "z");
    ++n;
  }
}

TEST_F(HlsDvrTest, TimestampLinesAndReopenedHourFiles) {
  auto store = NewStore(24h);
  store->Start();
  const std::string s = Stream();
  const std::int64_t t = Ms(2024, 3, 5, 7, 10);
  Hand(*store, 0, t, Payload(100, 1));
  Hand(*store, 1, t + 2000, Payload(50, 2));
  store->Stop();
  log_->Take();

  // A stopped store takes the next segment and goes on at the file's end;
  // the file holds data, so no line.
  Hand(*store, 2, t + 4000, Payload(30, 3));
  EXPECT_THAT(log_->Take(), Contains(Debug("DVR not running for stream, trying to restart")));
  Hand(*store, 3, t + 6000, Payload(20, 4), 2.0, /*force=*/true);
  store->Stop();

  // The next import counts from 0 again: its first segment gets a line.
  auto next = NewStore(24h);
  next->Start();
  Hand(*next, 0, t + 8000, Payload(10, 5));
  next->Stop();

  EXPECT_EQ(Read(s + "/2024/3/5/7.ts"),
            Payload(100, 1) + Payload(50, 2) + Payload(30, 3) + Payload(20, 4) + Payload(10, 5));
  EXPECT_EQ(Read(s + "/2024/3/5/7.txt"),
            std::to_string(t) + "\n" + std::to_string(t + 6000) + "\n" + std::to_string(t + 8000) + "\n");
  EXPECT_THAT(
      IndexRows(s + "/db.sqlite"),
      ElementsAre(Row{t, 0, 0, 100, 2000, "2024/3/5/7.ts"}, Row{t + 2000, 1, 100, 50, 2000, "2024/3/5/7.ts"},
                  Row{t + 4000, 2, 150, 30, 2000, "2024/3/5/7.ts"}, Row{t + 6000, 3, 180, 20, 2000, "2024/3/5/7.ts"},
                  Row{t + 8000, 0, 200, 10, 2000, "2024/3/5/7.ts"}));
}

TEST_F(HlsDvrTest, DurationIsRoundedToMillisecondsHalvesAwayFromZero) {
  const struct {
    double sec;
    std::int64_t ms;
  } cases[] = {{0.0025, 3}, {0.0045, 5}, {0.0004, 0}, {6.0, 6000}, {0, 0}};
  auto store = NewStore(24h);
  store->Start();
  const std::int64_t t = Ms(2024, 3, 5, 7);
  for (std::size_t i = 0; i < std::size(cases); ++i) Hand(*store, i, t + i, "x", cases[i].sec);
  store->Stop();
  auto rows = IndexRows(Stream() + "/db.sqlite");
  ASSERT_EQ(rows.size(), std::size(cases));
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(std::get<4>(rows[i]), cases[i].ms) << cases[i].sec;
}

// A start time that already has a row, kept back or in the index, is not
// written again: neither its bytes nor a list line.
TEST_F(HlsDvrTest, SegmentWhoseStartTimeHasARowIsWrittenOnce) {
  auto store = NewStore(24h);
  store->Start();
  const std::string s = Stream();
  const std::int64_t t = Ms(2024, 3, 5, 7);
  const int limit = static_cast<int>(kPendingRowsLimit);
  Hand(*store, 0, t, Payload(100, 0));
  log_->Take();
  Hand(*store, 1, t, Payload(60, 1), 4.0, /*force=*/true);  // its row is kept back
  EXPECT_THAT(log_->Take(), ElementsAre(Debug("DVR: segment 1 starting at " + std::to_string(t) +
                                              " is stored already, not written again")));
  std::string bytes = Payload(100, 0);
  for (int seq = 2; seq <= limit; ++seq) {
    Hand(*store, seq, t + seq, Payload(10 + seq, seq));
    bytes += Payload(10 + seq, seq);
  }
  ASSERT_EQ(IndexRows(s + "/db.sqlite").size(), kPendingRowsLimit);
  log_->Take();
  Hand(*store, limit + 1, t + limit, Payload(7, 99), 2.0, /*force=*/true);  // its row is in the index
  EXPECT_THAT(log_->Take(), ElementsAre(Debug("DVR: segment " + std::to_string(limit + 1) + " starting at " +
                                              std::to_string(t + limit) + " is stored already, not written again")));
  store->Stop();
  EXPECT_FALSE(store->Err());
  EXPECT_EQ(Read(s + "/2024/3/5/7.ts"), bytes);
  EXPECT_EQ(Read(s + "/2024/3/5/7.txt"), std::to_string(t) + "\n");
  auto rows = IndexRows(s + "/db.sqlite");
  ASSERT_EQ(rows.size(), kPendingRowsLimit);
  EXPECT_EQ(rows[0], (Row{t, 0, 0, 100, 2000, "2024/3/5/7.ts"}));
}

// An import run again over the archive it finished adds no byte to any
// hour file or list, and no row.
TEST_F(HlsDvrTest, RerunOfAFinishedImportAddsNoByte) {
  const std::int64_t t = Ms(2024, 3, 5, 7, 50);
  auto import = [&] {
    auto store = NewStore(24h);
    store->Start();
    for (int seq = 0; seq < 3 * static_cast<int>(kPendingRowsLimit); ++seq) {
      const std::int64_t start = t + seq * 30'000;  // into the next hour
      if (seq == 0 || start / 3600'000 != (start - 30'000) / 3600'000) store->CleanOld(At(start), 0);
      Hand(*store, seq, start, Payload(500 + seq * 37, seq));
    }
    store->Stop();
    EXPECT_FALSE(store->Err()) << store->Err().Text();
  };
  auto contents = [&] {
    std::vector<std::pair<std::string, std::string>> files;
    for (const std::string& entry : Tree(Stream())) {
      if (!entry.ends_with("/") && !entry.starts_with("db.sqlite")) files.emplace_back(entry, Read(Stream() + "/" + entry));
    }
    return files;
  };
  import();
  const auto first = contents();
  const auto rows = IndexRows(Stream() + "/db.sqlite");
  ASSERT_EQ(first.size(), 4u);  // two hours, each a file and its list
  import();
  EXPECT_EQ(contents(), first);
  EXPECT_EQ(IndexRows(Stream() + "/db.sqlite"), rows);
}

TEST_F(HlsDvrTest, OnlyTheCloseEventIsActedOn) {
  auto store = NewStore(24h);
  store->Start();
  log_->Take();
  const std::string data = "seg";
  auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  ASSERT_FALSE(hls::hlsFileLayer()->WriteFile("cam/ev", {bytes, data.size()}, 0644));
  for (const char* name : {"Close", "closed", "CLOSE", " close", "close ", "", "open"}) {
    store->OnHlsMakeTs({name, "cam", "cam/ev", 0, 2.0, Ms(2024, 3, 5, 7), false});
  }
  EXPECT_THAT(log_->Take(), IsEmpty());
  EXPECT_THAT(Tree(Stream()), ElementsAre("db.sqlite"));
  EXPECT_THAT(IndexRows(Stream() + "/db.sqlite"), IsEmpty());

  store->OnHlsMakeTs({"close", "cam", "cam/ev", 0, 2.0, Ms(2024, 3, 5, 7), false});
  store->Stop();
  EXPECT_EQ(Read(Stream() + "/2024/3/5/7.ts"), data);
  ASSERT_FALSE(hls::hlsFileLayer()->Remove("cam/ev"));
}

TEST_F(HlsDvrTest, DepthZeroNeverStartsAndDropsSegments) {
  auto store = NewStore(0h, "idx");
  ASSERT_TRUE(fs::exists(P("idx/cam/db.sqlite")));
  store->Start();
  Hand(*store, 0, Ms(2024, 3, 5, 7), "x");
  store->CleanOld(At(Ms(2024, 3, 5, 8)), 0);
  EXPECT_THAT(log_->Take(), IsEmpty());
  EXPECT_FALSE(fs::exists(P("out")));
  EXPECT_THAT(IndexRows(P("idx/cam/db.sqlite")), IsEmpty());
  store->Stop();
  EXPECT_THAT(log_->Take(), ElementsAre(Info("DVR stopped")));
}

TEST_F(HlsDvrTest, RefusesStreamNamesOutsideTheArchiveDirectories) {
  const struct {
    std::string name;
    bool withIdx;
  } refused[] = {{"", false},     {".", false},         {"..", false},     {"../x", false},
                 {"x/..", false}, {"a/../../x", false}, {"../out/x", true}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto [store, err] = NewHlsDvr(P("out"), c.withIdx ? P("idx") : "", c.name, 24h, taskpool::DefaultPool());
    EXPECT_EQ(store, nullptr);
    EXPECT_EQ(err.Text(), platform::fmt::Sprintf("invalid stream name %q", c.name));
    EXPECT_THAT(Tree(P()), IsEmpty());
  }

  for (const char* name : {"123", "./123", "/123", "a/../123"}) {
    SCOPED_TRACE(name);
    auto [store, err] = NewHlsDvr(P("out"), P("idx"), name, 24h, taskpool::DefaultPool());
    ASSERT_FALSE(err) << err.Text();
    EXPECT_TRUE(fs::exists(P("idx/123/db.sqlite")));
  }
}

// ---- failures ----

TEST_F(HlsDvrTest, UnreadableStagedSegmentAddsNothing) {
  auto store = NewStore(24h);
  store->Start();
  log_->Take();
  const std::string s = Stream();
  const std::int64_t t = Ms(2024, 3, 5, 7);
  store->OnHlsMakeTs({"close", "cam", "cam/missing", 0, 2.0, t, false});
  EXPECT_THAT(log_->Take(), Contains(Error("DVR: read segment to archive failed: mivo filesystemlayer: not found")));
  EXPECT_EQ(store->Err().Text(),
            "segment 0 starting at " + std::to_string(t) + ": mivo filesystemlayer: not found");

  Hand(*store, 1, t + 2000, Payload(40, 1));
  store->Stop();
  EXPECT_EQ(Read(s + "/2024/3/5/7.ts"), Payload(40, 1));
  // The lost segment left no line; the file was still empty for the next
  // one.
  EXPECT_EQ(Read(s + "/2024/3/5/7.txt"), std::to_string(t + 2000) + "\n");
  EXPECT_THAT(IndexRows(s + "/db.sqlite"), ElementsAre(Row{t + 2000, 1, 0, 40, 2000, "2024/3/5/7.ts"}));
}

TEST_F(HlsDvrTest, IndexThatCannotBeOpenedGivesNoStore) {
  std::ofstream(P("idx")) << "not a directory";
  auto [store, err] = NewHlsDvr(P("out"), P("idx"), "cam", 24h, taskpool::DefaultPool());
  EXPECT_EQ(store, nullptr);
  ASSERT_TRUE(err.Unwrap());
  EXPECT_EQ(err.Unwrap().Errno(), ENOTDIR);
  EXPECT_EQ(err.Text(), "db open failed: " + err.Unwrap().Text());
}

TEST_F(HlsDvrTest, StreamDirectoryThatCannotBeMadeKeepsTheStoreStopped) {
  std::ofstream(P("out")) << "not a directory";
  auto store = NewStore(24h, "idx");
  store->Start();
  auto lines = log_->Take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], Info("DVR: create dir " + Stream() + "\n"));
  const LogLine failed = lines[1];
  EXPECT_EQ(failed.level, mivolog::kLevelError);
  EXPECT_TRUE(failed.text.starts_with("DVR: create dirs failed: mkdir ")) << failed.text;

  Hand(*store, 0, Ms(2024, 3, 5, 7), "x");
  EXPECT_THAT(log_->Take(), IsSupersetOf({failed, Error("DVR: filed to start")}));
  EXPECT_THAT(IndexRows(P("idx/cam/db.sqlite")), IsEmpty());
}

TEST_F(HlsDvrTest, HourFileThatCannotBeOpenedIsTriedAgain) {
  auto store = NewStore(24h);
  store->Start();
  log_->Take();
  const std::string s = Stream();
  const std::int64_t t = Ms(2024, 3, 5, 7);

  // On the segment path the store stops and drops the segment.
  std::ofstream(s + "/2024") << "in the way";
  Hand(*store, 0, t, "lost");
  auto lines = log_->Take();
  EXPECT_THAT(lines, Contains(Field(&LogLine::text, StartsWith("DVR: filepath errors mkdir "))));
  const std::string notADir = "open/create DVR file failed: open " + s + "/2024/3/5/7.ts: not a directory";
  EXPECT_THAT(lines, IsSupersetOf({Error("DVR: rotate " + notADir), Info("DVR stopped")}));
  EXPECT_EQ(store->Err().Text(), "segment 0 starting at " + std::to_string(t) + ": " + notADir);

  fs::remove(s + "/2024");
  Hand(*store, 1, t + 2000, "kept");
  EXPECT_THAT(log_->Take(), Contains(Info("DVR started, path " + s + ", depth 24 hours")));

  // On the CleanOld path the store stays started, with no hour file.
  fs::create_directories(s + "/2024/3/5/8.ts");
  store->CleanOld(At(t + 3600 * 1000), 0);
  EXPECT_THAT(log_->Take(),
              Contains(Error("DVR clean: open/create DVR file failed: open " + s + "/2024/3/5/8.ts: is a directory")));
  fs::remove(s + "/2024/3/5/8.ts");
  Hand(*store, 2, t + 3600 * 1000 + 5, "next");
  EXPECT_THAT(log_->Take(), Not(Contains(Field(&LogLine::level, mivolog::kLevelError))));
  store->Stop();
  EXPECT_EQ(Read(s + "/2024/3/5/7.ts"), "kept");
  EXPECT_EQ(Read(s + "/2024/3/5/7.txt"), std::to_string(t + 2000) + "\n");
  EXPECT_EQ(Read(s + "/2024/3/5/8.ts"), "next");
  EXPECT_EQ(Read(s + "/2024/3/5/8.txt"), std::to_string(t + 3600 * 1000 + 5) + "\n");
  EXPECT_THAT(IndexRows(s + "/db.sqlite"), ElementsAre(Row{t + 2000, 1, 0, 4, 2000, "2024/3/5/7.ts"},
                                                       Row{t + 3600 * 1000 + 5, 2, 0, 4, 2000, "2024/3/5/8.ts"}));
}

// A segment whose bytes do not all reach the hour file gets no row; the
// error names it and is the store's Err, and the next segment opens the
// file again.
TEST_F(HlsDvrTest, FailedWriteStoresNoRowAndReopensTheFile) {
  const std::string s = Stream();
  const std::string full = s + "/2024/3/5/7.ts";
  fs::create_directories(s + "/2024/3/5");
  fs::create_symlink("/dev/full", full);  // every write fails: no space left
  auto store = NewStore(24h);
  store->Start();
  log_->Take();
  const std::int64_t t = Ms(2024, 3, 5, 7);
  const std::string noSpace = "write " + full + ": no space left on device";
  auto failed = [&](int seq, std::int64_t start) {
    return "segment " + std::to_string(seq) + " starting at " + std::to_string(start) + ": " + noSpace;
  };

  EXPECT_FALSE(store->Err());
  Hand(*store, 0, t, Payload(5000, 1));
  Hand(*store, 1, t + 2000, Payload(10, 2));
  auto lines = log_->Take();
  EXPECT_THAT(lines, Contains(Error("DVR: write segment failed: " + failed(0, t))));
  EXPECT_THAT(lines, Contains(Error("DVR: write segment failed: " + failed(1, t + 2000))));
  EXPECT_THAT(lines, Contains(Debug("DVR: opening/creating DVR file: " + full)).Times(2));
  EXPECT_THAT(IndexRows(s + "/db.sqlite"), IsEmpty());
  ASSERT_TRUE(store->Err());
  EXPECT_EQ(store->Err().Text(), failed(0, t));

  // Once the file takes bytes again, segments are stored at its real end.
  fs::remove(full);
  const std::string partial = "part of a lost segment";
  std::ofstream(full) << partial;
  Hand(*store, 2, t + 4000, Payload(20, 3));
  store->Stop();
  EXPECT_EQ(Read(full), partial + Payload(20, 3));
  EXPECT_THAT(IndexRows(s + "/db.sqlite"),
              ElementsAre(Row{t + 4000, 2, std::int64_t(partial.size()), 20, 2000, "2024/3/5/7.ts"}));
  EXPECT_EQ(store->Err().Text(), failed(0, t));
}

// Each failure to store a segment, make a file durable or close it is kept
// for Err, naming the segment (for a close, the file's last segment), and
// only segments whose bytes are on disk get rows.
TEST_F(HlsDvrTest, StoreFailuresAreKeptForErrNamingTheSegment) {
  const std::string s = Stream();
  const std::string dir = s + "/2024/3/5";
  const std::string ts = dir + "/7.ts";
  const std::string txt = dir + "/7.txt";
  using testing::FailOn;
  const struct {
    const char* what;
    std::function<void()> setup;
    std::function<void(testing::HookedEnv&)> fault;
    bool noDescriptors;
    int seq;  // the segment Err names
    std::string cause;
    std::vector<std::int64_t> indexed;
  } cases[] = {
      {"hour file blocked by a directory", [&] { fs::create_directories(ts); }, nullptr, false, 0,
       "open/create DVR file failed: open " + ts + ": is a directory", {}},
      {"no descriptor left for the hour file", nullptr, nullptr, true, 0,
       "open/create DVR file failed: open " + ts + ": too many open files", {}},
      {"list blocked by a directory", [&] { fs::create_directories(txt); }, nullptr, false, 0,
       "open " + txt + ": is a directory", {}},
      {"list not writable",
       [&] {
         fs::create_directories(dir);
         fs::create_symlink("/dev/full", txt);
       },
       nullptr, false, 0, "write " + txt + ": no space left on device", {}},
      {"hour file sync fails", nullptr, [&](testing::HookedEnv& e) { e.sync = FailOn("sync", ts); }, false, 0,
       "sync " + ts + ": input/output error", {}},
      {"list sync fails", nullptr, [&](testing::HookedEnv& e) { e.sync = FailOn("sync", txt); }, false, 0,
       "sync " + txt + ": input/output error", {}},
      {"hour file close fails", nullptr, [&](testing::HookedEnv& e) { e.close = FailOn("close", ts, true); }, false,
       1, "close " + ts + ": input/output error", {0, 1}},
      {"list close fails", nullptr, [&](testing::HookedEnv& e) { e.close = FailOn("close", txt, true); }, false, 0,
       "close " + txt + ": input/output error", {0, 1}},
      {"directory sync fails", nullptr, [&](testing::HookedEnv& e) { e.syncDir = FailOn("sync", dir); }, false, 0,
       "sync " + dir + ": input/output error", {}},
  };
  const std::int64_t t = Ms(2024, 3, 5, 7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(P("out"));
    fs::remove_all(P("idx"));
    fs::create_directories(s);
    if (c.setup) c.setup();
    auto env = std::make_shared<testing::HookedEnv>();
    if (c.fault) c.fault(*env);
    auto store = NewStore(24h, "idx", "out", env);
    store->Start();
    {
      std::optional<testing::NoFreeDescriptors> none;
      if (c.noDescriptors) none.emplace();
      Hand(*store, 0, t, Payload(100, 0));
      Hand(*store, 1, t + 2000, Payload(50, 1));
    }
    store->Stop();
    ASSERT_TRUE(store->Err());
    EXPECT_EQ(store->Err().Text(),
              "segment " + std::to_string(c.seq) + " starting at " + std::to_string(t + c.seq * 2000) + ": " + c.cause);
    std::vector<std::int64_t> indexed;
    for (const Row& r : IndexRows(P("idx/cam/db.sqlite"))) indexed.push_back(std::get<1>(r));
    EXPECT_EQ(indexed, c.indexed);
    log_->Take();
  }
}

// A segment whose list line cannot be written, or not made durable, is not
// stored at all: no byte in the hour file, no row. Once the fault is gone,
// a new import stores it with its line, and its list holds that line once.
TEST_F(HlsDvrTest, SegmentWhoseListLineFailsIsStoredByTheNextImportWithItsLine) {
  const std::string s = Stream();
  const std::string dir = s + "/2024/3/5";
  const std::string ts = dir + "/7.ts";
  const std::string txt = dir + "/7.txt";
  const struct {
    const char* what;
    std::function<void()> setup;  // undone by removing txt
    std::function<void(testing::HookedEnv&)> fault;
    std::string cause;
  } cases[] = {
      {"list blocked by a directory", [&] { fs::create_directories(txt); }, nullptr,
       "open " + txt + ": is a directory"},
      {"list on a full device", [&] { fs::create_symlink("/dev/full", txt); }, nullptr,
       "write " + txt + ": no space left on device"},
      {"list sync fails", nullptr, [&](testing::HookedEnv& e) { e.sync = testing::FailOn("sync", txt); },
       "sync " + txt + ": input/output error"},
      {"list's directory sync fails", nullptr,
       [&](testing::HookedEnv& e) {
         // The hour file's opening syncs the directory first; the list's
         // sync of it comes after.
         e.syncDir = [&, calls = 0](const std::string& d, const testing::HookedEnv::DiskCall& disk) mutable {
           if (d != dir || ++calls == 1) return disk();
           return platform::Error::Sys("sync", d, EIO);
         };
       },
       "sync " + dir + ": input/output error"},
  };
  const std::int64_t t = Ms(2024, 3, 5, 7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(P("out"));
    fs::create_directories(dir);
    if (c.setup) c.setup();
    {
      auto env = std::make_shared<testing::HookedEnv>();
      if (c.fault) c.fault(*env);
      auto store = NewStore(24h, "", "out", env);
      store->Start();
      Hand(*store, 0, t, Payload(100, 0));
      Hand(*store, 1, t + 2000, Payload(50, 1));
      store->Stop();
      ASSERT_TRUE(store->Err());
      EXPECT_EQ(store->Err().Text(), "segment 0 starting at " + std::to_string(t) + ": " + c.cause);
      const std::string logged = c.cause.starts_with("open ")
                                     ? "open timestamp file failed: " + c.cause
                                     : "write timestamp " + std::to_string(t) + " file " + txt + ": " + c.cause;
      EXPECT_THAT(log_->Take(), Contains(Error(logged)));
      EXPECT_EQ(fs::file_size(ts), 0u) << "bytes of a segment without its line";
      EXPECT_THAT(IndexRows(s + "/db.sqlite"), IsEmpty());
    }
    fs::remove_all(txt);
    auto store = NewStore(24h);
    store->Start();
    Hand(*store, 0, t, Payload(100, 0));
    Hand(*store, 1, t + 2000, Payload(50, 1));
    store->Stop();
    EXPECT_FALSE(store->Err()) << store->Err().Text();
    EXPECT_EQ(Read(ts), Payload(100, 0) + Payload(50, 1));
    EXPECT_EQ(Read(txt), std::to_string(t) + "\n");
    EXPECT_THAT(IndexRows(s + "/db.sqlite"),
                ElementsAre(Row{t, 0, 0, 100, 2000, "2024/3/5/7.ts"},
                            Row{t + 2000, 1, 100, 50, 2000, "2024/3/5/7.ts"}));
    log_->Take();
  }
}

// A line goes into a list whole and once: a line already in the list (left
// by an import killed before its segment's row was committed), last or
// earlier, is not written again, and a last line cut short (a write that
// failed part-way) is taken off first.
TEST_F(HlsDvrTest, ListGetsEachLineWholeAndOnce) {
  const std::string s = Stream();
  const std::string txt = s + "/2024/3/5/7.txt";
  const std::int64_t t = Ms(2024, 3, 5, 7);
  const std::string line = std::to_string(t) + "\n";
  const std::string earlier = std::to_string(t - 3600'000) + "\n";
  const struct {
    const char* what;
    std::string before;  // the list before the segment comes
    std::string after;
  } cases[] = {
      {"no list", "", line},
      {"the line is the last", earlier + line, earlier + line},
      {"the line is an earlier one", line + earlier, line + earlier},
      {"a last line cut short", earlier + line.substr(0, 7), earlier + line},
      {"only a line cut short", line.substr(0, 12), line},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(P("out"));
    fs::create_directories(s + "/2024/3/5");
    if (!c.before.empty()) std::ofstream(txt, std::ios::binary) << c.before;
    auto store = NewStore(24h);
    store->Start();
    Hand(*store, 0, t, "seg");
    store->Stop();
    EXPECT_FALSE(store->Err()) << store->Err().Text();
    EXPECT_EQ(Read(txt), c.after);
    EXPECT_EQ(IndexRows(s + "/db.sqlite").size(), 1u);
  }
}

// Rows are kept back and inserted together: when kPendingRowsLimit have
// gathered, before a clean-up (which so sees every stored segment), at Stop
// and when the store goes.
TEST_F(HlsDvrTest, KeptBackRowsReachTheIndexInGroups) {
  const std::string s = Stream();
  const std::string dbFile = s + "/db.sqlite";
  const std::int64_t t = Ms(2024, 3, 5, 5);
  auto store = NewStore(1h);
  store->Start();
  const int limit = static_cast<int>(kPendingRowsLimit);
  int seq = 0;
  auto hand = [&](int n) {
    for (int i = 0; i < n; ++i, ++seq) Hand(*store, seq, t + seq * 2000, Payload(100 + seq, seq));
  };
  auto count = [&] { return IndexRows(dbFile).size(); };

  hand(limit - 1);
  EXPECT_EQ(count(), 0u);
  hand(1);
  EXPECT_EQ(count(), kPendingRowsLimit);
  hand(3);
  EXPECT_EQ(count(), kPendingRowsLimit);
  store->CleanOld(At(t + seq * 2000), 0);  // within the depth: nothing goes
  EXPECT_EQ(count(), kPendingRowsLimit + 3);
  hand(2);
  store->Stop();
  EXPECT_EQ(count(), kPendingRowsLimit + 5);
  hand(1);  // restarts the store
  store.reset();
  EXPECT_EQ(count(), kPendingRowsLimit + 6);
  testing::ExpectArchiveSound(s, dbFile, [](const Row& r) {
    const auto id = static_cast<int>(std::get<1>(r));
    return Payload(100 + id, id);
  });

  // Rows kept back of an hour that a clean-up finds old leave with it: the
  // clean-up sees them, so no row names the removed file afterwards.
  store = NewStore(1h, "", "out2");
  store->Start();
  seq = 0;
  hand(limit + 4);
  store->CleanOld(At(t + 3 * 3600'000), 0);
  store->Stop();
  EXPECT_THAT(IndexRows(P("out2/cam/db.sqlite")), IsEmpty());
  EXPECT_FALSE(fs::exists(P("out2/cam/2024/3/5/5.ts")));
  EXPECT_FALSE(store->Err());
}

// A group that cannot be inserted at Stop shows in Err, naming its first
// segment; each of its rows was tried on its own.
TEST_F(HlsDvrTest, GroupThatCannotBeInsertedShowsInErrAfterStop) {
  const std::string s = Stream();
  const std::int64_t t = Ms(2024, 3, 5, 7);
  auto store = NewStore(24h);
  store->Start();
  Hand(*store, 0, t, Payload(10, 0));
  Hand(*store, 1, t + 2000, Payload(20, 1));
  log_->Take();

  // Another writer holds the index while the store stops.
  {
    testing::IndexWriteLock other(*store, s + "/db.sqlite");
    EXPECT_FALSE(store->Err());
    store->Stop();
  }

  auto failed = [&](int seq) {
    return "segment " + std::to_string(seq) + " starting at " + std::to_string(t + seq * 2000) + ": database is locked";
  };
  EXPECT_THAT(log_->Take(), ElementsAre(Warn("DVR: inserting the rows of segments 0 to 1 together failed, inserting "
                                             "them one by one: database is locked"),
                                        Error("DVR: write segment index failed: " + failed(0)),
                                        Error("DVR: write segment index failed: " + failed(1)), Info("DVR stopped")));
  ASSERT_TRUE(store->Err());
  EXPECT_EQ(store->Err().Text(), failed(0));
  Hand(*store, 2, t + 4000, Payload(30, 2));
  store->Stop();
  EXPECT_THAT(IndexRows(s + "/db.sqlite"), ElementsAre(Row{t + 4000, 2, 30, 30, 2000, "2024/3/5/7.ts"}));
}

// Start times that a point in time cannot hold are refused before any file
// is chosen; those near the ends of the range still go to their own hour.
TEST_F(HlsDvrTest, StartTimeOutOfRangeIsRefused) {
  const std::string s = Stream();
  const struct {
    std::int64_t start;
    std::string file;  // empty: refused
  } cases[] = {
      {253402300799000, ""},                // 9999-12-31 23:59:59
      {9223372036854, ""},                  // 2262-04-11 23:47:16.854, the last millisecond
      {-9223372036854, ""},                 // 1677-09-21
      {Ms(2262, 4, 9, 12, 30), "2262/4/9/12.ts"},
      {-9223194600000, "1677/9/23/1.ts"},  // 1677-09-23 01:30
  };
  int seq = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    auto store = NewStore(24h, "idx");
    store->Start();
    log_->Take();
    Hand(*store, seq, c.start, "seg");
    store->Stop();
    auto rows = IndexRows(P("idx/cam/db.sqlite"));
    if (c.file.empty()) {
      const std::string err = "segment " + std::to_string(seq) + " starting at " + std::to_string(c.start) +
                              ": start time out of range";
      EXPECT_THAT(log_->Take(), ElementsAre(Error("DVR: refuse segment: " + err), Info("DVR stopped")));
      EXPECT_EQ(store->Err().Text(), err);
      EXPECT_THAT(rows, IsEmpty());
      EXPECT_THAT(Tree(s), IsEmpty());
    } else {
      EXPECT_FALSE(store->Err());
      EXPECT_THAT(rows, ElementsAre(Row{c.start, seq, 0, 3, 2000, c.file}));
      EXPECT_EQ(Read(s + "/" + c.file), "seg");
      fs::remove_all(s);
      fs::remove_all(P("idx"));
    }
    ++seq;
  }
}

// ---- concurrency ----

// Hand-overs from several threads and hour switches by CleanOld on one
// store: every segment ends up whole at the offset its row gives.
TEST_F(HlsDvrTest, ConcurrentHandOversAndSwitchesKeepEverySegmentWhole) {
  auto store = NewStore(1000h);
  store->Start();
  constexpr int kThreads = 3;
  constexpr int kSegments = 40;
  const std::int64_t base = Ms(2024, 3, 5, 7, 30);
  auto segmentTime = [&](int k, int i) { return base + (i * kThreads + k) * 30'000; };  // one hour in all

  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads; ++k) {
    threads.emplace_back([&, k] {
      for (int i = 0; i < kSegments; ++i) {
        Hand(*store, i * kThreads + k, segmentTime(k, i), Payload(1 + (i * 997 + k * 389) % 6000, i * kThreads + k));
      }
    });
  }
  threads.emplace_back([&] {
    for (int j = 0; j < 20; ++j) store->CleanOld(At(base + (j % 2) * 3600 * 1000), 0);
  });
  for (auto& th : threads) th.join();
  store->Stop();

  auto rows = IndexRows(Stream() + "/db.sqlite");
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kThreads * kSegments));
  for (const auto& [ts, id, offset, size, duration, file] : rows) {
    const std::string bytes = Read(Stream() + "/" + file);
    ASSERT_LE(static_cast<std::size_t>(offset + size), bytes.size()) << file;
    EXPECT_EQ(bytes.substr(offset, size), Payload(1 + (id / kThreads * 997 + id % kThreads * 389) % 6000, id))
        << "segment " << id;
  }
}

// Two stores of one stream appending at once, as a re-run does beside the
// server recording the camera: each segment lies where its row says, and
// the hour file holds nothing else.
TEST_F(HlsDvrTest, TwoStoresAppendingToOneStreamKeepEveryRowWhole) {
  constexpr int kStores = 2;
  constexpr int kSegments = 60;
  const std::int64_t base = Ms(2024, 3, 5, 7);
  std::vector<std::shared_ptr<HlsDvr>> stores;
  for (int k = 0; k < kStores; ++k) {
    stores.push_back(NewStore(1000h));
    stores.back()->Start();
  }
  auto size = [](int id) { return static_cast<std::size_t>(1 + (id * 7919) % 20000); };
  std::vector<std::thread> threads;
  for (int k = 0; k < kStores; ++k) {
    threads.emplace_back([&, k] {
      for (int i = 0; i < kSegments; ++i) {
        const int id = i * kStores + k;
        Hand(*stores[k], id, base + id * 1000, Payload(size(id), id));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::size_t total = 0;
  for (auto& store : stores) {
    store->Stop();
    EXPECT_FALSE(store->Err()) << store->Err().Text();
  }
  for (int id = 0; id < kStores * kSegments; ++id) total += size(id);

  const std::string db = Stream() + "/db.sqlite";
  EXPECT_EQ(IndexRows(db).size(), static_cast<std::size_t>(kStores * kSegments));
  testing::ExpectArchiveSound(Stream(), db, [&](const Row& r) {
    const auto id = static_cast<int>(std::get<1>(r));
    return Payload(size(id), id);
  });
  EXPECT_EQ(fs::file_size(Stream() + "/2024/3/5/7.ts"), total);
}

// Hand-overs going on while CleanOld removes old hours.
TEST_F(HlsDvrTest, ConcurrentHandOversAndCleanUps) {
  auto store = NewStore(1h);
  store->Start();
  const std::int64_t base = Ms(2024, 3, 5, 0);
  constexpr int kSegments = 60;
  std::thread writer([&] {
    for (int i = 0; i < kSegments; ++i) Hand(*store, i, base + i * 10 * 60'000, Payload(100 + i, i));
  });
  std::thread cleaner([&] {
    for (int j = 0; j < 30; ++j) store->CleanOld(At(base + j * 20 * 60'000), 0);
  });
  writer.join();
  cleaner.join();
  store->Stop();

  // Once stopped, a clean-up far ahead leaves no indexed hour behind.
  store->CleanOld(At(base + 48 * 3600'000LL), 0);
  EXPECT_THAT(IndexRows(Stream() + "/db.sqlite"), IsEmpty());
  for (const auto& entry : Tree(Stream())) {
    if (entry.ends_with(".ts")) {
      EXPECT_EQ(fs::file_size(Stream() + "/" + entry), 0u) << entry;
    }
  }
}

}  // namespace
}  // namespace dvr
