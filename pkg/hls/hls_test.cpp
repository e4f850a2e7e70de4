#include "pkg/hls/hls.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace hls {
namespace {

using filesystemlayer::FslType;
using filesystemlayer::IFileSystemLayer;

// The switch acts once per process, so each sequence of calls runs in a
// child process of its own (EXPECT_EXIT); this process never calls it. A
// child ends with status 0 when everything held, else it says on standard
// error what did not and ends with status 1.
[[noreturn]] void Finish(const std::string& problems) {
  if (problems.empty()) std::_Exit(0);
  std::fputs(problems.c_str(), stderr);
  std::_Exit(1);
}

// Makes the calls in order, then checks the layer that results.
[[noreturn]] void RunCalls(const std::vector<bool>& calls, FslType want, bool keepsStartupLayer) {
  std::string problems;
  const auto startup = hlsFileLayer();
  if (startup == nullptr || startup->Type() != FslType::Disk) problems += "start-up layer is not a disk layer\n";
  std::shared_ptr<IFileSystemLayer> afterFirst;
  for (bool flag : calls) {
    SetUseMemoryAsDiskFlag(flag);
    if (!afterFirst) afterFirst = hlsFileLayer();
  }
  const auto now = hlsFileLayer();
  if (now->Type() != want) problems += "wrong kind\n";
  if ((now == startup) != keepsStartupLayer) problems += "start-up layer kept or replaced wrongly\n";
  if (afterFirst && now != afterFirst) problems += "a later call changed the layer\n";
  if (now == filesystemlayer::sharedMemoryLayer()) problems += "switched to the shared memory layer\n";
  Finish(problems);
}

// Several threads make the first call at once; all of them see the one
// memory layer that the single run of the switch made.
[[noreturn]] void RunConcurrentFirstCalls() {
  const auto startup = hlsFileLayer();
  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<IFileSystemLayer>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&seen, i] {
      SetUseMemoryAsDiskFlag(true);
      seen[i] = hlsFileLayer();
    });
  }
  for (auto& t : threads) t.join();
  std::string problems;
  for (const auto& s : seen) {
    if (s != seen[0]) problems += "threads saw different layers\n";
    if (s == startup || s->Type() != FslType::Memory) problems += "a thread saw no memory layer\n";
  }
  Finish(problems);
}

TEST(SetUseMemoryAsDiskFlagTest, OnlyTheFirstCallChoosesTheKind) {
  const struct {
    std::vector<bool> calls;
    FslType want;
    bool keepsStartupLayer;
  } cases[] = {
      {{}, FslType::Disk, true},
      {{true}, FslType::Memory, false},
      {{false}, FslType::Disk, true},
      {{true, false}, FslType::Memory, false},
      {{false, true}, FslType::Disk, true},
      {{true, true}, FslType::Memory, false},
  };
  for (const auto& c : cases) {
    std::string trace = "calls:";
    for (bool f : c.calls) trace += f ? " true" : " false";
    SCOPED_TRACE(trace);
    EXPECT_EXIT(RunCalls(c.calls, c.want, c.keepsStartupLayer), ::testing::ExitedWithCode(0), "");
  }
}

TEST(SetUseMemoryAsDiskFlagTest, ConcurrentFirstCallsSwitchOnce) {
  EXPECT_EXIT(RunConcurrentFirstCalls(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace hls
