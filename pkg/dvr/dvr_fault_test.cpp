// The archive under real faults: a file system that fills up during an
// import, an import process killed part-way (also at each write of the
// index), and the order in which files and index reach the disk. Whatever
// happens, every index row must read back exactly its segment's bytes, no
// two rows may share bytes, and the index must stay a sound database that
// later imports keep filling.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <linux/capability.h>
#include <sched.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pkg/dvr/hls_dvr.h"
#include "pkg/dvr/hls_dvr_testing.h"
#include "pkg/hls/hls.h"

namespace dvr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ArchiveTest;
using testing::ExpectArchiveSound;
using testing::IndexRows;
using testing::Ms;
using testing::Payload;
using testing::Row;

// Segment seq of an import: its start time, its length (one in four up to
// maxSize, the others up to 3000 bytes) and its bytes.
struct Segments {
  std::int64_t start;
  std::int64_t spacingMs;
  std::size_t maxSize;

  std::int64_t StartOf(std::int64_t seq) const { return start + seq * spacingMs; }
  std::size_t SizeOf(std::int64_t seq) const {
    return 1 + static_cast<std::size_t>(seq * 7919) % (seq % 4 == 0 ? maxSize : 3000);
  }
  std::string BytesOf(std::int64_t seq) const { return Payload(SizeOf(seq), static_cast<unsigned>(seq)); }
  // What a row must read back: the bytes of the segment it was made for.
  std::string Want(const Row& r) const {
    const auto& [ts, id, offset, size, duration, file] = r;
    if (ts != StartOf(id)) {
      return "<row " + std::to_string(ts) + " does not belong to segment " + std::to_string(id) + ">";
    }
    return BytesOf(id);
  }
};

// Hands segment seq over as the import does (a clean-up first whenever the
// hour changes), with a list line of its own when force is set; no
// assertion, so that a forked child can use it too.
void ImportOne(HlsDvr& store, const Segments& segs, std::int64_t seq, std::int64_t& lastHour, bool force = false) {
  const std::int64_t start = segs.StartOf(seq);
  const std::int64_t hour = start / 3600'000;
  if (hour != lastHour) store.CleanOld(dvrUtcLocation().UnixMilli(start), 0);
  lastHour = hour;
  const std::string name = "fault/" + std::to_string(::getpid()) + "-" + std::to_string(seq);
  const std::string data = segs.BytesOf(seq);
  if (platform::Error err =
          hls::hlsFileLayer()->WriteFile(name, {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}, 0644)) {
    ADD_FAILURE() << err.Text();
  }
  store.OnHlsMakeTs({"close", "cam", name, seq, 2.0, start, force});
  EXPECT_FALSE(hls::hlsFileLayer()->Remove(name));
}

std::set<std::int64_t> Indexed(const fs::path& dbFile) {
  std::set<std::int64_t> ids;
  for (const Row& r : IndexRows(dbFile)) ids.insert(std::get<1>(r));
  return ids;
}

std::string SelfPath() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).string();
}

// An SQLite VFS over the default one that calls a hook before each write,
// truncation and sync of a file, before each removal of one, and before
// each sync of a directory (SQLite opens the directory of a file it has
// created or removed to sync it; that opening is hooked). While it lives
// it is the default VFS, so the indexes opened meanwhile go through it.
// The hook is given the operation ("write", "truncate", "sync", "delete"
// or "dirsync") and the file's name (for "dirsync", the directory's). It
// gives SQLITE_OK to let the operation go on, or the error code that the
// operation then fails with in its place.
class HookedVfs {
 public:
  using Hook = std::function<int(const char* op, const std::string& path)>;

  explicit HookedVfs(Hook hook) : hook_(std::move(hook)), real_(sqlite3_vfs_find(nullptr)) {
    vfs_ = *real_;
    vfs_.pNext = nullptr;
    vfs_.zName = "hooked";
    vfs_.pAppData = this;
    vfs_.szOsFile = static_cast<int>(sizeof(file)) + real_->szOsFile;
    vfs_.xOpen = &open;
    vfs_.xDelete = &remove;
    if (sqlite3_vfs_register(&vfs_, 1) != SQLITE_OK) ADD_FAILURE() << "register the VFS";
    active_ = this;
    realOpenDirectory_ = reinterpret_cast<openDirectoryFn>(real_->xGetSystemCall(real_, "openDirectory"));
    if (realOpenDirectory_ == nullptr ||
        real_->xSetSystemCall(real_, "openDirectory", reinterpret_cast<sqlite3_syscall_ptr>(&openDirectory)) !=
            SQLITE_OK) {
      ADD_FAILURE() << "hook the opening of directories";
    }
  }
  ~HookedVfs() {
    real_->xSetSystemCall(real_, "openDirectory", nullptr);  // back to SQLite's own
    active_ = nullptr;
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(real_, 1);
  }
  HookedVfs(const HookedVfs&) = delete;
  HookedVfs& operator=(const HookedVfs&) = delete;

 private:
  // The real file follows this header in the space SQLite gives.
  struct file {
    sqlite3_file base;
    HookedVfs* vfs;
    std::string* path;
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };
  static file* of(sqlite3_file* f) { return reinterpret_cast<file*>(f); }
  static const sqlite3_io_methods* realMethods(sqlite3_file* f) { return of(f)->real()->pMethods; }
  static int call(sqlite3_file* f, const char* op) { return of(f)->vfs->hook_(op, *of(f)->path); }

