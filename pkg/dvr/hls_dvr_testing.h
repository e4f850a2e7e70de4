// Helpers for the archive writer's tests: a logger that keeps its lines,
// a fixture with a scratch archive and a staging helper, and readers for
// the hour files and the index.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <source_location>
#include <span>
#include <string_view>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "pkg/dvr/dvr_db.h"
#include "pkg/dvr/dvr_env.h"
#include "pkg/dvr/hls_dvr.h"
#include "pkg/dvr/dvr_db_internal.h"
#include "pkg/dvr/hls_dvr_internal.h"
#include "pkg/hls/hls.h"
#include "platform/testing/tempdir.h"

namespace dvr::testing {

struct LogLine {
  std::int8_t level;
  std::string text;
  friend bool operator==(const LogLine&, const LogLine&) = default;
  friend std::ostream& operator<<(std::ostream& os, const LogLine& l) {
    return os << "{" << int(l.level) << ", \"" << l.text << "\"}";
  }
};

inline LogLine Debug(std::string t) { return {mivolog::kLevelDebug, std::move(t)}; }
inline LogLine Info(std::string t) { return {mivolog::kLevelInfo, std::move(t)}; }
inline LogLine Warn(std::string t) { return {mivolog::kLevelWarn, std::move(t)}; }
inline LogLine Error(std::string t) { return {mivolog::kLevelError, std::move(t)}; }

// Keeps every line logged through it, in order.
class CaptureLog : public mivolog::Logger, public std::enable_shared_from_this<CaptureLog> {
 public:
  void Out(std::int8_t level, const std::string& text, std::source_location) override {
    std::lock_guard lock(mu_);
    lines_.push_back({level, text});
  }
  mivolog::Option GetOption() override { return {}; }
  platform::Error InitWith(const std::vector<mivolog::ModOption>&) override { return {}; }
  mivolog::LoggerPtr WithPrefix(const std::string&) override { return shared_from_this(); }
  void Sync() override {}

  // The lines logged since the last Take.
  std::vector<LogLine> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<LogLine> lines_;
};

// One index row: timestamp, id, offset, size, duration, file.
using Row = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::string>;

// Every row of the index file, by timestamp, read through a connection of
// its own as the media server would.
inline std::vector<Row> IndexRows(const std::filesystem::path& dbFile) {
  std::vector<Row> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(dbFile.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "open " << dbFile << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* s = nullptr;
  const char* sql = "select timestamp, id, offset, size, duration, file from segments order by timestamp";
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db);
  } else {
    while (sqlite3_step(s) == SQLITE_ROW) {
      rows.emplace_back(sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1), sqlite3_column_int64(s, 2),
                        sqlite3_column_int64(s, 3), sqlite3_column_int64(s, 4),
                        reinterpret_cast<const char*>(sqlite3_column_text(s, 5)));
    }
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return rows;
}

// SQLite's own check of the index file: "ok" for a sound database. The file
// is opened for writing, as the next store would open it, so that a commit
// that a killed process left half done is rolled back first.
inline std::string IntegrityCheck(const std::filesystem::path& dbFile) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(dbFile.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    out = std::string("open: ") + sqlite3_errmsg(db);
  } else {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr) != SQLITE_OK) {
      out = sqlite3_errmsg(db);
    } else {
      while (sqlite3_step(s) == SQLITE_ROW) {
        if (!out.empty()) out += "\n";
        out += reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
      }
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return out;
}

