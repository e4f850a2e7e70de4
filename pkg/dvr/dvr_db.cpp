#include <sqlite3.h>

#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <utility>

#include "pkg/dvr/dvr_db.h"
#include "pkg/dvr/dvr_db_internal.h"
#include "platform/fmt.h"
#include "platform/path.h"

namespace dvr {

using platform::Error;
using platform::Result;

namespace {

constexpr const char* kCreateTable =
    "\n"
    "\tcreate table if not exists segments(\n"
    "\t\ttimestamp INTEGER PRIMARY KEY,\n"
    "\t\tid INTEGER,\n"
    "\t\toffset INTEGER,\n"
    "\t\tsize INTEGER,\n"
    "\t\tduration INTEGER,\n"
    "\t\tfile TEXT\n"
    "\t);";

// How long a statement waits for another connection's lock before it fails
// with "database is locked".
constexpr int kBusyTimeoutMs = 5000;
// The page cache's size, counted in pages.
constexpr int kCachePages = 10485760;

// What every connection gets first, one statement at a time...
std::vector<std::string> connectionDefaults() {
  return {
      "PRAGMA busy_timeout = " + std::to_string(kBusyTimeoutMs) + ";",
      "PRAGMA locking_mode = NORMAL;",
      "PRAGMA synchronous = NORMAL;",
  };
}

// ...and then the index's own settings, as one text. The rollback journal
// is a file beside the index ("db.sqlite-journal", deleted at each
// commit): a statement that fails part-way (a full disk) is
// rolled back, and a process killed part-way through a commit leaves the
// journal behind, so that whoever opens the index next rolls the commit
// back instead of finding a half-written file. synchronous=EXTRA syncs the
// journal before the index is changed, the index before the journal goes,
// and the journal's directory after it went: a commit is on disk when it
// returns, and a power loss leaves either the old or the new index (with
// FULL, the journal's removal could still be lost, and the next opener
// would roll the last commit back). The file is not memory-mapped, so that
// a page the file system cannot provide is an error of the statement rather
// than a SIGBUS.
std::string connectionSettings() {
  return "PRAGMA journal_mode=DELETE;\n"
         "PRAGMA synchronous=EXTRA;\n"
         "PRAGMA temp_store=MEMORY;\n"
         "PRAGMA mmap_size=0;\n"
         "PRAGMA cache_size=" +
         std::to_string(kCachePages) +
         ";\n"
         "PRAGMA optimize;";
}

constexpr const char* kOptimize =
    "vacuum;\n"
    "PRAGMA optimize;";

constexpr const char* kSetText = "insert or ignore into segments values (?, ?, ?, ?, ?, ?);";
constexpr const char* kGetOneText = "select * from segments order by abs(timestamp-?) limit 1;";
constexpr const char* kGetRangeText =
    "select * from segments where timestamp >= ? and timestamp <= ? order by timestamp;";
constexpr const char* kGetFilesRangeText =
    "select distinct(file) from segments where timestamp >= ? and timestamp <= ?;";
constexpr const char* kDeleteRangeText = "delete from segments where timestamp >= ? and timestamp <= ?;";
constexpr const char* kUpdateOffsetText =
    "update segments set offset = (offset - ?) where timestamp >= ? and file = ?;";
constexpr const char* kHasText = "select 1 from segments where timestamp = ?;";
constexpr const char* kDeleteFileRowsText =
    "delete from segments where timestamp >= ? and timestamp <= ? and file = ?;";

// The transactions of SetAll and DeleteFileRows. "begin immediate" takes
// the write lock at the start, so that a busy index fails before any row
// rather than part-way.
constexpr const char* kBeginText = "begin immediate;";
constexpr const char* kCommitText = "commit;";
constexpr const char* kRollbackText = "rollback;";

constexpr std::size_t kReadingCopies = 3;
constexpr std::size_t kWritingCopies = 1;

// The connection's last error. When the operating system refused a file
// (SQLite's "unable to open database file" for too many open files, or a
// "disk I/O error"), its reason follows, and the errno is kept.
Error sqliteError(sqlite3* db) {
  const int code = sqlite3_errcode(db);
  const int sys = sqlite3_system_errno(db);
  if (sys != 0 && (code == SQLITE_CANTOPEN || code == SQLITE_IOERR)) return Error::Sys(sqlite3_errmsg(db), "", sys);
  return Error::New(sqlite3_errmsg(db));
}

// Runs every statement of sql in turn; the first failure stops it.
Error exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return {};
  return sqliteError(db);
}

struct closeDb {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using dbHandle = std::unique_ptr<sqlite3, closeDb>;

// The database file of the index in dir, with doubled separators and dot
// elements cleaned away. SQLite opens it as a plain file name, with its
// ordinary private cache.
std::string databaseFile(const std::string& dir) {
  return platform::path::JoinPath(dir, "db.sqlite");
}

// SQLite's text for a file or directory it may not write.
constexpr const char* kReadOnlyText = "attempt to write a readonly database";

// The refusal of an index that SQLite could open for reading only. SQLite
// does that quietly when the file cannot be opened for writing (a read-only
// mount, a file without write permission); the reason is asked of env.
Error readOnlyError(FileEnv& env, const std::string& file) {
  if (Error err = env.CanWrite(file)) return Error::Sys(kReadOnlyText, file, err.Errno());
  return Error::New(std::string(kReadOnlyText) + " " + file);
}

// Opens one connection to file and gives it the index's settings. On a
// failure the connection is closed again. An index that could be opened
// for reading only is refused: every commit would fail, after the store
// had written the bytes that its rows were to name.
Result<dbHandle> connect(FileEnv& env, const std::string& file) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  dbHandle db(raw);
  if (rc != SQLITE_OK) return {nullptr, db ? sqliteError(db.get()) : Error::New(sqlite3_errstr(rc))};
  if (sqlite3_db_readonly(db.get(), "main") == 1) return {nullptr, readOnlyError(env, file)};
  for (const std::string& pragma : connectionDefaults()) {
    if (Error err = exec(db.get(), pragma.c_str())) return {nullptr, err};
  }
  if (Error err = exec(db.get(), connectionSettings().c_str())) return {nullptr, err};
  return {std::move(db), {}};
}

// Whether SQLite can make the rollback journal beside the index file: in a
// directory that cannot be written it opens the file for writing all the
// same, and every commit fails, after the store had written the bytes that
// its rows were to name. A table is made in a transaction that is rolled
// back: that needs the journal and leaves the file as it was.
Error probeJournal(sqlite3* db, FileEnv& env, const std::string& file) {
  if (Error err = exec(db, "begin immediate;")) return err;
  Error err = exec(db, "create table journal_probe(x);");
  // SQLite tells a directory it may not write by its code alone; the
  // reason is asked of env.
  const bool dirDenied = err && sqlite3_errcode(db) == SQLITE_READONLY;
  if (sqlite3_get_autocommit(db) == 0) (void)exec(db, "rollback;");
  if (!err) return {};
  if (dirDenied) {
    if (Error why = env.CanWrite(platform::path::DirPath(file))) err = Error::Sys(kReadOnlyText, "", why.Errno());
  }
  return platform::fmt::Errorf("cannot make the rollback journal beside %s: %w", file, err);
}

Result<dbHandle> makeDb(FileEnv& env, const std::string& source) {
  auto [db, err] = connect(env, source);
  if (err) return {nullptr, err};
  if (Error createErr = exec(db.get(), kCreateTable)) return {nullptr, createErr};
  if (Error probeErr = probeJournal(db.get(), env, source)) return {nullptr, probeErr};
  return {std::move(db), {}};
}

}  // namespace

