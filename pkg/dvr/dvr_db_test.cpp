#include <gmock/gmock.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/dvr/dvr_db.h"
#include "pkg/dvr/dvr_db_internal.h"
#include "pkg/dvr/hls_dvr_testing.h"
#include "platform/fmt.h"
#include "platform/testing/tempdir.h"

namespace dvr {
namespace {

namespace fs = std::filesystem;
using internal::DvrDbPeer;
using platform::Error;

// The create text as SQLite keeps it in sqlite_master: it begins at the
// keyword, reads "CREATE TABLE" without "if not exists", and ends before the
// final ";". Everything between is the index's text byte for byte.
constexpr const char* kStoredCreateText =
    "CREATE TABLE segments(\n"
    "\t\ttimestamp INTEGER PRIMARY KEY,\n"
    "\t\tid INTEGER,\n"
    "\t\toffset INTEGER,\n"
    "\t\tsize INTEGER,\n"
    "\t\tduration INTEGER,\n"
    "\t\tfile TEXT\n"
    "\t)";

using Rows = std::vector<std::vector<std::string>>;

// Every row of sql on db, each value as text ("NULL" for NULL).
Rows Query(sqlite3* db, const std::string& sql) {
  Rows rows;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    return rows;
  }
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(s); ++i) {
      const unsigned char* t = sqlite3_column_text(s, i);
      row.push_back(t != nullptr ? reinterpret_cast<const char*>(t) : "NULL");
    }
    rows.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  sqlite3_finalize(s);
  return rows;
}

// A connection of its own to an index file, as the media server would open.
class Reader {
 public:
  explicit Reader(const std::string& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "open " << file << ": " << sqlite3_errmsg(db_);
    }
  }
  ~Reader() { sqlite3_close(db_); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  Rows Query(const std::string& sql) { return dvr::Query(db_, sql); }
  void Exec(const std::string& sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) ADD_FAILURE() << sql << ": " << msg;
    sqlite3_free(msg);
  }
  std::vector<std::int64_t> Timestamps() {
    std::vector<std::int64_t> out;
    for (const auto& r : Query("select timestamp from segments order by timestamp")) out.push_back(std::stoll(r[0]));
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

const std::vector<std::size_t> kAllCopiesFree = {1, 3, 3, 3, 1, 1, 3, 1};

class DvrDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a creation mask the bits on disk are the bits asked for.
    oldMask_ = umask(0);
  }
  void TearDown() override { umask(oldMask_); }

  std::string P(const std::string& rel) const { return dir_.path().string() + "/" + rel; }

  std::shared_ptr<DvrDb> Open(const std::string& rel) {
    auto [db, err] = NewDvrDb(P(rel));
    EXPECT_FALSE(err) << err.Text();
    return db;
  }

  static unsigned Mode(const std::string& p) {
    struct stat st;
    if (stat(p.c_str(), &st) != 0) return 0xffffffff;
    return st.st_mode & 07777;
  }

  platform::testing::TempDir dir_{"dvr_db_test_"};
  mode_t oldMask_ = 0;
};