// What the media server relies on, checked on the archive of the stream
// directory `stream` and its index file: the index is sound, every row's
// (file, offset, size) reads back exactly want(row), and the rows of one
// hour file never share a byte.
inline void ExpectArchiveSound(const std::string& stream, const std::filesystem::path& dbFile,
                               const std::function<std::string(const Row&)>& want) {
  EXPECT_EQ(IntegrityCheck(dbFile), "ok");
  std::map<std::string, std::vector<std::pair<std::int64_t, std::int64_t>>> ranges;
  for (const Row& row : IndexRows(dbFile)) {
    const auto& [ts, id, offset, size, duration, file] = row;
    std::ifstream in(stream + "/" + file, std::ios::binary);
    std::string got(static_cast<std::size_t>(std::max<std::int64_t>(size, 0)), '\0');
    in.seekg(offset);
    in.read(got.data(), static_cast<std::streamsize>(got.size()));
    EXPECT_TRUE(in && in.gcount() == size) << "segment " << id << " (" << file << " at " << offset << ", " << size
                                           << " bytes) is not in its file";
    EXPECT_TRUE(got == want(row)) << "segment " << id << " (" << file << " at " << offset << ") reads back other bytes";
    ranges[file].emplace_back(offset, offset + size);
  }
  for (auto& [file, r] : ranges) {
    std::sort(r.begin(), r.end());
    for (std::size_t i = 1; i < r.size(); ++i) {
      EXPECT_LE(r[i - 1].second, r[i].first) << file << ": rows share bytes at " << r[i].first;
    }
  }
}

// The disk, DiskFileEnv(), with a hook for every call of the interface,
// FileEnv's and those of the EnvFiles it opens, that tests set to trace
// calls or make them fail. A hook, when set, runs in place of the disk's
// call and is given the path (a staged segment's name for readStaged) and
// that call (disk), which it may make or not; the hook's error is the
// call's. A call that gives a value gives the disk's when the hook made
// the disk's call, else none. Unlock and StartWriteback give no error: a
// hook's is dropped.
class HookedEnv final : public FileEnv {
 public:
  using DiskCall = std::function<platform::Error()>;
  using FileCall = std::function<platform::Error(const std::string& path, const DiskCall& disk)>;
  // FileEnv's calls.
  FileCall open;  // OpenAppend
  FileCall mkdirAll;
  FileCall syncDir;
  FileCall unlink;
  FileCall removeDir;
  FileCall readStaged;
  FileCall isDir;
  FileCall hasEntries;
  FileCall canWrite;
  // The calls of the files it opened.
  FileCall lock;
  FileCall unlock;
  FileCall size;
  FileCall readAt;
  FileCall append;
  FileCall truncate;
  FileCall startWriteback;
  FileCall sync;
  FileCall close;

  // Every hook, by the name of its call.
  std::vector<std::pair<std::string, FileCall*>> Hooks() {
    return {{"open", &open},       {"mkdirAll", &mkdirAll},
            {"syncDir", &syncDir}, {"unlink", &unlink},
            {"removeDir", &removeDir}, {"readStaged", &readStaged},
            {"isDir", &isDir},     {"hasEntries", &hasEntries},
            {"canWrite", &canWrite}, {"lock", &lock},
            {"unlock", &unlock},   {"size", &size},
            {"readAt", &readAt},   {"append", &append},
            {"truncate", &truncate}, {"startWriteback", &startWriteback},
            {"sync", &sync},       {"close", &close}};
  }

  platform::Result<std::unique_ptr<EnvFile>> OpenAppend(const std::string& path, bool readable) override {
    auto [file, err] = value<std::unique_ptr<EnvFile>>(open, path, [&] { return disk()->OpenAppend(path, readable); });
    if (err) return {nullptr, err};
    return {std::make_unique<hookedFile>(*this, std::move(file)), {}};
  }
  platform::Error MkdirAll(const std::string& path, std::uint32_t perm,
                           const std::function<platform::Error(const std::string&)>& made) override {
    return run(mkdirAll, path, [&] { return disk()->MkdirAll(path, perm, made); });
  }
  platform::Error SyncDir(const std::string& dir) override {
    return run(syncDir, dir, [&] { return disk()->SyncDir(dir); });
  }
  platform::Error Unlink(const std::string& path) override {
    return run(unlink, path, [&] { return disk()->Unlink(path); });
  }
  platform::Error RemoveDir(const std::string& dir) override {
    return run(removeDir, dir, [&] { return disk()->RemoveDir(dir); });
  }
  platform::Result<filesystemlayer::SharedBytes> ReadStaged(const std::string& name) override {
    return value<filesystemlayer::SharedBytes>(readStaged, name, [&] { return disk()->ReadStaged(name); });
  }
  platform::Result<bool> IsDir(const std::string& path) override {
    return value<bool>(isDir, path, [&] { return disk()->IsDir(path); });
  }
  platform::Result<bool> HasEntries(const std::string& dir) override {
    return value<bool>(hasEntries, dir, [&] { return disk()->HasEntries(dir); });
  }
  platform::Error CanWrite(const std::string& path) override {
    return run(canWrite, path, [&] { return disk()->CanWrite(path); });
  }