namespace internal {

// A pool of prepared copies of one statement: the free copies wait in c_,
// which has room for all of them. take() waits while none is free;
// checkin() never waits (and never allocates, so it is safe on every way
// out).
class stmt {
 public:
  explicit stmt(std::size_t copies) { c_.reserve(copies); }
  ~stmt() {
    for (sqlite3_stmt* s : c_) sqlite3_finalize(s);
  }
  stmt(const stmt&) = delete;
  stmt& operator=(const stmt&) = delete;

  sqlite3_stmt* take() {
    std::unique_lock lock(mu_);
    free_.wait(lock, [this] { return !c_.empty(); });
    sqlite3_stmt* s = c_.back();
    c_.pop_back();
    return s;
  }

  void checkin(sqlite3_stmt* s) {
    {
      std::lock_guard lock(mu_);
      c_.push_back(s);
    }
    free_.notify_one();
  }

  std::size_t freeCopies() {
    std::lock_guard lock(mu_);
    return c_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable free_;
  std::vector<sqlite3_stmt*> c_;
};

struct stmtSet {
  ~stmtSet() {
    for (sqlite3_stmt* s : {begin, commit, rollback}) sqlite3_finalize(s);
  }
  // Used by the transactions of SetAll and DeleteFileRows, with the
  // connection held.
  sqlite3_stmt* begin = nullptr;
  sqlite3_stmt* commit = nullptr;
  sqlite3_stmt* rollback = nullptr;
  std::unique_ptr<stmt> setStmt;
  std::unique_ptr<stmt> getOneStmt;
  std::unique_ptr<stmt> getRangeStmt;
  std::unique_ptr<stmt> getFilesRangeStmt;
  std::unique_ptr<stmt> deleteRangeStmt;
  std::unique_ptr<stmt> updateOffsetStmt;
  std::unique_ptr<stmt> hasStmt;
  std::unique_ptr<stmt> deleteFileRowsStmt;
};

namespace {

// Prepares text n times into a new pool. On a failure the copies made so
// far are finalized with the pool.
Result<std::unique_ptr<stmt>> makeStmt(sqlite3* db, std::size_t n, const char* text) {
  auto pool = std::make_unique<stmt>(n);
  for (std::size_t i = 0; i < n; ++i) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db, text, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
      sqlite3_finalize(s);
      return {nullptr, sqliteError(db)};
    }
    pool->checkin(s);
  }
  return {std::move(pool), {}};
}

// Prepares every statement of the set. getOne, getRange and updateOffset
// are never run here: they are prepared all the same because SQLite checks
// a statement's table and columns when it prepares it, so an index whose
// table does not accept them is refused when it is opened.
Result<std::unique_ptr<stmtSet>> newStmtSet(sqlite3* db, std::size_t readingCopies, std::size_t writingCopies) {
  auto set = std::make_unique<stmtSet>();
  const struct {
    std::unique_ptr<stmt> stmtSet::*field;
    std::size_t copies;
    const char* text;
  } pools[] = {
      {&stmtSet::setStmt, writingCopies, kSetText},
      {&stmtSet::getOneStmt, readingCopies, kGetOneText},
      {&stmtSet::getRangeStmt, readingCopies, kGetRangeText},
      {&stmtSet::getFilesRangeStmt, readingCopies, kGetFilesRangeText},
      {&stmtSet::deleteRangeStmt, writingCopies, kDeleteRangeText},
      {&stmtSet::updateOffsetStmt, writingCopies, kUpdateOffsetText},
      {&stmtSet::hasStmt, readingCopies, kHasText},
      {&stmtSet::deleteFileRowsStmt, writingCopies, kDeleteFileRowsText},
  };
  for (const auto& p : pools) {
    auto [pool, err] = makeStmt(db, p.copies, p.text);
    if (err) return {nullptr, err};
    (*set).*p.field = std::move(pool);
  }
  for (const auto& [field, text] : {std::pair{&stmtSet::begin, kBeginText}, std::pair{&stmtSet::commit, kCommitText},
                                    std::pair{&stmtSet::rollback, kRollbackText}}) {
    if (sqlite3_prepare_v3(db, text, -1, SQLITE_PREPARE_PERSISTENT, &((*set).*field), nullptr) != SQLITE_OK) {
      return {nullptr, sqliteError(db)};
    }
  }
  return {std::move(set), {}};
}

// One statement copy in use. It is taken from its pool before the
// connection, and on the way out it is reset (so no statement is left
// running on the connection) and cleared, the connection is released and
// the copy goes back to its pool.
class lease {
 public:
  lease(stmt& pool, std::mutex& conn) : pool_(pool), s_(pool.take()), conn_(conn) {}
  ~lease() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
    conn_.unlock();
    pool_.checkin(s_);
  }
  lease(const lease&) = delete;
  lease& operator=(const lease&) = delete;