TEST_F(DvrDbTest, NewDvrDbCreatesTheDirectoryAndTheTable) {
  const struct {
    std::string path;
    std::string dir;  // where db.sqlite lands
    std::vector<std::string> made;
  } cases[] = {
      {"idx/cam 1", "idx/cam 1", {"idx", "idx/cam 1"}},
      {"idx//cam2/./", "idx/cam2", {"idx/cam2"}},
      {"idx/x/../cam3", "idx/cam3", {"idx/x", "idx/cam3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto db = Open(c.path);
    ASSERT_NE(db, nullptr);
    for (const auto& d : c.made) EXPECT_EQ(Mode(P(d)), 0755u) << d;
    ASSERT_TRUE(fs::is_regular_file(P(c.dir + "/db.sqlite")));

    Reader r(P(c.dir + "/db.sqlite"));
    EXPECT_EQ(r.Query("select type, name, tbl_name, sql from sqlite_master"),
              (Rows{{"table", "segments", "segments", kStoredCreateText}}));
  }
}

// journal_mode, synchronous and the other settings belong to a connection
// and are not stored in the file (a second connection reports its own
// defaults), so they are read on the index's own connection.
TEST_F(DvrDbTest, ConnectionHasTheIndexSettings) {
  auto db = Open("cam");
  ASSERT_NE(db, nullptr);
  sqlite3* conn = DvrDbPeer::Connection(*db);
  const struct {
    const char* pragma;
    const char* want;
  } cases[] = {
      {"journal_mode", "delete"}, {"synchronous", "3"},       {"temp_store", "2"},         {"mmap_size", "0"},
      {"cache_size", "10485760"}, {"busy_timeout", "5000"}, {"locking_mode", "normal"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Query(conn, std::string("PRAGMA ") + c.pragma), (Rows{{c.want}})) << c.pragma;
  }
  EXPECT_EQ(sqlite3_db_readonly(conn, "main"), 0);
}

TEST_F(DvrDbTest, SetStoresRowsAndKeepsTheFirstOfADuplicateTimestamp) {
  auto db = Open("cam");
  ASSERT_NE(db, nullptr);
  const std::int64_t big = std::numeric_limits<std::int64_t>::max();
  EXPECT_FALSE(db->Set(1709532000123, 7, 0, 188, 2000, "2024/3/4/6.ts"));
  EXPECT_FALSE(db->Set(1709532002123, big, 188, 5000000000, -1, "it's; drop table segments; --/ü.ts"));
  // Same timestamp again: no failure, and the stored row stays as it was.
  EXPECT_FALSE(db->Set(1709532000123, 99, 99, 99, 99, "other.ts"));

  Reader r(P("cam/db.sqlite"));
  EXPECT_EQ(r.Query("select timestamp, id, offset, size, duration, file, typeof(id), typeof(file) "
                    "from segments order by timestamp"),
            (Rows{
                {"1709532000123", "7", "0", "188", "2000", "2024/3/4/6.ts", "integer", "text"},
                {"1709532002123", std::to_string(big), "188", "5000000000", "-1", "it's; drop table segments; --/ü.ts",
                 "integer", "text"},
            }));
}

// SetAll puts rows in as Set does, all in one transaction: a failure of any
// part leaves none of them and no transaction open, and the next call
// works.
TEST_F(DvrDbTest, SetAllStoresEveryRowOrNone) {
  auto db = Open("cam");
  ASSERT_NE(db, nullptr);
  sqlite3* conn = DvrDbPeer::Connection(*db);
  Reader r(P("cam/db.sqlite"));
  const std::vector<SegmentRow> rows = {{1000, 0, 0, 10, 2000, "a.ts"}, {3000, 1, 10, 20, 2000, "a.ts"},
                                        {1000, 9, 9, 9, 9, "dup.ts"}, {2000, 2, 30, 5, 1500, "b.ts"}};
  EXPECT_FALSE(db->SetAll({}));
  EXPECT_FALSE(db->SetAll(rows));
  // The duplicate timestamp kept its first row, as with Set.
  EXPECT_EQ(r.Query("select * from segments order by timestamp"),
            (Rows{{"1000", "0", "0", "10", "2000", "a.ts"},
                  {"2000", "2", "30", "5", "1500", "b.ts"},
                  {"3000", "1", "10", "20", "2000", "a.ts"}}));

  // A row that fails part-way: the rows before it go too.
  sqlite3_limit(conn, SQLITE_LIMIT_LENGTH, 100);
  const std::vector<SegmentRow> partWay = {{4000, 3, 35, 1, 1, "c.ts"}, {5000, 4, 36, 1, 1, std::string(200, 'x')}};
  EXPECT_TRUE(db->SetAll(partWay));
  EXPECT_EQ(sqlite3_get_autocommit(conn), 1) << "a transaction was left open";
  EXPECT_EQ(r.Timestamps(), (std::vector<std::int64_t>{1000, 2000, 3000}));

  // Another connection holding the write lock: nothing goes in; once it
  // lets go, everything does.
  sqlite3_busy_timeout(conn, 0);
  r.Exec("begin immediate");
  Error busy = db->SetAll({{6000, 5, 37, 1, 1, "c.ts"}});
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy.Text(), "database is locked");
  r.Exec("commit");
  EXPECT_EQ(sqlite3_get_autocommit(conn), 1);
  EXPECT_FALSE(db->SetAll({{6000, 5, 37, 1, 1, "c.ts"}, {4000, 3, 35, 1, 1, "c.ts"}}));
  EXPECT_EQ(r.Timestamps(), (std::vector<std::int64_t>{1000, 2000, 3000, 4000, 6000}));
  EXPECT_EQ(DvrDbPeer::FreeCopies(*db), kAllCopiesFree);
}

// Rows: 100 in a.ts, 200 to 300 (every 10) in b.ts, 400 in c.ts. Each case
// runs on an index of its own, first GetFilesRange, then DeleteRange.
TEST_F(DvrDbTest, RangesIncludeBothEnds) {
  std::vector<std::int64_t> all = {100};
  for (std::int64_t t = 200; t <= 300; t += 10) all.push_back(t);
  all.push_back(400);

  const struct {
    std::int64_t from, to;
    std::vector<std::string> files;
  } cases[] = {
      {100, 400, {"a.ts", "b.ts", "c.ts"}},
      {100, 100, {"a.ts"}},
      {400, 400, {"c.ts"}},
      {200, 300, {"b.ts"}},
      {101, 399, {"b.ts"}},
      {300, 400, {"b.ts", "c.ts"}},
      {400, 100, {}},
      {401, 1000, {}},
      {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), {"a.ts", "b.ts", "c.ts"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + ".." + std::to_string(c.to));
    const std::string name = "cam" + std::to_string(n++);
    auto db = Open(name);
    ASSERT_NE(db, nullptr);
    for (std::int64_t t : all) {
      ASSERT_FALSE(db->Set(t, t, 0, 1, 1, t == 100 ? "a.ts" : t == 400 ? "c.ts" : "b.ts"));
    }

    auto [files, err] = db->GetFilesRange(c.from, c.to);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(Sorted(files), c.files);  // each file once

    EXPECT_FALSE(db->DeleteRange(c.from, c.to));
    std::vector<std::int64_t> left;
    for (std::int64_t t : all) {
      if (t < c.from || t > c.to) left.push_back(t);
    }
    EXPECT_EQ(Reader(P(name + "/db.sqlite")).Timestamps(), left);
    EXPECT_TRUE(db->GetFilesRange(c.from, c.to).value.empty());
  }
}

// DeleteFileRows takes the rows of the files named, in the range with both
// ends, and leaves every other row; in one transaction, so a busy index
// loses none of them.
TEST_F(DvrDbTest, DeleteFileRowsTakesOnlyTheRowsOfTheFilesNamed) {
  // 100 in a.ts, 200 to 300 (every 50) in b.ts, 400 in c.ts, 500 in b.ts.
  const std::vector<std::pair<std::int64_t, std::string>> all = {
      {100, "a.ts"}, {200, "b.ts"}, {250, "b.ts"}, {300, "b.ts"}, {400, "c.ts"}, {500, "b.ts"}};
  const struct {
    std::int64_t from, to;
    std::vector<std::string> files;
    std::vector<std::int64_t> left;
  } cases[] = {
      {0, 400, {"a.ts"}, {200, 250, 300, 400, 500}},
      {200, 300, {"b.ts"}, {100, 400, 500}},
      {250, 400, {"b.ts", "c.ts"}, {100, 200, 500}},
      {0, 1000, {"b.ts", "x.ts"}, {100, 400}},
      {0, 1000, {}, {100, 200, 250, 300, 400, 500}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    const std::string name = "cam" + std::to_string(n++);
    auto db = Open(name);
    ASSERT_NE(db, nullptr);
    for (const auto& [t, file] : all) ASSERT_FALSE(db->Set(t, t, 0, 1, 1, file));
    EXPECT_FALSE(db->DeleteFileRows(c.from, c.to, c.files));
    EXPECT_EQ(Reader(P(name + "/db.sqlite")).Timestamps(), c.left);
  }

  auto db = Open("busy");
  ASSERT_NE(db, nullptr);
  for (const auto& [t, file] : all) ASSERT_FALSE(db->Set(t, t, 0, 1, 1, file));
  sqlite3* conn = DvrDbPeer::Connection(*db);
  sqlite3_busy_timeout(conn, 0);
  Reader r(P("busy/db.sqlite"));
  r.Exec("begin immediate");
  EXPECT_EQ(db->DeleteFileRows(0, 1000, {"a.ts", "b.ts"}).Text(), "database is locked");
  r.Exec("commit");
  EXPECT_EQ(sqlite3_get_autocommit(conn), 1);
  EXPECT_EQ(r.Timestamps().size(), all.size());
  EXPECT_EQ(DvrDbPeer::FreeCopies(*db), kAllCopiesFree);
}

TEST_F(DvrDbTest, EmptyIndex) {
  auto db = Open("cam");
  ASSERT_NE(db, nullptr);
  auto [files, err] = db->GetFilesRange(0, std::numeric_limits<std::int64_t>::max());
  EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(files.empty());
  EXPECT_FALSE(db->DeleteRange(0, std::numeric_limits<std::int64_t>::max()));
  Error optErr = db->Optimize();
  EXPECT_FALSE(optErr) << optErr.Text();
}

TEST_F(DvrDbTest, OptimizeGivesTheSpaceOfDeletedRowsBack) {
  auto db = Open("cam");
  ASSERT_NE(db, nullptr);
  const std::string longName(300, 'f');
  for (int i = 0; i < 2000; ++i) ASSERT_FALSE(db->Set(i, i, 0, 1, 1, longName + std::to_string(i % 7)));
  ASSERT_FALSE(db->DeleteRange(0, 1899));
  const auto before = fs::file_size(P("cam/db.sqlite"));

  Error err = db->Optimize();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_LT(fs::file_size(P("cam/db.sqlite")) * 4, before);
  // The rows that were left are still there, and the index still works.
  EXPECT_EQ(Reader(P("cam/db.sqlite")).Timestamps().size(), 100u);
  EXPECT_FALSE(db->Set(5000, 1, 0, 1, 1, "x.ts"));
  EXPECT_EQ(db->GetFilesRange(5000, 5000).value, std::vector<std::string>{"x.ts"});
}

TEST_F(DvrDbTest, OpeningAnExistingIndexKeepsItsRows) {
  {
    auto db = Open("cam");
    ASSERT_NE(db, nullptr);
    ASSERT_FALSE(db->Set(100, 1, 0, 10, 2000, "a.ts"));
    ASSERT_FALSE(db->Set(200, 2, 10, 10, 2000, "b.ts"));
  }
  auto db = Open("cam");
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(Sorted(db->GetFilesRange(0, 1000).value), (std::vector<std::string>{"a.ts", "b.ts"}));
  Reader r(P("cam/db.sqlite"));
  EXPECT_EQ(r.Query("select * from segments order by timestamp"),
            (Rows{{"100", "1", "0", "10", "2000", "a.ts"}, {"200", "2", "10", "10", "2000", "b.ts"}}));
  EXPECT_EQ(r.Query("select count(*) from sqlite_master"), (Rows{{"1"}}));
}

// A query that fails (the table dropped behind the index's back) gives
// every copy back. The free copies are checked before each further call, so
// a lost copy fails the test instead of blocking it.
TEST_F(DvrDbTest, FailedQueryGivesItsCopyBack) {
  auto db = Open("cam");
  ASSERT_NE(db, nullptr);
  ASSERT_FALSE(db->Set(100, 1, 0, 1, 1, "a.ts"));
  Reader r(P("cam/db.sqlite"));
  r.Exec("drop table segments");

  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(DvrDbPeer::FreeCopies(*db), kAllCopiesFree) << "call " << i;
    auto [files, err] = db->GetFilesRange(0, 1000);
    EXPECT_EQ(err.Text(), "no such table: segments");
    EXPECT_TRUE(files.empty());
  }
  ASSERT_EQ(DvrDbPeer::FreeCopies(*db), kAllCopiesFree);
  EXPECT_EQ(db->Set(200, 1, 0, 1, 1, "b.ts").Text(), "no such table: segments");
  EXPECT_EQ(db->DeleteRange(0, 1000).Text(), "no such table: segments");
  EXPECT_EQ(db->DeleteFileRows(0, 1000, {"a.ts"}).Text(), "no such table: segments");
  EXPECT_EQ(sqlite3_get_autocommit(DvrDbPeer::Connection(*db)), 1) << "a transaction was left open";
  ASSERT_EQ(DvrDbPeer::FreeCopies(*db), kAllCopiesFree);

  // With the table back, the same copies work again.
  r.Exec("create table segments(timestamp INTEGER PRIMARY KEY, id INTEGER, offset INTEGER, size INTEGER, "
         "duration INTEGER, file TEXT)");
  ASSERT_FALSE(db->Set(300, 1, 0, 1, 1, "c.ts"));
  auto [files, err] = db->GetFilesRange(0, 1000);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(files, std::vector<std::string>{"c.ts"});
}

// A row whose file cannot be read as text fails the whole call, even after
// a good row has been read, and gives the copy back.
TEST_F(DvrDbTest, FailedRowReadGivesNoPartOfTheListAndItsCopyBack) {
  auto db = Open("cam");
  ASSERT_NE(db, nullptr);
  ASSERT_FALSE(db->Set(100, 1, 0, 1, 1, "a.ts"));
  ASSERT_FALSE(db->Set(300, 3, 0, 1, 1, "c.ts"));
  Reader(P("cam/db.sqlite")).Exec("insert into segments values (200, 2, 0, 1, 1, NULL)");

  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(DvrDbPeer::FreeCopies(*db), kAllCopiesFree) << "call " << i;
    auto [files, err] = db->GetFilesRange(0, 1000);
    EXPECT_EQ(err.Text(), "sql: Scan error on column index 0, name \"file\": converting NULL to string is unsupported");
    EXPECT_TRUE(files.empty());
  }
  ASSERT_EQ(DvrDbPeer::FreeCopies(*db), kAllCopiesFree);
  auto [files, err] = db->GetFilesRange(300, 1000);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(files, std::vector<std::string>{"c.ts"});
}

