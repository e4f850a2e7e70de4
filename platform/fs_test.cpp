#include "platform/fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/tempdir.h"

namespace platform::fs {
namespace {

// Standard output of this process goes into a pipe while it lives; a reader
// thread drains the pipe slowly, in small chunks with pauses, so writers
// find the pipe full and the kernel would split their writes.
class SlowPipeStdout {
 public:
  SlowPipeStdout() {
    std::fflush(stdout);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    read_fd_ = fds[0];
    reader_ = std::thread([this] {
      char buf[700];
      for (;;) {
        const ssize_t n = ::read(read_fd_, buf, sizeof buf);
        if (n <= 0) break;
        got_.append(buf, static_cast<std::size_t>(n));
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
  }
  bool ok() const { return saved_ >= 0 && read_fd_ >= 0; }

  // Puts standard output back and returns everything that went through the
  // pipe.
  std::string Finish() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);  // the pipe's last writer goes: the reader sees its end
    ::close(saved_);
    saved_ = -1;
    reader_.join();
    ::close(read_fd_);
    read_fd_ = -1;
    return got_;
  }

  ~SlowPipeStdout() {
    if (saved_ >= 0) Finish();
  }

 private:
  int saved_ = -1;
  int read_fd_ = -1;
  std::thread reader_;
  std::string got_;
};

// Line i of writer t: its numbers, then a letter of its own up to 20 KiB.
std::string lineOf(int t, int i) {
  std::string line = std::to_string(t) + " " + std::to_string(i) + " ";
  line.resize(20 * 1024 - 1, static_cast<char>('a' + t));
  return line + "\n";
}

TEST(WriteStdoutTest, ConcurrentLongLinesReachASlowPipeWhole) {
  constexpr int kWriters = 6, kLines = 12;
  SlowPipeStdout out;
  ASSERT_TRUE(out.ok());
  std::vector<std::thread> writers;
  std::vector<Error> errors(kWriters);
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        if (Error err = WriteStdout(lineOf(t, i))) errors[t] = err;
      }
    });
  }
  for (auto& w : writers) w.join();
  const std::string got = out.Finish();
  for (const auto& err : errors) EXPECT_FALSE(err) << err.Text();

  // Every line arrives whole; each writer's lines keep their order.
  std::vector<int> next(kWriters, 0);
  int lines = 0;
  for (std::size_t pos = 0; pos < got.size();) {
    std::size_t end = got.find('\n', pos);
    ASSERT_NE(end, std::string::npos) << "unterminated text at " << pos;
    const std::string line = got.substr(pos, end + 1 - pos);
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "%d %d ", &t, &i), 2) << "line " << lines << " starts " << line.substr(0, 40);
    ASSERT_TRUE(t >= 0 && t < kWriters) << line.substr(0, 40);
    ASSERT_TRUE(line == lineOf(t, i)) << "line " << lines << " of writer " << t << " is cut or mixed: "
                                      << line.size() << " bytes";
    EXPECT_EQ(i, next[t]++);
    ++lines;
    pos = end + 1;
  }
  EXPECT_EQ(lines, kWriters * kLines);
}

// MkdirAll tells what it made, outermost first, and nothing that was there
// already; an error of the callback ends it there.
TEST(MkdirAllTest, PassesOnEachDirectoryItMakes) {
  platform::testing::TempDir dir("fs_test_");
  const std::string root = dir.path().string();
  std::filesystem::create_directory(root + "/a");
  std::vector<std::string> made;
  auto record = [&](const std::string& d) {
    made.push_back(d);
    return Error();
  };
  EXPECT_FALSE(MkdirAll(root + "/a/b/c/", 0755, record));
  EXPECT_EQ(made, (std::vector<std::string>{root + "/a/b", root + "/a/b/c"}));
  EXPECT_TRUE(std::filesystem::is_directory(root + "/a/b/c"));
  made.clear();
  EXPECT_FALSE(MkdirAll(root + "/a/b/c", 0755, record));
  EXPECT_TRUE(made.empty());

  const Error stop = Error::New("stop");
  EXPECT_EQ(MkdirAll(root + "/x/y/z", 0755, [&](const std::string& d) { return d == root + "/x/y" ? stop : Error(); }),
            stop);
  EXPECT_TRUE(std::filesystem::is_directory(root + "/x/y"));
  EXPECT_FALSE(std::filesystem::exists(root + "/x/y/z"));
}

TEST(SyncDirTest, SyncsADirectoryAndNamesWhatIsNone) {
  platform::testing::TempDir dir("fs_test_");
  const std::string root = dir.path().string();
  EXPECT_FALSE(SyncDir(root));
  std::ofstream(root + "/file") << "x";
  const struct {
    std::string path;
    int errnum;
  } cases[] = {{root + "/file", ENOTDIR}, {root + "/missing", ENOENT}};
  for (const auto& c : cases) {
    const Error err = SyncDir(c.path);
    EXPECT_EQ(err.Errno(), c.errnum) << c.path;
    EXPECT_EQ(err.Text(), "open " + c.path + ": " + ErrnoText(c.errnum));
  }
}

}  // namespace
}  // namespace platform::fs