  sqlite3_stmt* get() const { return s_; }

 private:
  stmt& pool_;
  sqlite3_stmt* s_;
  std::unique_lock<std::mutex> conn_;
};

// Binds values to the parameters 1, 2, ... of s.
Error bindInt64s(sqlite3* db, sqlite3_stmt* s, std::initializer_list<std::int64_t> values) {
  int i = 1;
  for (std::int64_t v : values) {
    if (sqlite3_bind_int64(s, i++, v) != SQLITE_OK) return sqliteError(db);
  }
  return {};
}

// Steps s to its end.
Error run(sqlite3* db, sqlite3_stmt* s) {
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return sqliteError(db);
  return {};
}

// Column col of the current row as text; NULL is no text.
Result<std::string> columnText(sqlite3* db, sqlite3_stmt* rows, int col) {
  if (sqlite3_column_type(rows, col) == SQLITE_NULL) {
    const char* name = sqlite3_column_name(rows, col);
    return {{},
            platform::fmt::Errorf("sql: Scan error on column index %d, name %q: converting NULL to string is unsupported",
                                  col, std::string(name != nullptr ? name : ""))};
  }
  const unsigned char* text = sqlite3_column_text(rows, col);
  if (text == nullptr) return {{}, sqliteError(db)};
  return {std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(rows, col))),
          {}};
}