 private:
  static const std::shared_ptr<FileEnv>& disk() { return DiskFileEnv(); }
  static platform::Error run(const FileCall& hook, const std::string& path, const DiskCall& call) {
    return hook ? hook(path, call) : call();
  }
  // run for a call that gives a value as well.
  template <class T, class Call>
  static platform::Result<T> value(const FileCall& hook, const std::string& path, const Call& call) {
    T got{};
    platform::Error err = run(hook, path, [&] {
      auto [v, callErr] = call();
      got = std::move(v);
      return callErr;
    });
    if (err) return {T{}, err};
    return {std::move(got), {}};
  }

  class hookedFile final : public EnvFile {
   public:
    hookedFile(HookedEnv& env, std::unique_ptr<EnvFile> file) : env_(env), file_(std::move(file)) {}
    const std::string& Path() const override { return file_->Path(); }
    platform::Error Lock() override { return run(env_.lock, Path(), [&] { return file_->Lock(); }); }
    void Unlock() override {
      (void)run(env_.unlock, Path(), [&] {
        file_->Unlock();
        return platform::Error();
      });
    }
    platform::Result<std::int64_t> Size() override {
      return value<std::int64_t>(env_.size, Path(), [&] { return file_->Size(); });
    }
    platform::Error ReadAt(std::int64_t offset, std::span<char> buf) override {
      return run(env_.readAt, Path(), [&] { return file_->ReadAt(offset, buf); });
    }
    platform::Error Append(std::string_view data) override {
      return run(env_.append, Path(), [&] { return file_->Append(data); });
    }
    platform::Error Truncate(std::int64_t size) override {
      return run(env_.truncate, Path(), [&] { return file_->Truncate(size); });
    }
    void StartWriteback(std::int64_t offset, std::int64_t size) override {
      (void)run(env_.startWriteback, Path(), [&] {
        file_->StartWriteback(offset, size);
        return platform::Error();
      });
    }
    platform::Error Sync() override { return run(env_.sync, Path(), [&] { return file_->Sync(); }); }
    platform::Error Close() override { return run(env_.close, Path(), [&] { return file_->Close(); }); }

   private:
    HookedEnv& env_;
    std::unique_ptr<EnvFile> file_;
  };
};

// A hook that fails with EIO, as operation op, on path and leaves every
// other call to the disk; the failed call is made first when made is true
// (a close that fails still closes).
inline HookedEnv::FileCall FailOn(std::string op, std::string path, bool made = false) {
  return [op, path, made](const std::string& p, const HookedEnv::DiskCall& disk) {
    if (p != path) return disk();
    if (made) (void)disk();
    return platform::Error::Sys(op, p, EIO);
  };
}

// While it lives, the process can open no further descriptor: every open
// fails with EMFILE, as with many cameras running at once.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    // The undefined-behaviour sanitizer checks an object's dynamic type
    // the first time it meets the type, through a pipe it makes: an error
    // is made and copied while it still can.
    const platform::Error sample = platform::Error::Sys("open", "", EMFILE);
    platform::Error copy = sample;
    // The same holds for the store's lazily made package values.
    (void)DiskFileEnv();
    (void)dvrFileLayer();
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    // Every descriptor below the lowest free one is in use.
    const int lowest = ::dup(0);
    ::close(lowest);
    rlimit none = saved_;
    none.rlim_cur = static_cast<rlim_t>(lowest);
    if (::setrlimit(RLIMIT_NOFILE, &none) != 0) ADD_FAILURE() << "setrlimit";
  }
  ~NoFreeDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  NoFreeDescriptors(const NoFreeDescriptors&) = delete;
  NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

 private:
  rlimit saved_{};
};

