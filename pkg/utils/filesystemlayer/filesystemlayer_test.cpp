#include "pkg/utils/filesystemlayer/filesystemlayer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fmt.h"
#include "platform/testing/tempdir.h"

namespace filesystemlayer {
namespace {

namespace fs = std::filesystem;
using platform::Error;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }

// ---- memory layer ----

TEST(FslMemoryTest, ReadFileGivesTheLastWrittenBytes) {
  const struct {
    const char* what;
    std::string data;
  } cases[] = {
      {"zero bytes", ""},
      {"text", "abc"},
      {"binary", std::string("\0\xff\x01\0", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FslMemory layer;
    ASSERT_FALSE(layer.WriteFile("cam/a.ts", B("earlier and longer content"), 0644));
    ASSERT_FALSE(layer.WriteFile("cam/a.ts", B(c.data), 0644));
    auto [got, err] = layer.ReadFile("cam/a.ts");
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(S(got), c.data);
  }
}

TEST(FslMemoryTest, ReadFileGivesACopy) {
  FslMemory layer;
  ASSERT_FALSE(layer.WriteFile("a", B("abc"), 0644));
  auto [first, err] = layer.ReadFile("a");
  ASSERT_FALSE(err);

  first[0] = 'X';
  EXPECT_EQ(S(layer.ReadFile("a").value), "abc");

  first[0] = 'a';
  ASSERT_FALSE(layer.WriteFile("a", B("xyz"), 0644));
  EXPECT_EQ(S(first), "abc");
  ASSERT_FALSE(layer.Remove("a"));
  EXPECT_EQ(S(first), "abc");
}

// WriteFileShared keeps the caller's buffer and ReadFileShared hands out
// that same buffer; the view outlives every later change of the name.
TEST(FslMemoryTest, SharedWritesAndReadsHoldOneBuffer) {
  FslMemory layer;
  auto buf = std::make_shared<Bytes>(B("segment bytes"));
  const std::uint8_t* bytes = buf->data();
  ASSERT_FALSE(layer.WriteFileShared("cam/a.ts", buf, 0644));

  auto [view, err] = layer.ReadFileShared("cam/a.ts");
  ASSERT_FALSE(err) << err.Text();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->data(), bytes);
  EXPECT_EQ(layer.ReadFileShared("cam/a.ts").value->data(), bytes);
  // The old read still copies, from the same bytes.
  EXPECT_EQ(S(layer.ReadFile("cam/a.ts").value), "segment bytes");

  // What each change returns is not what these cases check, only what it
  // does to the view given out before it: their results are dropped.
  const struct {
    const char* what;
    std::function<void(FslMemory&)> change;
  } changes[] = {
      {"WriteFile over the name", [](FslMemory& l) { (void)l.WriteFile("cam/a.ts", B("other"), 0644); }},
      {"WriteFileShared over the name",
       [](FslMemory& l) { (void)l.WriteFileShared("cam/a.ts", std::make_shared<Bytes>(B("other")), 0644); }},
      {"Create of the name", [](FslMemory& l) { (void)l.Create("cam/a.ts"); }},
      {"append through a handle", [](FslMemory& l) {
         auto h = l.Create("cam/b.ts").value;
         (void)l.Rename("cam/b.ts", "cam/a.ts");
         (void)l.WriteFileShared("cam/a.ts", std::make_shared<Bytes>(B("x")), 0644);
         auto v = l.ReadFileShared("cam/a.ts").value;
         (void)h->Write(B("yz"));
         if (S(*v) != "x") ADD_FAILURE() << "a handle's append changed a view: " << S(*v);
         if (S(*l.ReadFileShared("cam/a.ts").value) != "xyz") ADD_FAILURE() << "append lost";
       }},
      {"Rename onto the name", [](FslMemory& l) {
         (void)l.WriteFile("cam/c.ts", B("other"), 0644);
         (void)l.Rename("cam/c.ts", "cam/a.ts");
       }},
      {"Remove", [](FslMemory& l) { (void)l.Remove("cam/a.ts"); }},
      {"RemoveAll", [](FslMemory& l) { (void)l.RemoveAll("cam"); }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(layer.WriteFileShared("cam/a.ts", buf, 0644));
    SharedBytes held = layer.ReadFileShared("cam/a.ts").value;
    c.change(layer);
    EXPECT_EQ(held->data(), bytes);
    EXPECT_EQ(S(*held), "segment bytes");
    EXPECT_EQ(S(*buf), "segment bytes");
  }

  // An empty entry gives an empty view, a missing one the not-found error.
  ASSERT_FALSE(layer.WriteFile("empty", {}, 0644));
  auto [empty, emptyErr] = layer.ReadFileShared("empty");
  EXPECT_FALSE(emptyErr);
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->empty());
  auto [missing, missingErr] = layer.ReadFileShared("missing");
  EXPECT_EQ(missing, nullptr);
  EXPECT_TRUE(missingErr == ErrNotFound());
}

// The loop of a caller that stages buffers one after another: once the
// entry is removed and the reader dropped its view, the buffer comes back
// with its capacity; while anyone still holds it, a new one is made.
TEST(FslMemoryTest, ReclaimBufferKeepsABufferNobodyElseHolds) {
  FslMemory layer;
  std::shared_ptr<Bytes> buf;
  EXPECT_FALSE(ReclaimBuffer(buf));
  ASSERT_NE(buf, nullptr);
  buf->assign(100000, 0x47);
  const std::uint8_t* bytes = buf->data();

  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(layer.WriteFileShared("cam/a.ts", buf, 0644));
    {
      SharedBytes view = layer.ReadFileShared("cam/a.ts").value;
      EXPECT_EQ(view->data(), bytes);
    }
    ASSERT_FALSE(layer.Remove("cam/a.ts"));
    EXPECT_TRUE(ReclaimBuffer(buf));
    EXPECT_TRUE(buf->empty());
    EXPECT_GE(buf->capacity(), 100000u);
    buf->assign(100000, static_cast<std::uint8_t>(i));
    EXPECT_EQ(buf->data(), bytes);
  }

  // Still staged, or a view still held: the old buffer stays as it is.
  const struct {
    const char* what;
    bool removeEntry;
  } cases[] = {{"entry still staged", false}, {"view still held", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto mine = std::make_shared<Bytes>(B("abc"));
    ASSERT_FALSE(layer.WriteFileShared("cam/b.ts", mine, 0644));
    SharedBytes view = layer.ReadFileShared("cam/b.ts").value;
    if (c.removeEntry) {
      ASSERT_FALSE(layer.Remove("cam/b.ts"));
    }
    std::shared_ptr<Bytes> old = mine;
    old.reset();
    EXPECT_FALSE(ReclaimBuffer(mine));
    EXPECT_TRUE(mine->empty());
    EXPECT_NE(mine.get(), view.get());
    EXPECT_EQ(S(*view), "abc");
  }
}

// The room of a buffer that nobody else holds is kept for the next fill,
// unless it is far beyond what the buffer last held: the room of one much
// larger fill goes once a small fill has followed it.
TEST(FslMemoryTest, ReclaimBufferGivesBackARoomFarBeyondItsLastFill) {
  constexpr std::size_t MiB = std::size_t{1} << 20;
  const struct {
    const char* what;
    std::size_t room, held;
    bool kept;
  } cases[] = {
      {"room of the last fill", 64 * MiB, 64 * MiB, true},
      {"room four times the last fill", 64 * MiB, 16 * MiB, true},
      {"small room, a smaller fill", 8 * MiB, 0, true},
      {"large room, a small fill", 512 * MiB, 1 * MiB, false},
      {"large room, nothing held", 64 * MiB, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto buf = std::make_shared<Bytes>();
    buf->reserve(c.room);  // no page of it is touched
    buf->resize(c.held);
    const std::uint8_t* room = buf->data();
    EXPECT_EQ(ReclaimBuffer(buf), c.kept);
    ASSERT_NE(buf, nullptr);
    EXPECT_TRUE(buf->empty());
    if (c.kept) {
      EXPECT_EQ(buf->data(), room);
      EXPECT_GE(buf->capacity(), c.room);
    } else {
      EXPECT_EQ(buf->capacity(), 0u);
    }
  }
}

// Releasing a buffer re-enters the layer: were an entry dropped while the
// lock is held, this would never return.
TEST(FslMemoryTest, EntriesAreDroppedOutsideTheLock) {
  FslMemory layer;
  int released = 0;
  auto staged = [&layer, &released](const std::string& name) {
    SharedBytes data(new Bytes(B("x")), [&layer, &released](const Bytes* b) {
      (void)layer.ReadFile("probe");
      ++released;
      delete b;
    });
    ASSERT_FALSE(layer.WriteFileShared(name, std::move(data), 0644));
  };
  const struct {
    const char* what;
    std::function<void()> drop;
  } cases[] = {
      {"Remove", [&] { (void)layer.Remove("a"); }},
      {"RemoveAll", [&] { (void)layer.RemoveAll(""); }},
      {"Rename onto it", [&] {
         (void)layer.WriteFile("b", B("b"), 0644);
         (void)layer.Rename("b", "a");
       }},
      {"WriteFile over it", [&] { (void)layer.WriteFile("a", B("y"), 0644); }},
      {"WriteFileShared over it", [&] { (void)layer.WriteFileShared("a", nullptr, 0644); }},
      {"Create of it", [&] { (void)layer.Create("a"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    released = 0;
    staged(c.what == std::string("RemoveAll") ? "/a" : "a");
    c.drop();
    EXPECT_EQ(released, 1);
    (void)layer.RemoveAll("");
    (void)layer.Remove("a");
  }
}

TEST(FslMemoryTest, CreateEmptiesTheEntryAndHandsOutTheTableEntry) {
  FslMemory layer;
  ASSERT_FALSE(layer.WriteFile("a", B("abc"), 0644));

  auto [h, err] = layer.Create("a");
  ASSERT_FALSE(err);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(S(layer.ReadFile("a").value), "");

  auto [n1, e1] = h->Write(B("de"));
  auto [n2, e2] = h->Write(B("f"));
  EXPECT_EQ(n1, 2u);
  EXPECT_EQ(n2, 1u);
  EXPECT_FALSE(e1);
  EXPECT_FALSE(e2);
  EXPECT_FALSE(h->Close());
  EXPECT_EQ(S(layer.ReadFile("a").value), "def");

  // A second Create gives the same entry, emptied; the first handle still
  // writes into it.
  auto again = layer.Create("a").value;
  EXPECT_EQ(again.get(), h.get());
  EXPECT_EQ(S(layer.ReadFile("a").value), "");
  (void)h->Write(B("g"));
  EXPECT_EQ(S(layer.ReadFile("a").value), "g");

  // WriteFile opens the same entry too.
  ASSERT_FALSE(layer.WriteFile("a", B("hi"), 0644));
  (void)h->Write(B("!"));
  EXPECT_EQ(S(layer.ReadFile("a").value), "hi!");

  // Create of a new name makes an empty entry that exists.
  ASSERT_FALSE(layer.Create("new").err);
  auto [empty, readErr] = layer.ReadFile("new");
  EXPECT_FALSE(readErr);
  EXPECT_TRUE(empty.empty());
}

TEST(FslMemoryTest, MissingNamesGiveTheSharedNotFoundValue) {
  const struct {
    const char* what;
    std::function<Error(FslMemory&)> op;
  } cases[] = {
      {"ReadFile of a name never written", [](FslMemory& l) { return l.ReadFile("cam/b.ts").err; }},
      {"ReadFile after Remove", [](FslMemory& l) {
         (void)l.Remove("cam/a.ts");
         return l.ReadFile("cam/a.ts").err;
       }},
      {"ReadFile after RemoveAll", [](FslMemory& l) {
         (void)l.RemoveAll("cam");
         return l.ReadFile("cam/a.ts").err;
       }},
      {"Remove of a name never written", [](FslMemory& l) { return l.Remove("cam/b.ts"); }},
      {"Remove of a name only MkdirAll was given", [](FslMemory& l) {
         (void)l.MkdirAll("cam/dir", 0755);
         return l.Remove("cam/dir");
       }},
      {"Remove of a directory of names", [](FslMemory& l) { return l.Remove("cam"); }},
      {"Rename from a missing name", [](FslMemory& l) { return l.Rename("cam/b.ts", "cam/c.ts"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FslMemory layer;
    ASSERT_FALSE(layer.WriteFile("cam/a.ts", B("x"), 0644));
    Error err = c.op(layer);
    EXPECT_TRUE(err == ErrNotFound()) << err.Text();
    EXPECT_EQ(err.Text(), "mivo filesystemlayer: not found");
  }

  // Every memory layer gives that one value; an equal text is not the value.
  FslMemory other;
  auto [data, err] = other.ReadFile("x");
  EXPECT_TRUE(data.empty());
  EXPECT_TRUE(err == ErrNotFound());
  EXPECT_TRUE(platform::Is(err, ErrNotFound()));
  EXPECT_FALSE(platform::Is(Error::New("mivo filesystemlayer: not found"), ErrNotFound()));
}

TEST(FslMemoryTest, RenameMovesTheEntry) {
  FslMemory layer;
  ASSERT_FALSE(layer.WriteFile("a", B("A"), 0644));
  ASSERT_FALSE(layer.WriteFile("b", B("B"), 0644));

  // From a missing name: the target stays as it was.
  EXPECT_TRUE(layer.Rename("missing", "b") == ErrNotFound());
  EXPECT_EQ(S(layer.ReadFile("b").value), "B");

  // Onto itself: the entry stays.
  EXPECT_FALSE(layer.Rename("a", "a"));
  EXPECT_EQ(S(layer.ReadFile("a").value), "A");

  // Onto an existing name: that entry is replaced, the old name is gone.
  EXPECT_FALSE(layer.Rename("a", "b"));
  EXPECT_EQ(S(layer.ReadFile("b").value), "A");
  EXPECT_TRUE(layer.ReadFile("a").err == ErrNotFound());

  // The entry itself moves: a handle keeps writing into it.
  auto h = layer.Create("c").value;
  ASSERT_FALSE(layer.Rename("c", "d"));
  (void)h->Write(B("via handle"));
  EXPECT_EQ(S(layer.ReadFile("d").value), "via handle");
}

TEST(FslMemoryTest, RemoveAllDropsTheNamesBelowThePrefix) {
  const std::vector<std::string> names = {
      "cam1", "cam1/", "cam1/a.ts", "cam1/x/b.ts", "cam1//d.ts", "cam10/c.ts", "/abs.ts", "other/cam1/e.ts",
  };
  const struct {
    std::string path;
    std::set<std::string> dropped;
  } cases[] = {
      {"cam1", {"cam1/", "cam1/a.ts", "cam1/x/b.ts", "cam1//d.ts"}},
      {"cam1/", {"cam1/", "cam1/a.ts", "cam1/x/b.ts", "cam1//d.ts"}},
      {"cam1//", {"cam1//d.ts"}},
      {"cam1/x", {"cam1/x/b.ts"}},
      {"", {"/abs.ts"}},
      {"nothing/here", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("RemoveAll(\"" + c.path + "\")");
    FslMemory layer;
    for (const auto& n : names) ASSERT_FALSE(layer.WriteFile(n, B(n), 0644));
    EXPECT_FALSE(layer.RemoveAll(c.path));
    for (const auto& n : names) {
      auto [data, err] = layer.ReadFile(n);
      if (c.dropped.count(n)) {
        EXPECT_TRUE(err == ErrNotFound()) << n;
      } else {
        EXPECT_FALSE(err) << n;
        EXPECT_EQ(S(data), n);
      }
    }
  }
}

TEST(FslMemoryTest, NamesArePlainKeysAndMkdirAllChangesNothing) {
  FslMemory layer;
  const std::vector<std::string> names = {"cam/a.ts", "cam//a.ts", "./cam/a.ts", "cam/./a.ts"};
  for (const auto& n : names) ASSERT_FALSE(layer.WriteFile(n, B(n), 0644));

  EXPECT_FALSE(layer.MkdirAll("cam", 0755));
  EXPECT_FALSE(layer.MkdirAll("cam/a.ts", 0755));
  EXPECT_FALSE(layer.MkdirAll("", 0));
  EXPECT_TRUE(layer.ReadFile("cam").err == ErrNotFound());
  for (const auto& n : names) EXPECT_EQ(S(layer.ReadFile(n).value), n);
}

TEST(FslTypeTest, KindsAndSharedLayers) {
  EXPECT_EQ(static_cast<int>(FslDisk().Type()), 1);
  EXPECT_EQ(static_cast<int>(FslMemory().Type()), 2);

  ASSERT_NE(sharedDiskLayer(), nullptr);
  ASSERT_NE(sharedMemoryLayer(), nullptr);
  EXPECT_EQ(sharedDiskLayer()->Type(), FslType::Disk);
  EXPECT_EQ(sharedMemoryLayer()->Type(), FslType::Memory);
  EXPECT_EQ(sharedDiskLayer().get(), sharedDiskLayer().get());
  EXPECT_EQ(sharedMemoryLayer().get(), sharedMemoryLayer().get());

  // A new memory layer has a table of its own.
  FslMemory mine;
  ASSERT_FALSE(mine.WriteFile("only-here", B("x"), 0644));
  EXPECT_TRUE(sharedMemoryLayer()->ReadFile("only-here").err == ErrNotFound());
}

// Many threads stage, read back, rename and remove names below their own
// prefix on one layer at once, the way the import tasks share it. "cam1"
// and "cam10" both exist, so a thread's RemoveAll runs next to names that
// share the beginning of its prefix.
TEST(FslMemoryConcurrencyTest, ThreadsStageAndRemoveTheirOwnNames) {
  FslMemory layer;
  constexpr int kThreads = 12;
  constexpr int kRounds = 200;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&layer, &failures, t] {
      int& bad = failures[t];
      const std::string dir = "cam" + std::to_string(t);
      const Bytes keep = B("keep " + dir);
      if (layer.WriteFile(dir + "/keep.ts", keep, 0644)) ++bad;
      for (int i = 0; i < kRounds; ++i) {
        const std::string name = dir + "/" + std::to_string(i) + ".ts";
        const Bytes data(static_cast<std::size_t>(i * 37 % 4096), static_cast<std::uint8_t>(t * 31 + i));
        if (i % 3 == 0) {
          auto [h, err] = layer.Create(name);
          if (err) ++bad;
          if (h->Write(data).err || h->Write(data).err || h->Close()) ++bad;
          Bytes twice = data;
          twice.insert(twice.end(), data.begin(), data.end());
          if (layer.ReadFile(name).value != twice) ++bad;
        } else {
          if (layer.WriteFile(name, data, 0644)) ++bad;
          auto [got, err] = layer.ReadFile(name);
          if (err || got != data) ++bad;
        }
        std::string last = name;
        if (i % 5 == 0) {
          last = dir + "/r" + std::to_string(i) + ".ts";
          if (layer.Rename(name, last)) ++bad;
        }
        if (layer.Remove(last)) ++bad;
        if (layer.Remove(last) != ErrNotFound()) ++bad;
      }
      if (layer.ReadFile(dir + "/keep.ts").value != keep) ++bad;
      if (layer.WriteFile(dir + "/x/left.ts", keep, 0644)) ++bad;
      if (layer.RemoveAll(dir)) ++bad;
      if (layer.ReadFile(dir + "/keep.ts").err != ErrNotFound()) ++bad;
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

// Several threads stage their segments the way the import tasks do: one
// reused buffer per thread, staged, read back as a view, removed, and
// reclaimed for the next segment.
TEST(FslMemoryConcurrencyTest, ThreadsStageSharedBuffersAndReuseThem) {
  FslMemory layer;
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  std::vector<int> failures(kThreads, 0);
  std::vector<int> reused(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      int& bad = failures[t];
      std::shared_ptr<Bytes> buf;
      for (int i = 0; i < kRounds; ++i) {
        if (ReclaimBuffer(buf)) ++reused[t];
        buf->assign(static_cast<std::size_t>(8192 + i % 7), static_cast<std::uint8_t>(t * 31 + i));
        const std::string name = "cam" + std::to_string(t) + "/" + std::to_string(i) + ".ts";
        if (layer.WriteFileShared(name, buf, 0644)) ++bad;
        {
          auto [view, err] = layer.ReadFileShared(name);
          if (err || view.get() != buf.get() || *view != *buf) ++bad;
        }
        if (i % 4 == 0 && layer.ReadFile(name).value != *buf) ++bad;
        if (layer.Remove(name)) ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], 0) << "thread " << t;
    EXPECT_EQ(reused[t], kRounds - 1) << "thread " << t;
  }
}

// ---- disk layer ----

class FslDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a creation mask the bits on disk are the bits asked for.
    oldMask_ = umask(0);
  }
  void TearDown() override { umask(oldMask_); }

  std::string P(const std::string& rel) const { return dir_.path().string() + "/" + rel; }

  static unsigned Mode(const std::string& p) {
    struct stat st;
    if (stat(p.c_str(), &st) != 0) return 0xffffffff;
    return st.st_mode & 07777;
  }

  static void Put(const std::string& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
  }

  FslDisk layer_;
  platform::testing::TempDir dir_{"filesystemlayer_test_"};
  mode_t oldMask_ = 0;
};

TEST_F(FslDiskTest, WriteFileAndReadFileRoundTrip) {
  std::string big(200 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  const struct {
    const char* what;
    std::string data;
    std::uint32_t perm;
  } cases[] = {
      {"zero bytes", "", 0600},
      {"text", "hello", 0644},
      {"larger than one read", big, 0640},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string p = P(platform::fmt::Sprintf("f%d", i++));
    ASSERT_FALSE(layer_.WriteFile(p, B(c.data), c.perm));
    EXPECT_EQ(Mode(p), c.perm);
    auto [got, err] = layer_.ReadFile(p);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_TRUE(S(got) == c.data);

    // A second write cuts the file to the new content.
    ASSERT_FALSE(layer_.WriteFile(p, B("x"), c.perm));
    EXPECT_EQ(S(layer_.ReadFile(p).value), "x");
  }
}

TEST_F(FslDiskTest, SharedReadsAndWritesGoThroughTheFile) {
  const std::string p = P("seg.ts");
  auto buf = std::make_shared<Bytes>(B("on disk"));
  ASSERT_FALSE(layer_.WriteFileShared(p, buf, 0640));
  EXPECT_EQ(Mode(p), 0640u);
  auto [view, err] = layer_.ReadFileShared(p);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(S(*view), "on disk");
  EXPECT_NE(view.get(), buf.get());

  // Each read is a buffer of its own; a later write leaves it as it was.
  ASSERT_FALSE(layer_.WriteFile(p, B("x"), 0640));
  EXPECT_EQ(S(*view), "on disk");
  EXPECT_EQ(S(*layer_.ReadFileShared(p).value), "x");

  auto [missing, missingErr] = layer_.ReadFileShared(P("missing"));
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(missingErr.Errno(), ENOENT);
}

TEST_F(FslDiskTest, CreateOpensAnEmptiedFile) {
  const std::string p = P("seg.ts");
  Put(p, "abcdef");
  auto [h, err] = layer_.Create(p);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(fs::file_size(p), 0u);
  auto [n, werr] = h->Write(B("xy"));
  EXPECT_EQ(n, 2u);
  EXPECT_FALSE(werr);
  EXPECT_FALSE(h->Close());
  EXPECT_EQ(S(layer_.ReadFile(p).value), "xy");

  // Once closed, the handle refuses instead of using a stale descriptor.
  EXPECT_EQ(h->Close().Errno(), EBADF);
  EXPECT_EQ(h->Write(B("z")).err.Errno(), EBADF);

  const std::string fresh = P("fresh.ts");
  ASSERT_FALSE(layer_.Create(fresh).err);
  EXPECT_EQ(Mode(fresh), 0666u);
}

TEST_F(FslDiskTest, DirectoriesAndRenames) {
  ASSERT_FALSE(layer_.MkdirAll(P("a/b/c"), 0750));
  EXPECT_EQ(Mode(P("a")), 0750u);
  EXPECT_EQ(Mode(P("a/b")), 0750u);
  EXPECT_EQ(Mode(P("a/b/c")), 0750u);
  EXPECT_FALSE(layer_.MkdirAll(P("a/b/c"), 0750));
  EXPECT_FALSE(layer_.MkdirAll(P("a/b/c/"), 0750));
  EXPECT_FALSE(layer_.MkdirAll(P("a//b/./d/"), 0700));
  EXPECT_EQ(Mode(P("a/b/d")), 0700u);

  // Remove takes a file or an empty directory.
  EXPECT_FALSE(layer_.Remove(P("a/b/c")));
  EXPECT_FALSE(fs::exists(P("a/b/c")));
  Put(P("a/b/f.ts"), "x");
  EXPECT_FALSE(layer_.Rename(P("a/b/f.ts"), P("a/g.ts")));
  EXPECT_EQ(S(layer_.ReadFile(P("a/g.ts")).value), "x");
  EXPECT_FALSE(fs::exists(P("a/b/f.ts")));
  EXPECT_FALSE(layer_.Remove(P("a/g.ts")));
  EXPECT_FALSE(fs::exists(P("a/g.ts")));

  // RemoveAll takes a whole tree; a missing path is no failure.
  Put(P("a/b/d/h.ts"), "y");
  ASSERT_FALSE(layer_.MkdirAll(P("a/e/f"), 0755));
  EXPECT_FALSE(layer_.RemoveAll(P("a")));
  EXPECT_FALSE(fs::exists(P("a")));
  EXPECT_FALSE(layer_.RemoveAll(P("a")));
  Put(P("single"), "z");
  EXPECT_FALSE(layer_.RemoveAll(P("single")));
  EXPECT_FALSE(fs::exists(P("single")));
}

TEST_F(FslDiskTest, FailuresCarryTheSystemError) {
  ASSERT_TRUE(fs::create_directory(P("empty")));
  ASSERT_TRUE(fs::create_directory(P("full")));
  Put(P("full/f.ts"), "x");
  Put(P("file"), "x");

  const struct {
    const char* what;
    std::function<Error()> op;
    int errnum;
    std::string text;
  } cases[] = {
      {"ReadFile of a missing file", [&] { return layer_.ReadFile(P("missing")).err; }, ENOENT,
       "open " + P("missing") + ": no such file or directory"},
      {"ReadFile of a directory", [&] { return layer_.ReadFile(P("empty")).err; }, EISDIR,
       "read " + P("empty") + ": is a directory"},
      {"WriteFile into a missing directory", [&] { return layer_.WriteFile(P("nodir/f.ts"), B("x"), 0644); },
       ENOENT, "open " + P("nodir/f.ts") + ": no such file or directory"},
      {"Create in a missing directory", [&] { return layer_.Create(P("nodir/f.ts")).err; }, ENOENT,
       "open " + P("nodir/f.ts") + ": no such file or directory"},
      {"Remove of a non-empty directory", [&] { return layer_.Remove(P("full")); }, ENOTEMPTY,
       "remove " + P("full") + ": directory not empty"},
      {"Remove of a missing name", [&] { return layer_.Remove(P("missing")); }, ENOENT,
       "remove " + P("missing") + ": no such file or directory"},
      {"Rename of a missing name", [&] { return layer_.Rename(P("missing"), P("other")); }, ENOENT,
       "rename " + P("missing") + " " + P("other") + ": no such file or directory"},
      {"MkdirAll over a file", [&] { return layer_.MkdirAll(P("file"), 0755); }, ENOTDIR,
       "mkdir " + P("file") + ": not a directory"},
      {"MkdirAll below a file", [&] { return layer_.MkdirAll(P("file/sub/dir"), 0755); }, ENOTDIR,
       "mkdir " + P("file") + ": not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Error err = c.op();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Errno(), c.errnum);
    EXPECT_EQ(err.Text(), c.text);
  }
  // Nothing was made or lost on the way.
  EXPECT_TRUE(fs::exists(P("full/f.ts")));
  EXPECT_FALSE(fs::exists(P("nodir")));
  EXPECT_FALSE(fs::exists(P("other")));
  EXPECT_TRUE(layer_.ReadFile(P("missing")).value.empty());
}

}  // namespace
}  // namespace filesystemlayer