// Tests run as root, so permission bits cannot make a place unwritable; a
// path below a regular file, a directory in the place of the database file,
// a file that is no database and a table without a column that a statement
// needs take its place.
// Each directory NewDvrDb makes, and the database file, is synced into
// the directory that holds it, through the file interface it is given; a
// sync that fails fails the opening.
TEST_F(DvrDbTest, NewDvrDbMakesItsEntriesDurable) {
  auto env = std::make_shared<testing::HookedEnv>();
  std::vector<std::string> synced;
  std::string failing;
  env->syncDir = [&](const std::string& dir, const testing::HookedEnv::DiskCall& disk) {
    synced.push_back(dir);
    return dir == failing ? platform::Error::Sys("sync", dir, EIO) : disk();
  };
  fs::create_directories(P("idx"));
  const struct {
    std::string path;
    std::vector<std::string> synced;  // in any order
    std::string failing;
  } cases[] = {
      {"idx/a/cam", {"idx/a/cam", "idx/a", "idx"}, ""},
      {"idx/a/cam", {"idx/a/cam"}, ""},
      {"idx/b//cam/./", {"idx/b/cam", "idx/b", "idx"}, ""},
      {"idx/c", {"idx/c"}, "idx/c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    synced.clear();
    failing = c.failing.empty() ? "" : P(c.failing);
    auto [db, err] = NewDvrDb(P(c.path), *env);
    std::vector<std::string> want;
    for (const std::string& d : c.synced) want.push_back(P(d));
    EXPECT_THAT(synced, ::testing::UnorderedElementsAreArray(want));
    if (c.failing.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_EQ(db, nullptr);
      EXPECT_EQ(err.Text(), "sync " + failing + ": input/output error");
    }
  }
}

TEST_F(DvrDbTest, NewDvrDbFailures) {
  const struct {
    const char* what;
    std::function<void()> setup;
    std::string path;
    std::string text;
    int errnum;
  } cases[] = {
      {"index directory below a regular file", [&] { std::ofstream(P("plain")) << "x"; }, "plain/cam",
       "mkdir " + P("plain") + ": not a directory", ENOTDIR},
      {"database file that is a directory", [&] { fs::create_directories(P("a/db.sqlite")); }, "a",
       "unable to open database file: is a directory", EISDIR},
      {"database file that is no database",
       [&] {
         fs::create_directory(P("b"));
         std::ofstream(P("b/db.sqlite")) << std::string(4096, 'x');
       },
       "b", "file is not a database", 0},
      {"table without the offset column",
       [&] {
         fs::create_directory(P("c"));
         Reader(P("c/db.sqlite"))
             .Exec("create table segments(timestamp INTEGER PRIMARY KEY, id INTEGER, off INTEGER, "
                   "size INTEGER, duration INTEGER, file TEXT)");
       },
       "c", "no such column: offset", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.setup();
    auto [db, err] = NewDvrDb(P(c.path));
    EXPECT_EQ(db, nullptr);
    EXPECT_EQ(err.Text(), c.text);
    EXPECT_EQ(err.Errno(), c.errnum);
  }
}

// With every descriptor in use (many cameras at once), SQLite only says
// "unable to open database file"; the error says why.
TEST_F(DvrDbTest, IndexThatFindsNoFreeDescriptorSaysSo) {
  fs::create_directory(P("cam"));
  std::shared_ptr<DvrDb> db;
  Error err;
  {
    testing::NoFreeDescriptors none;
    auto opened = NewDvrDb(P("cam"));
    db = opened.value;
    err = opened.err;
  }
  EXPECT_EQ(db, nullptr);
  EXPECT_EQ(err.Text(), "unable to open database file: too many open files");
  EXPECT_EQ(err.Errno(), EMFILE);
  // Once descriptors are free again, the index opens.
  EXPECT_NE(Open("cam"), nullptr);
}

// Threads add rows, list files, delete and compact on one index at once.
// There are more readers than copies of the reading statement, and each
// listing takes many steps, so a compaction that did not wait for the
// connection would meet a listing half read.
TEST_F(DvrDbTest, ConcurrentCallsOnOneIndex) {
  auto db = Open("cam");
  ASSERT_NE(db, nullptr);
  constexpr int kListed = 200;  // rows 0.. in files of their own, listed by the readers
  for (int i = 0; i < kListed; ++i) ASSERT_FALSE(db->Set(i, i, 0, 1, 1, platform::fmt::Sprintf("l%d.ts", i)));

  constexpr int kWriters = 3;
  constexpr int kRows = 150;
  constexpr int kReaders = 5;
  std::vector<int> failures(kWriters + kReaders + 1, 0);
  std::atomic<int> readersLeft = kReaders;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kRows; ++i) {
        if (db->Set((w + 1) * 100000 + i, i, 0, 1, 1, platform::fmt::Sprintf("w%d.ts", w))) ++failures[w];
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      int& bad = failures[kWriters + r];
      for (int i = 0; i < 40; ++i) {
        auto [files, err] = db->GetFilesRange(0, kListed - 1);
        std::set<std::string> seen(files.begin(), files.end());
        if (err || files.size() != kListed || seen.size() != kListed) ++bad;
      }
      --readersLeft;
    });
  }
  // Compacts while the readers run (and at least once), a bounded number
  // of times.
  threads.emplace_back([&] {
    int& bad = failures[kWriters + kReaders];
    for (int i = 0; i < 5000 && (i == 0 || readersLeft.load() > 0); ++i) {
      if (db->DeleteRange(1000000, 2000000)) ++bad;
      if (db->Optimize()) ++bad;
    }
  });
  for (auto& t : threads) t.join();

  for (std::size_t i = 0; i < failures.size(); ++i) EXPECT_EQ(failures[i], 0) << "thread " << i;
  EXPECT_EQ(DvrDbPeer::FreeCopies(*db), kAllCopiesFree);
  EXPECT_EQ(Reader(P("cam/db.sqlite")).Timestamps().size(), static_cast<std::size_t>(kListed + kWriters * kRows));
  EXPECT_EQ(Sorted(db->GetFilesRange(100000, 999999).value), (std::vector<std::string>{"w0.ts", "w1.ts", "w2.ts"}));
}

}  // namespace
}  // namespace dvr