// Unix milliseconds of a UTC calendar time.
inline std::int64_t Ms(int y, int mo, int d, int h, int mi = 0, int s = 0, int ms = 0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             dvrUtcLocation().Date(y, mo, d, h, mi, s, ms * 1000000).time_since_epoch())
      .count();
}

// n bytes that differ from those of any other seed.
inline std::string Payload(std::size_t n, unsigned seed) {
  std::string b(n, '\0');
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<char>((seed * 131u + i * 7u + (i >> 8)) & 0xff);
  return b;
}

// Another writer of a store's index: holds its write lock through a
// connection of its own from construction to Release (or its end). The
// store is made to fail at once on the lock instead of waiting for it.
class IndexWriteLock {
 public:
  IndexWriteLock(HlsDvr& store, const std::filesystem::path& dbFile) {
    sqlite3_busy_timeout(internal::DvrDbPeer::Connection(internal::HlsDvrPeer::Index(store)), 0);
    if (sqlite3_open(dbFile.c_str(), &db_) != SQLITE_OK ||
        sqlite3_exec(db_, "begin immediate", nullptr, nullptr, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "lock " << dbFile << ": " << sqlite3_errmsg(db_);
    }
  }
  ~IndexWriteLock() { Release(); }
  IndexWriteLock(const IndexWriteLock&) = delete;
  IndexWriteLock& operator=(const IndexWriteLock&) = delete;

  void Release() {
    if (db_ == nullptr) return;
    if (sqlite3_exec(db_, "commit", nullptr, nullptr, nullptr) != SQLITE_OK) ADD_FAILURE() << sqlite3_errmsg(db_);
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
};

class ArchiveTest : public ::testing::Test {
 protected:
  // Segments are staged in memory, as the import stages them.
  static void SetUpTestSuite() { hls::SetUseMemoryAsDiskFlag(true); }

  std::string P(const std::string& rel = "") const {
    return rel.empty() ? dir_.path().string() : dir_.path().string() + "/" + rel;
  }

  // A store of stream "cam" below P("out"), logging to log_, reaching the
  // disk through env (the disk when null).
  std::shared_ptr<HlsDvr> NewStore(mock::Duration depth, const std::string& idx = "", const std::string& out = "out",
                                   std::shared_ptr<FileEnv> env = nullptr) {
    auto [store, err] = NewHlsDvr(P(out), idx.empty() ? "" : P(idx), "cam", depth, taskpool::DefaultPool(),
                                  {[this, env](DvrOption* o) {
                                    o->Log = log_;
                                    o->Env = env;
                                  }});
    EXPECT_FALSE(err) << err.Text();
    return store;
  }

  // Stages data, hands it over as segment seq starting at startMs, and
  // drops the staged copy, as the import does.
  static void Hand(HlsDvr& store, std::int64_t seq, std::int64_t startMs, const std::string& data,
                   double durationSec = 2.0, bool force = false) {
    static std::atomic<int> next{0};
    const std::string name = "cam/seg-" + std::to_string(next++);
    auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    ASSERT_FALSE(hls::hlsFileLayer()->WriteFile(name, {bytes, data.size()}, 0644));
    store.OnHlsMakeTs({"close", "cam", name, seq, durationSec, startMs, force});
    ASSERT_FALSE(hls::hlsFileLayer()->Remove(name));
  }

  // The rows of the segments handed over so far, read back from the index:
  // the store is first made to insert the rows it keeps back.
  static std::vector<Row> StoredRows(HlsDvr& store, const std::filesystem::path& dbFile) {
    internal::HlsDvrPeer::InsertPendingRows(store);
    return IndexRows(dbFile);
  }

  // Every file and directory below root, relative to it, sorted.
  static std::vector<std::string> Tree(const std::string& root) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      out.push_back(std::filesystem::relative(it->path(), root).string() + (it->is_directory() ? "/" : ""));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  static std::string Read(const std::string& path) { return platform::testing::ReadFileText(path); }

  platform::testing::TempDir dir_{"hls_dvr_test_"};
  std::shared_ptr<CaptureLog> log_ = std::make_shared<CaptureLog>();
};

}  // namespace dvr::testing
