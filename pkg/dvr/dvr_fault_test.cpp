// The archive under real faults: a file system that fills up during an
// import, and an import process killed part-way. Whatever happens, every
// index row must read back exactly its segment's bytes, no two rows may
// share bytes, and the index must stay a sound database that later
// imports keep filling.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pkg/dvr/dvr.h"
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
// maxSize, the others under the write buffer's size) and its bytes.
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
// hour changes); no assertion, so that a forked child can use it too.
void ImportOne(HlsDvr& store, const Segments& segs, std::int64_t seq, std::int64_t& lastHour) {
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
  store.OnHlsMakeTs({"close", "cam", name, seq, 2.0, start, false});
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
      {"segments under the buffer's size, index on the full disk", 3000, true, 1000h, 60'000},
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

}  // namespace
}  // namespace dvr