  // The unix VFS's openDirectory(file, &fd): opens the directory that holds
  // file, which its caller then syncs.
  using openDirectoryFn = int (*)(const char*, int*);
  static int openDirectory(const char* name, int* fd) {
    HookedVfs* self = active_;
    if (self->hook_("dirsync", fs::path(name).parent_path().string()) != SQLITE_OK) {
      *fd = -1;
      return SQLITE_CANTOPEN;
    }
    return self->realOpenDirectory_(name, fd);
  }

  static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
    auto* self = static_cast<HookedVfs*>(vfs->pAppData);
    file* hooked = of(f);
    hooked->base.pMethods = nullptr;
    const int rc = self->real_->xOpen(self->real_, name, hooked->real(), flags, outFlags);
    if (hooked->real()->pMethods != nullptr) {
      hooked->vfs = self;
      hooked->path = new std::string(name != nullptr ? name : "");
      hooked->base.pMethods = &kMethods;
    }
    return rc;
  }
  static int remove(sqlite3_vfs* vfs, const char* name, int syncDir) {
    auto* self = static_cast<HookedVfs*>(vfs->pAppData);
    if (const int rc = self->hook_("delete", name); rc != SQLITE_OK) return rc;
    return self->real_->xDelete(self->real_, name, syncDir);
  }

  static int close(sqlite3_file* f) {
    const int rc = realMethods(f)->xClose(of(f)->real());
    delete of(f)->path;
    return rc;
  }
  static int read(sqlite3_file* f, void* p, int n, sqlite3_int64 at) {
    return realMethods(f)->xRead(of(f)->real(), p, n, at);
  }
  static int write(sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
    if (const int rc = call(f, "write"); rc != SQLITE_OK) return rc;
    return realMethods(f)->xWrite(of(f)->real(), p, n, at);
  }
  static int truncate(sqlite3_file* f, sqlite3_int64 size) {
    if (const int rc = call(f, "truncate"); rc != SQLITE_OK) return rc;
    return realMethods(f)->xTruncate(of(f)->real(), size);
  }
  static int sync(sqlite3_file* f, int flags) {
    if (const int rc = call(f, "sync"); rc != SQLITE_OK) return rc;
    return realMethods(f)->xSync(of(f)->real(), flags);
  }
  static int fileSize(sqlite3_file* f, sqlite3_int64* size) { return realMethods(f)->xFileSize(of(f)->real(), size); }
  static int lock(sqlite3_file* f, int level) { return realMethods(f)->xLock(of(f)->real(), level); }
  static int unlock(sqlite3_file* f, int level) { return realMethods(f)->xUnlock(of(f)->real(), level); }
  static int checkReservedLock(sqlite3_file* f, int* out) {
    return realMethods(f)->xCheckReservedLock(of(f)->real(), out);
  }
  static int fileControl(sqlite3_file* f, int op, void* arg) {
    return realMethods(f)->xFileControl(of(f)->real(), op, arg);
  }
  static int sectorSize(sqlite3_file* f) { return realMethods(f)->xSectorSize(of(f)->real()); }
  static int deviceCharacteristics(sqlite3_file* f) { return realMethods(f)->xDeviceCharacteristics(of(f)->real()); }

  // Version 1: no shared memory (the index keeps no write-ahead log) and no
  // memory map (it is switched off).
  static constexpr sqlite3_io_methods kMethods = {
      1,     &close,      &read,      &write,       &truncate,   &sync, &fileSize, &lock, &unlock, &checkReservedLock,
      &fileControl, &sectorSize, &deviceCharacteristics, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

  // The VFS that SQLite's directory openings reach: one at a time.
  static inline HookedVfs* active_ = nullptr;

  Hook hook_;
  sqlite3_vfs* real_;
  openDirectoryFn realOpenDirectory_ = nullptr;
  sqlite3_vfs vfs_{};
};

// ---- a file system that fills up ----

class DiskFullTest : public ArchiveTest {
 protected:
  void TearDown() override {
    for (const std::string& m : mounts_) ::umount2(m.c_str(), MNT_DETACH);
  }

  // A tmpfs of the given size at P(name). False when none can be mounted.
  bool MountTmpfs(const std::string& name, const std::string& size) {
    const std::string dir = P(name);
    fs::create_directories(dir);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) return false;
    mounts_.push_back(dir);
    return true;
  }

  std::vector<std::string> mounts_;
};