// Appends the first column of every remaining row of rows to list. Any
// failure gives an empty list.
Result<std::vector<std::string>> fetch(std::vector<std::string> list, sqlite3* db, sqlite3_stmt* rows) {
  for (;;) {
    int rc = sqlite3_step(rows);
    if (rc == SQLITE_DONE) return {std::move(list), {}};
    if (rc != SQLITE_ROW) return {{}, sqliteError(db)};
    auto [text, err] = columnText(db, rows, 0);
    if (err) return {{}, err};
    list.push_back(std::move(text));
  }
}

}  // namespace

sqlite3* DvrDbPeer::Connection(DvrDb& db) { return db.db_; }

std::vector<std::size_t> DvrDbPeer::FreeCopies(DvrDb& db) {
  const stmtSet& st = *db.st_;
  return {st.setStmt->freeCopies(),          st.getOneStmt->freeCopies(),      st.getRangeStmt->freeCopies(),
          st.getFilesRangeStmt->freeCopies(), st.deleteRangeStmt->freeCopies(), st.updateOffsetStmt->freeCopies(),
          st.hasStmt->freeCopies(),          st.deleteFileRowsStmt->freeCopies()};
}

}  // namespace internal

DvrDb::DvrDb() = default;

DvrDb::~DvrDb() {
  // The statements go before the connection they belong to.
  st_.reset();
  if (db_ != nullptr) sqlite3_close(db_);
}