// Runs in a mount namespace of its own: the test starts itself again under
// `unshare -m`, and that run mounts its small file systems.
TEST_F(DiskFullTest, FullDiskLosesOnlyTheSegmentsThatDidNotFit) {
  if (getenv("DVR_FAULT_INSIDE") == nullptr) {
    const std::string self = SelfPath();
    if (self.empty() || ::system("unshare -m true >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "no mount namespace can be made here";
    }
    const std::string cmd = "DVR_FAULT_INSIDE=1 unshare -m --propagation private '" + self +
                            "' --gtest_filter=DiskFullTest.FullDiskLosesOnlyTheSegmentsThatDidNotFit 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    std::array<char, 4096> buf;
    for (std::size_t n; (n = ::fread(buf.data(), 1, buf.size(), p)) > 0;) out.append(buf.data(), n);
    const int status = ::pclose(p);
    if (out.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << out;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    return;
  }

  const struct {
    const char* name;
    std::size_t maxSize;  // the longest segment
    bool indexOnFullDisk;
    mock::Duration depth;
    std::int64_t spacingMs;
  } cases[] = {
      {"segments up to 40000 bytes, index on the full disk", 40000, true, 1000h, 60'000},
      {"segments up to 3000 bytes, index on the full disk", 3000, true, 1000h, 60'000},
      {"segments up to 40000 bytes, index on another disk", 40000, false, 1000h, 60'000},
      {"clean-ups while the disk is full", 40000, true, 2h, 2 * 60'000},
  };
  constexpr std::size_t kDisk = 512 * 1024;
  constexpr std::size_t kBallast = 200 * 1024;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string disk = "disk" + std::to_string(n);
    if (!MountTmpfs(disk, std::to_string(kDisk))) GTEST_SKIP() << "mount tmpfs: " << std::strerror(errno);
    // Room given back once the disk has filled up.
    std::ofstream(P(disk + "/ballast"), std::ios::binary) << std::string(kBallast, 'b');
    const std::string idx = c.indexOnFullDisk ? "" : P("idx" + std::to_string(n));
    const std::string stream = P(disk + "/out/cam");
    const fs::path dbFile = (c.indexOnFullDisk ? stream : idx + "/cam") + "/db.sqlite";
    ++n;

    auto [store, err] = NewHlsDvr(P(disk + "/out"), idx, "cam", c.depth, taskpool::DefaultPool(),
                                  {[this](DvrOption* o) { o->Log = log_; }});
    ASSERT_FALSE(err) << err.Text();
    store->Start();
    const Segments segs{Ms(2024, 3, 5, 7), c.spacingMs, c.maxSize};
    std::int64_t lastHour = -1;
    auto want = [&](const Row& r) { return segs.Want(r); };

    // Three times what the disk holds.
    std::int64_t seq = 0;
    for (std::size_t bytes = 0; bytes < 3 * kDisk; bytes += segs.SizeOf(seq++)) ImportOne(*store, segs, seq, lastHour);
    const std::int64_t filling = seq;
    // The rows the store kept back go in now, while the disk is still full.
    internal::HlsDvrPeer::InsertPendingRows(*store);
    ASSERT_TRUE(store->Err()) << "the disk never filled up";
    EXPECT_THAT(store->Err().Text(), ::testing::StartsWith("segment "));
    {
      SCOPED_TRACE("disk full");
      ExpectArchiveSound(stream, dbFile, want);
    }
    const auto lost = filling - static_cast<std::int64_t>(Indexed(dbFile).size());
    EXPECT_GT(lost, 0);

    // Space again: every further segment is stored and indexed.
    fs::remove(P(disk + "/ballast"));
    for (const std::int64_t end = seq + 4; seq < end; ++seq) {
      ImportOne(*store, segs, seq, lastHour);
      internal::HlsDvrPeer::InsertPendingRows(*store);
      EXPECT_EQ(Indexed(dbFile).count(seq), 1u) << "segment " << seq << " after space was freed";
    }
    {
      SCOPED_TRACE("space freed");
      ExpectArchiveSound(stream, dbFile, want);
    }
    store->Stop();
    ExpectArchiveSound(stream, dbFile, want);
  }
}

// ---- an import killed part-way ----

class KilledImportTest : public ArchiveTest {};

TEST_F(KilledImportTest, KilledImportLeavesASoundArchiveThatARerunCompletes) {
  const struct {
    int sig;
    int after;  // segments handed over before the signal is sent
  } cases[] = {{SIGTERM, 150}, {SIGINT, 260}, {SIGKILL, 370}};
  const Segments segs{Ms(2024, 3, 5, 7, 50), 5'000, 30000};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(strsignal(c.sig));
    const std::string out = P("run" + std::to_string(n++));
    const std::string stream = out + "/cam";
    const fs::path dbFile = stream + "/db.sqlite";
    auto open = [&] {
      auto [store, err] = NewHlsDvr(out, "", "cam", 1000h, taskpool::DefaultPool(),
                                    {[this](DvrOption* o) { o->Log = log_; }});
      EXPECT_FALSE(err) << err.Text();
      return store;
    };

    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The import: a byte down the pipe after each segment, never waiting
      // for the reader.
      ::close(progress[0]);
      ::fcntl(progress[1], F_SETFL, O_NONBLOCK);
      auto store = open();
      if (!store) ::_exit(2);
      store->Start();
      std::int64_t lastHour = -1;
      for (std::int64_t seq = 0; seq < 1'000'000; ++seq) {
        ImportOne(*store, segs, seq, lastHour);
        if (::write(progress[1], "x", 1) < 0 && errno != EAGAIN) ::_exit(3);
      }
      ::_exit(0);
    }
    ::close(progress[1]);
    int seen = 0;
    char buf[64];
    while (seen < c.after) {
      const ssize_t got = ::read(progress[0], buf, sizeof buf);
      if (got <= 0) break;
      seen += static_cast<int>(got);
    }
    ::kill(pid, c.sig);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(progress[0]);
    ASSERT_GE(seen, c.after) << "the import ended early";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << "status " << status;

    auto want = [&](const Row& r) { return segs.Want(r); };
    {
      SCOPED_TRACE("killed");
      ExpectArchiveSound(stream, dbFile, want);
    }
    // The rows kept back were lost with the process, and at most the
    // segment in hand besides.
    const auto stored = Indexed(dbFile);
    EXPECT_GE(stored.size() + kPendingRowsLimit, static_cast<std::size_t>(seen));

    // The run again, to past where the killed one got.
    const std::int64_t total = *stored.rbegin() + 50;
    auto store = open();
    ASSERT_NE(store, nullptr);
    store->Start();
    std::int64_t lastHour = -1;
    for (std::int64_t seq = 0; seq < total; ++seq) ImportOne(*store, segs, seq, lastHour);
    store->Stop();
    EXPECT_FALSE(store->Err()) << store->Err().Text();
    SCOPED_TRACE("run again");
    ExpectArchiveSound(stream, dbFile, want);
    const auto all = Indexed(dbFile);
    for (std::int64_t seq = 0; seq < total; ++seq) EXPECT_EQ(all.count(seq), 1u) << "segment " << seq;
  }
}

// ---- an import killed at each write of its index ----

// A store's index, its pages counted.
std::int64_t PageCount(HlsDvr& store) {
  sqlite3* conn = internal::DvrDbPeer::Connection(internal::HlsDvrPeer::Index(store));
  sqlite3_stmt* s = nullptr;
  std::int64_t pages = -1;
  if (sqlite3_prepare_v2(conn, "PRAGMA page_count", -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
    pages = sqlite3_column_int64(s, 0);
  }
  sqlite3_finalize(s);
  return pages;
}

// Whether the index file holds the segments table.
bool HasTable(const fs::path& dbFile) {
  sqlite3* db = nullptr;
  bool found = false;
  if (sqlite3_open_v2(dbFile.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "select 1 from sqlite_master where name = 'segments'", -1, &s, nullptr) == SQLITE_OK) {
      found = sqlite3_step(s) == SQLITE_ROW;
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return found;
}

// One import whose process dies at a write of the index: the first
// `before` segments are stored and their rows committed, then the index
// writes are counted while `during` more segments are handed over and,
// when cleanAtMs is set, a clean-up at that time runs.
struct KillCase {
  const char* name;
  mock::Duration depth;
  Segments segs;
  int before;
  int during;
  std::optional<std::int64_t> cleanAtMs;
  bool countFromOpen;  // the index's creation counts too
  bool splitsPages;    // the counted part makes the index grow by pages
  std::int64_t keptAfterMs;  // every segment starting later ends up indexed
};

class KilledIndexWriteTest : public ArchiveTest {
 protected:
  static constexpr int kKilled = 77;

  std::shared_ptr<HlsDvr> Open(const std::string& out, mock::Duration depth) {
    auto [store, err] =
        NewHlsDvr(out, "", "cam", depth, taskpool::DefaultPool(), {[this](DvrOption* o) { o->Log = log_; }});
    EXPECT_FALSE(err) << err.Text();
    return store;
  }

  // Runs the case in a child process that dies (exit status kKilled) right
  // before index write number killAt, counted from 1, or else goes to the
  // end and exits with 0. Gives the status and what the child reported:
  // one line per index write it counted, then the page counts before and
  // after the counted part.
  std::pair<int, std::string> RunChild(const KillCase& c, const std::string& out, long killAt) {
    int report[2];
    if (::pipe(report) != 0) return {-1, "pipe"};
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(report[0]);
      std::string lines;
      long writes = 0;
      bool counting = c.countFromOpen;
      HookedVfs vfs([&](const char* op, const std::string& path) {
        if (!counting) return SQLITE_OK;
        if (++writes == killAt) ::_exit(kKilled);
        lines += std::string(op) + " " + fs::path(path).filename().string() + "\n";
        return SQLITE_OK;
      });
      auto store = Open(out, c.depth);
      if (!store) ::_exit(2);
      store->Start();
      std::int64_t lastHour = -1;
      int seq = 0;
      for (; seq < c.before; ++seq) ImportOne(*store, c.segs, seq, lastHour);
      internal::HlsDvrPeer::InsertPendingRows(*store);
      const std::int64_t pagesBefore = PageCount(*store);
      counting = true;
      for (; seq < c.before + c.during; ++seq) ImportOne(*store, c.segs, seq, lastHour);
      if (c.cleanAtMs) store->CleanOld(dvrUtcLocation().UnixMilli(*c.cleanAtMs), 0);
      counting = false;
      lines += "pages " + std::to_string(pagesBefore) + " " + std::to_string(PageCount(*store)) + "\n";
      if (::write(report[1], lines.data(), lines.size()) != static_cast<ssize_t>(lines.size())) ::_exit(3);
      ::_exit(0);
    }
    ::close(report[1]);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(report[0]);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return {-1, "fork"};
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), got};
  }
};

// The import is killed right before each write, sync, truncation or
// removal of the index's files (the database and its journal) in turn: the
// index is sound afterwards, every row reads back its segment, and the
// import run again over the same segments completes the archive.
TEST_F(KilledIndexWriteTest, KilledAtEachIndexWriteLeavesASoundIndexThatARerunCompletes) {
  const std::int64_t t0 = Ms(2024, 3, 5, 7);
  const KillCase cases[] = {
      {"the first commit of a new index", 1000h, {t0, 2'000, 3000}, 0, 16, {}, true, false, INT64_MIN},
      {"a commit that splits the root page", 1000h, {t0, 2'000, 3000}, 96, 16, {}, false, true, INT64_MIN},
      {"a commit that splits a leaf page", 1000h, {t0, 2'000, 3000}, 208, 16, {}, false, true, INT64_MIN},
      {"the clean-up's deletion and the VACUUM after it", 1h, {t0, 60'000, 3000}, 180, 0, Ms(2024, 3, 5, 11, 30),
       false, false, Ms(2024, 3, 5, 9)},
  };
  int n = 0;
  for (const KillCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = P("case" + std::to_string(n++));
    auto [status, report] = RunChild(c, dir + "/count", LONG_MAX);
    ASSERT_EQ(status, 0) << report;
    std::vector<std::string> writes;
    std::int64_t pagesBefore = 0, pagesAfter = 0;
    for (std::size_t pos = 0, end; (end = report.find('\n', pos)) != std::string::npos; pos = end + 1) {
      const std::string line = report.substr(pos, end - pos);
      if (line.starts_with("pages ")) {
        ASSERT_EQ(std::sscanf(line.c_str(), "pages %ld %ld", &pagesBefore, &pagesAfter), 2) << line;
      } else {
        writes.push_back(line);
      }
    }
    ASSERT_FALSE(writes.empty());
    if (c.splitsPages) {
      EXPECT_GT(pagesAfter, pagesBefore) << "no page was split";
    }
    auto want = [&](const Row& r) { return c.segs.Want(r); };

    for (long k = 1; k <= static_cast<long>(writes.size()); ++k) {
      SCOPED_TRACE("killed before index write " + std::to_string(k) + " of " + std::to_string(writes.size()) + ": " +
                   writes[k - 1]);
      const std::string out = dir + "/" + std::to_string(k);
      const std::string stream = out + "/cam";
      const fs::path dbFile = stream + "/db.sqlite";
      auto [killed, childReport] = RunChild(c, out, k);
      ASSERT_EQ(killed, kKilled) << childReport;
      {
        SCOPED_TRACE("killed");
        // A kill before the table's creation was committed leaves an index
        // without it; the next store creates it.
        if (HasTable(dbFile)) {
          ExpectArchiveSound(stream, dbFile, want);
        } else {
          EXPECT_EQ(testing::IntegrityCheck(dbFile), "ok");
        }
      }

      auto store = Open(out, c.depth);
      if (!store) continue;
      store->Start();
      std::int64_t lastHour = -1;
      const int total = c.before + c.during;
      for (int seq = 0; seq < total; ++seq) ImportOne(*store, c.segs, seq, lastHour);
      if (c.cleanAtMs) store->CleanOld(dvrUtcLocation().UnixMilli(*c.cleanAtMs), 0);
      store->Stop();
      EXPECT_FALSE(store->Err()) << store->Err().Text();
      SCOPED_TRACE("run again");
      ExpectArchiveSound(stream, dbFile, want);
      const auto indexed = Indexed(dbFile);
      for (int seq = 0; seq < total; ++seq) {
        if (c.segs.StartOf(seq) > c.keptAfterMs) {
          EXPECT_EQ(indexed.count(seq), 1u) << "segment " << seq;
        }
      }
    }
  }
}

// ---- an import killed after list lines, before their rows ----

class KilledAfterListLinesTest : public ArchiveTest {};

// The timestamp lists below the stream directory, by name.
std::map<std::string, std::string> Lists(const std::string& stream) {
  std::map<std::string, std::string> lists;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(stream, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().extension() == ".txt") {
      lists[fs::relative(it->path(), stream).string()] = platform::testing::ReadFileText(it->path());
    }
  }
  return lists;
}

// A segment's list line is on disk before its bytes are written, and its
// row is committed with its group's, after the group's bytes are synced.
// An import killed right after each list line in turn, and one killed at
// each group's sync in turn (its bytes and lines written, its rows not yet
// committed), leave lines whose segments the import run again stores once
// more: it writes none of those lines twice. Its lists end up byte for
// byte as those of an import that was never killed.
TEST_F(KilledAfterListLinesTest, RerunWritesNoListLineTwice) {
  constexpr int kKilled = 77;
  // Across four hours: a line for the import's first segment, for the
  // first segment of each later hour file, and for every third segment
  // (a gap before it), so that a group holds several lines.
  const Segments segs{Ms(2024, 3, 5, 7, 40), 300'000, 3000};
  constexpr int kSegments = 40;
  auto forced = [](int seq) { return seq % 3 == 1; };
  auto open = [this](const std::string& out, std::shared_ptr<FileEnv> env = nullptr) {
    auto [store, err] = NewHlsDvr(out, "", "cam", 1000h, taskpool::DefaultPool(), {[this, env](DvrOption* o) {
                                    o->Log = log_;
                                    o->Env = env;
                                  }});
    EXPECT_FALSE(err) << err.Text();
    return store;
  };
  auto import = [&](HlsDvr& store) {
    store.Start();
    std::int64_t lastHour = -1;
    for (int seq = 0; seq < kSegments; ++seq) ImportOne(store, segs, seq, lastHour, forced(seq));
    store.Stop();
  };
  // The syncs of the reference import, of lists and of hour files.
  std::map<std::string, int> syncs;
  {
    auto env = std::make_shared<testing::HookedEnv>();
    env->sync = [&](const std::string& path, const testing::HookedEnv::DiskCall& disk) {
      ++syncs[fs::path(path).extension().string()];
      return disk();
    };
    auto store = open(P("ref"), env);
    ASSERT_NE(store, nullptr);
    import(*store);
    ASSERT_FALSE(store->Err()) << store->Err().Text();
  }
  const auto want = Lists(P("ref/cam"));
  int lines = 0;
  for (const auto& [name, text] : want) lines += static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  ASSERT_EQ(lines, 14);
  ASSERT_EQ(syncs[".txt"], lines);
  ASSERT_GE(syncs[".ts"], 4);

  for (const char* kind : {".txt", ".ts"}) {
    for (int k = 1; k <= syncs[kind]; ++k) {
      SCOPED_TRACE(std::string("killed after sync ") + std::to_string(k) + " of a " + kind + " file");
      const std::string out = P(std::string("run") + kind + std::to_string(k));
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        int synced = 0;
        auto env = std::make_shared<testing::HookedEnv>();
        env->sync = [&](const std::string& path, const testing::HookedEnv::DiskCall& disk) {
          platform::Error err = disk();
          if (path.ends_with(kind) && ++synced == k) ::_exit(kKilled);
          return err;
        };
        auto store = open(out, env);
        if (!store) ::_exit(2);
        import(*store);
        ::_exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kKilled) << "status " << status;

      auto store = open(out);
      ASSERT_NE(store, nullptr);
      import(*store);
      EXPECT_FALSE(store->Err()) << store->Err().Text();
      EXPECT_EQ(Lists(out + "/cam"), want);
      ExpectArchiveSound(out + "/cam", out + "/cam/db.sqlite", [&](const Row& r) { return segs.Want(r); });
      EXPECT_EQ(Indexed(out + "/cam/db.sqlite").size(), static_cast<std::size_t>(kSegments));
    }
  }
}

// ---- a call of the file interface that fails ----

class FailedFileCallTest : public ArchiveTest {};

// The first list below stream that holds a start time twice, with its
// text; "" when none does.
std::string ListWithALineTwice(const std::string& stream) {
  for (const auto& [name, text] : Lists(stream)) {
    std::set<std::string> lines;
    for (std::size_t pos = 0, nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
      if (!lines.insert(text.substr(pos, nl - pos)).second) return name + ": " + text;
    }
  }
  return "";
}

// Any call of the file interface, the first, a middle or the last of its
// kind in an import that spans four hours with clean-ups, fails once (EIO):
// the archive stays sound (or the store is not made), and the import run
// again stores every segment within the depth, with each list line once.
TEST_F(FailedFileCallTest, FailedCallLeavesASoundArchiveThatARerunCompletes) {
  const Segments segs{Ms(2024, 3, 5, 7, 40), 300'000, 3000};
  constexpr int kSegments = 40;
  const std::int64_t keptAfter = Ms(2024, 3, 5, 9);  // the last clean-up's threshold
  auto forced = [](int seq) { return seq % 3 == 1; };
  auto import = [&](const std::string& out, std::shared_ptr<FileEnv> env) {
    auto [store, err] = NewHlsDvr(out, "", "cam", 1h, taskpool::DefaultPool(), {[this, env](DvrOption* o) {
                                    o->Log = log_;
                                    o->Env = env;
                                  }});
    if (err) return err;
    store->Start();
    std::int64_t lastHour = -1;
    for (int seq = 0; seq < kSegments; ++seq) ImportOne(*store, segs, seq, lastHour, forced(seq));
    store->Stop();
    return store->Err();
  };
  // The calls of each kind in an import without faults.
  std::map<std::string, int> calls;
  {
    auto env = std::make_shared<testing::HookedEnv>();
    for (auto& [name, hook] : env->Hooks()) {
      *hook = [&calls, name](const std::string&, const testing::HookedEnv::DiskCall& disk) {
        ++calls[name];
        return disk();
      };
    }
    ASSERT_FALSE(import(P("ref"), env));
  }
  // Truncate is called only when a list line fails, RemoveDir when a
  // directory is left empty, CanWrite for an index that cannot be written.
  for (const char* name : {"open", "mkdirAll", "syncDir", "unlink", "readStaged", "isDir", "hasEntries", "lock",
                           "unlock", "size", "readAt", "append", "startWriteback", "sync", "close"}) {
    EXPECT_GT(calls[name], 0) << name << " is never called";
  }
  int n = 0;
  for (const auto& [name, count] : calls) {
    for (const int k : std::set<int>{1, (count + 1) / 2, count}) {
      SCOPED_TRACE("call " + std::to_string(k) + " of " + std::to_string(count) + " of " + name + " fails");
      const std::string out = P("run" + std::to_string(n++));
      auto env = std::make_shared<testing::HookedEnv>();
      for (auto& [hookName, hook] : env->Hooks()) {
        if (hookName != name) continue;
        *hook = [k, seen = 0](const std::string& path, const testing::HookedEnv::DiskCall& disk) mutable {
          if (++seen != k) return disk();
          return platform::Error::Sys("fail", path, EIO);
        };
      }
      (void)import(out, env);
      auto want = [&](const Row& r) { return segs.Want(r); };
      if (fs::exists(out + "/cam/db.sqlite")) {
        SCOPED_TRACE("failed");
        ExpectArchiveSound(out + "/cam", out + "/cam/db.sqlite", want);
      }
      const platform::Error again = import(out, nullptr);
      EXPECT_FALSE(again) << again.Text();
      SCOPED_TRACE("run again");
      ExpectArchiveSound(out + "/cam", out + "/cam/db.sqlite", want);
      EXPECT_EQ(ListWithALineTwice(out + "/cam"), "");
      const auto indexed = Indexed(out + "/cam/db.sqlite");
      for (int seq = 0; seq < kSegments; ++seq) {
        if (segs.StartOf(seq) > keptAfter) {
          EXPECT_EQ(indexed.count(seq), 1u) << "segment " << seq;
        }
      }
    }
  }
}

// ---- an index that can only be read ----

class ReadOnlyIndexTest : public ArchiveTest {};

// Takes the right to write files one does not have permission to write
// from this process, which tests run as root otherwise have.
std::string DropWriteOverride() {
  if (::geteuid() != 0) return "";
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return std::string("capget: ") + std::strerror(errno);
  data[0].effective &= ~(1u << CAP_DAC_OVERRIDE);
  if (::syscall(SYS_capset, &header, data) != 0) return std::string("capset: ") + std::strerror(errno);
  return "";
}

// Mounts dir again over itself, read-only, in a mount namespace of this
// process's own. Gives why it could not, or "".
std::string MountReadOnly(const std::string& dir) {
  if (::unshare(CLONE_NEWNS) != 0) return std::string("skip: unshare: ") + std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      ::mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
    return std::string("skip: mount: ") + std::strerror(errno);
  }
  return "";
}

// SQLite opens an index it cannot write for reading only, without a word;
// the store refuses it when it opens, before any byte reaches an hour file.
TEST_F(ReadOnlyIndexTest, ReadOnlyIndexIsRefusedWhenTheStoreOpens) {
  // Why the index file is refused, from its path.
  using Reason = std::function<std::string(const std::string& file)>;
  const auto readOnly = [](const std::string& why) -> Reason {
    return [why](const std::string& file) { return "attempt to write a readonly database " + file + ": " + why; };
  };
  const fs::perms readable = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  const struct {
    const char* name;
    // Run in the child before it opens the store; gives "" when done.
    std::function<std::string(const std::string& indexDir)> restrict;
    Reason reason;
  } cases[] = {
      {"read-only mount", MountReadOnly, readOnly("read-only file system")},
      {"file without write permission",
       [readable](const std::string& indexDir) {
         fs::permissions(indexDir + "/db.sqlite", readable);
         return DropWriteOverride();
       },
       readOnly("permission denied")},
      // The file can be written, but SQLite cannot make its journal beside it.
      {"directory without write permission",
       [readable](const std::string& indexDir) {
         fs::permissions(indexDir, readable | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);
         return DropWriteOverride();
       },
       [](const std::string& file) {
         return "cannot make the rollback journal beside " + file + ": attempt to write a readonly database: " +
                "permission denied";
       }},
  };
  const Segments segs{Ms(2024, 3, 5, 7), 2'000, 3000};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = P("case" + std::to_string(n) + "/out");
    const std::string idx = P("case" + std::to_string(n) + "/idx");
    ++n;
    auto open = [&] {
      return NewHlsDvr(out, idx, "cam", 1000h, taskpool::DefaultPool(), {[this](DvrOption* o) { o->Log = log_; }});
    };
    {
      auto [store, err] = open();
      ASSERT_FALSE(err) << err.Text();
      store->Start();
      std::int64_t lastHour = -1;
      ImportOne(*store, segs, 0, lastHour);
      store->Stop();
      ASSERT_FALSE(store->Err()) << store->Err().Text();
    }
    const auto before = Tree(out);
    const std::string hourFile = out + "/cam/2024/3/5/7.ts";
    const std::string bytes = Read(hourFile);

    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(report[0]);
      std::string said = c.restrict(idx + "/cam");
      if (said.empty()) {
        auto [store, err] = open();
        if (err) {
          said = "refused: " + err.Text();
        } else {
          store->Start();
          std::int64_t lastHour = -1;
          ImportOne(*store, segs, 1, lastHour);
          store->Stop();
          said = "opened; Err: " + store->Err().Text();
        }
      }
      const bool sent = ::write(report[1], said.data(), said.size()) == static_cast<ssize_t>(said.size());
      ::_exit(sent ? 0 : 3);
    }
    ::close(report[1]);
    std::string said;
    char buf[4096];
    for (ssize_t got; (got = ::read(report[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(got));
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << ": " << said;
    if (said.starts_with("skip: ")) {
      std::printf("[  SKIPPED ] %s: %s\n", c.name, said.c_str());
      continue;
    }
    EXPECT_EQ(said, "refused: db open failed: " + c.reason(idx + "/cam/db.sqlite"));
    EXPECT_EQ(Tree(out), before);
    EXPECT_TRUE(Read(hourFile) == bytes) << "bytes went into the hour file";
  }
}

// ---- a group of rows whose transaction fails ----

class GroupInsertTest : public ArchiveTest {};

// A group of rows whose transaction fails at one write of the index goes
// in row by row. That is said at warn, with the cause; as every row went
// in, it is no failure of the store.
TEST_F(GroupInsertTest, GroupThatFailsOnceGoesInRowByRowWithAWarning) {
  bool failNextWrite = false;
  HookedVfs vfs([&](const char* op, const std::string&) {
    if (std::string(op) != "write" || !failNextWrite) return SQLITE_OK;
    failNextWrite = false;
    return SQLITE_IOERR_WRITE;
  });
  auto store = NewStore(1000h);
  store->Start();
  const Segments segs{Ms(2024, 3, 5, 7), 2'000, 3000};
  std::int64_t lastHour = -1;
  const int limit = static_cast<int>(kPendingRowsLimit);
  for (int seq = 0; seq < limit - 1; ++seq) ImportOne(*store, segs, seq, lastHour);
  log_->Take();
  failNextWrite = true;
  ImportOne(*store, segs, limit - 1, lastHour);  // the group is full: its transaction runs
  EXPECT_FALSE(failNextWrite) << "the group's transaction wrote nothing";
  store->Stop();

  std::vector<std::string> warned;
  for (const testing::LogLine& l : log_->Take()) {
    EXPECT_LT(l.level, mivolog::kLevelError) << l.text;
    if (l.level == mivolog::kLevelWarn) warned.push_back(l.text);
  }
  EXPECT_THAT(warned, ::testing::ElementsAre(::testing::AllOf(
                          ::testing::StartsWith("DVR: inserting the rows of segments 0 to " +
                                                std::to_string(limit - 1) +
                                                " together failed, inserting them one by one: "),
                          ::testing::HasSubstr("disk I/O error"))));
  EXPECT_FALSE(store->Err()) << store->Err().Text();
  EXPECT_EQ(Indexed(P("out/cam/db.sqlite")).size(), kPendingRowsLimit);
  ExpectArchiveSound(P("out/cam"), P("out/cam/db.sqlite"), [&](const Row& r) { return segs.Want(r); });
}

// ---- the order in which the archive reaches the disk ----

class DurabilityOrderTest : public ArchiveTest {};

// The store's syncs are traced, and at each write of the index (every step
// of every commit) each file of the archive tree must be on disk as it is
// then: its bytes synced up to its size and its name synced into its
// directory, and so each directory's. So no row is committed before the
// bytes and the list line it names have reached the disk, with the names
// that lead to them. And each commit is on disk when it returns: the
// removal of the journal, which ends it, is synced into the journal's
// directory before the index is written again, and before the store is
// done (else a power loss after "archive synced" could bring the journal
// back, and the next opener would roll the last rows back).
TEST_F(DurabilityOrderTest, NoRowIsCommittedBeforeItsBytesAreOnDisk) {
  const std::string out = P("out");
  std::map<std::string, std::int64_t> syncedSize;              // file: its size at its last sync
  std::map<std::string, std::set<std::string>> syncedEntries;  // directory: its entries at its last sync
  std::vector<std::string> problems;
  std::vector<std::pair<std::string, std::string>> indexOps;  // operation, file or directory
  int indexWrites = 0;
  HookedVfs vfs([&](const char* op, const std::string& indexFile) {
    indexOps.emplace_back(op, indexFile);
    if (std::string(op) == "dirsync") return SQLITE_OK;
    ++indexWrites;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(out, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const fs::path& path = it->path();
      const std::string what = std::string(op) + " " + fs::path(indexFile).filename().string() + ": " +
                               fs::relative(path, out).string();
      if (syncedEntries[path.parent_path().string()].count(path.filename().string()) == 0) {
        problems.push_back(what + " is not synced into its directory");
      }
      if (it->is_regular_file()) {
        const auto synced = syncedSize.find(path.string());
        const auto size = static_cast<std::int64_t>(it->file_size());
        if (size > 0 && (synced == syncedSize.end() || synced->second != size)) {
          problems.push_back(what + " holds " + std::to_string(size) + " bytes, synced " +
                             (synced == syncedSize.end() ? "none" : std::to_string(synced->second)));
        }
      }
    }
    return SQLITE_OK;
  });
  auto env = std::make_shared<testing::HookedEnv>();
  env->sync = [&](const std::string& path, const testing::HookedEnv::DiskCall& disk) {
    platform::Error err = disk();
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (!err && !ec) syncedSize[path] = static_cast<std::int64_t>(size);
    return err;
  };
  env->syncDir = [&](const std::string& dir, const testing::HookedEnv::DiskCall& disk) {
    platform::Error err = disk();
    if (!err) {
      std::set<std::string>& names = syncedEntries[dir];
      names.clear();
      for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    }
    return err;
  };

  auto store = NewStore(1000h, "idx", "out", env);
  store->Start();
  // Across an hour, with a stop and a restart on the way.
  const Segments segs{Ms(2024, 3, 5, 7, 50), 20'000, 30000};
  constexpr int kSegments = 60;
  std::int64_t lastHour = -1;
  for (int seq = 0; seq < kSegments; ++seq) {
    if (seq == 25) store->Stop();
    ImportOne(*store, segs, seq, lastHour);
  }
  store->Stop();
  EXPECT_FALSE(store->Err()) << store->Err().Text();
  store.reset();

  EXPECT_GT(indexWrites, 0);
  const std::string journal = P("idx/cam/db.sqlite-journal");
  int commits = 0;
  long unsynced = -1;  // a journal removal not yet synced into its directory
  for (std::size_t i = 0; i < indexOps.size(); ++i) {
    const auto& [op, path] = indexOps[i];
    if (op == "dirsync") {
      if (path == P("idx/cam")) unsynced = -1;
      continue;
    }
    if (unsynced >= 0) {
      problems.push_back("the journal's removal (index operation " + std::to_string(unsynced) +
                         ") is not synced into its directory before " + op + " " + path);
      unsynced = -1;
    }
    if (op == "delete" && path == journal) {
      ++commits;
      unsynced = static_cast<long>(i);
    }
  }
  if (unsynced >= 0) problems.push_back("the last journal removal is never synced into its directory");
  EXPECT_GT(commits, 4);
  problems.resize(std::min<std::size_t>(problems.size(), 10));
  EXPECT_THAT(problems, ::testing::IsEmpty());
  EXPECT_EQ(IndexRows(P("idx/cam/db.sqlite")).size(), static_cast<std::size_t>(kSegments));
  ExpectArchiveSound(P("out/cam"), P("idx/cam/db.sqlite"), [&](const Row& r) { return segs.Want(r); });
}

}  // namespace
}  // namespace dvr