namespace {

// Binds one row to the insert statement s and runs it.
Error insertRow(sqlite3* db, sqlite3_stmt* s, const SegmentRow& r) {
  if (Error err = internal::bindInt64s(db, s, {r.timestamp, r.id, r.offset, r.size, r.duration})) return err;
  if (sqlite3_bind_text64(s, 6, r.file.data(), r.file.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
    return sqliteError(db);
  }
  return internal::run(db, s);
}

}  // namespace

Error DvrDb::Set(std::int64_t timestamp, std::int64_t id, std::int64_t offset, std::int64_t size,
                 std::int64_t duration, const std::string& file) {
  internal::lease q(*st_->setStmt, conn_);
  return insertRow(db_, q.get(), {timestamp, id, offset, size, duration, file});
}

namespace {

// Runs step once for each of n items in one transaction, with the
// connection held by the caller's lease: all of it, or on a failure none.
Error transaction(sqlite3* db, const internal::stmtSet& st, std::size_t n,
                  const std::function<Error(std::size_t)>& step) {
  auto once = [db](sqlite3_stmt* s) {
    Error err = internal::run(db, s);
    sqlite3_reset(s);
    return err;
  };
  if (Error err = once(st.begin)) return err;
  Error err;
  for (std::size_t i = 0; i < n && !err; ++i) err = step(i);
  if (!err) err = once(st.commit);
  // A failed statement or commit may have ended the transaction itself
  // (SQLite rolls back on a full disk, for one); otherwise it is rolled back
  // here, which puts back every page the transaction changed.
  if (err && sqlite3_get_autocommit(db) == 0) (void)once(st.rollback);
  return err;
}

}  // namespace

Error DvrDb::SetAll(const std::vector<SegmentRow>& rows) {
  if (rows.empty()) return {};
  internal::lease q(*st_->setStmt, conn_);
  return transaction(db_, *st_, rows.size(), [&](std::size_t i) {
    Error err = insertRow(db_, q.get(), rows[i]);
    sqlite3_reset(q.get());
    return err;
  });
}

Error DvrDb::DeleteFileRows(std::int64_t from, std::int64_t to, const std::vector<std::string>& files) {
  if (files.empty()) return {};
  internal::lease q(*st_->deleteFileRowsStmt, conn_);
  return transaction(db_, *st_, files.size(), [&](std::size_t i) {
    Error err = internal::bindInt64s(db_, q.get(), {from, to});
    if (!err && sqlite3_bind_text64(q.get(), 3, files[i].data(), files[i].size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
                    SQLITE_OK) {
      err = sqliteError(db_);
    }
    if (!err) err = internal::run(db_, q.get());
    sqlite3_reset(q.get());
    return err;
  });
}

Result<bool> DvrDb::Has(std::int64_t timestamp) {
  internal::lease q(*st_->hasStmt, conn_);
  if (Error err = internal::bindInt64s(db_, q.get(), {timestamp})) return {false, err};
  const int rc = sqlite3_step(q.get());
  if (rc == SQLITE_ROW) return {true, {}};
  if (rc == SQLITE_DONE) return {false, {}};
  return {false, sqliteError(db_)};
}

Result<std::vector<std::string>> DvrDb::GetFilesRange(std::int64_t from, std::int64_t to) {
  std::vector<std::string> files;
  internal::lease q(*st_->getFilesRangeStmt, conn_);
  if (Error err = internal::bindInt64s(db_, q.get(), {from, to})) return {{}, err};
  return internal::fetch(std::move(files), db_, q.get());
}

Error DvrDb::DeleteRange(std::int64_t from, std::int64_t to) {
  internal::lease q(*st_->deleteRangeStmt, conn_);
  if (Error err = internal::bindInt64s(db_, q.get(), {from, to})) return err;
  return internal::run(db_, q.get());
}

Error DvrDb::Optimize() {
  std::lock_guard lock(conn_);
  return exec(db_, kOptimize);
}

Result<std::shared_ptr<DvrDb>> NewDvrDb(const std::string& path, FileEnv& env) {
  // Each directory made, and the database file, is synced into the
  // directory that holds it: the entries from path up to the directory
  // that holds the outermost one made.
  std::string top = path;
  auto outermost = [&top, made = false](const std::string& dir) mutable -> Error {
    if (!std::exchange(made, true)) top = platform::path::DirPath(dir);
    return {};
  };
  if (Error err = env.MkdirAll(path, kDirMode, outermost)) return {nullptr, err};

  auto [db, err] = makeDb(env, databaseFile(path));
  if (err) return {nullptr, err};
  // From here the index owns the connection: a failure below closes it
  // together with whatever statements were prepared.
  std::shared_ptr<DvrDb> index(new DvrDb());
  index->db_ = db.release();
  if (Error syncErr = SyncDirsUpTo(env, platform::path::CleanPath(path), top)) return {nullptr, syncErr};

  auto [st, stErr] = internal::newStmtSet(index->db_, kReadingCopies, kWritingCopies);
  if (stErr) return {nullptr, stErr};
  index->st_ = std::move(st);
  return {std::move(index), {}};
}

}  // namespace dvr
