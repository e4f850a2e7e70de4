/*
 * Tests the package's instance: it is one shared object, and Go returns before its task finishes,
 * which runs on another thread after the delay with the given parameters. Each run shares a
 * DeferredRun with its task.
 */
#include "pkg/utils/defertaskthread/defertaskthread.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace defertaskthread {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Upper bound on every wait, so a lost task fails the test instead of hanging it.
constexpr auto kBound = 10s;

// What one deferred task saw. Shared with the task, which may outlive the
// test's scope.
struct DeferredRun : std::enable_shared_from_this<DeferredRun> {
  std::mutex mu;
  std::condition_variable cv;
  bool go_returned = false;  // set by the test once Go has returned
  bool ran = false;
  bool saw_go_return = false;
  std::thread::id thread;
  Steady::time_point started;
  Params params;

  TaskFn Task() {
    // Holding a shared_ptr to itself keeps the state alive even if the task outlives the test's
    // scope.
    return [self = shared_from_this()](const Params& p) {
      std::unique_lock lock(self->mu);
      self->started = Steady::now();
      self->thread = std::this_thread::get_id();
      self->params = p;
      // The task blocks until GoReturned, so true here proves Go came back while the task was
      // still running; false after kBound means it did not.
      self->saw_go_return = self->cv.wait_for(lock, kBound, [self] { return self->go_returned; });
      self->ran = true;
      self->cv.notify_all();
    };
  }

  void GoReturned() {
    std::lock_guard lock(mu);
    go_returned = true;
    cv.notify_all();
  }

  bool WaitRan() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kBound, [this] { return ran; });
  }
};

TEST(DeferTaskThreadTest, DefaultIsOneInstance) {
  ASSERT_NE(DefaultDeferTaskThread(), nullptr);
  EXPECT_EQ(DefaultDeferTaskThread(), DefaultDeferTaskThread());
}

TEST(DeferTaskThreadTest, RunsTaskOnItsOwnThreadAfterTheDelay) {
  struct Case {
    std::int64_t delay_ms;
    Params params;
  };
  // Zero and a negative delay take the path with no sleep; 1500 ms checks the sleep and three
  // parameter types.
  const Case cases[] = {
      {0, {}},
      {-50, {std::string("x")}},
      {1500, {7, std::string("seven"), 7.5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delay_ms);
    auto run = std::make_shared<DeferredRun>();
    const Steady::time_point before = Steady::now();
    DefaultDeferTaskThread()->Go(c.delay_ms, run->Task(), c.params);
    const auto go_took = Steady::now() - before;
    run->GoReturned();
    ASSERT_TRUE(run->WaitRan());

    std::lock_guard lock(run->mu);
    // Go returned before the task finished: the task waited for that.
    EXPECT_TRUE(run->saw_go_return);
    EXPECT_NE(run->thread, std::this_thread::get_id());
    if (c.delay_ms > 0) {
      // Go must return before the delay ends, while the task may start no sooner than delay_ms
      // after the call.
      EXPECT_LT(go_took, std::chrono::milliseconds(c.delay_ms));
      EXPECT_GE(run->started - before, std::chrono::milliseconds(c.delay_ms));
    }
    ASSERT_EQ(run->params.size(), c.params.size());
    if (c.delay_ms == 1500) {
      EXPECT_EQ(std::any_cast<int>(run->params[0]), 7);
      EXPECT_EQ(std::any_cast<std::string>(run->params[1]), "seven");
      EXPECT_EQ(std::any_cast<double>(run->params[2]), 7.5);
    }
  }
}

}  // namespace
}  // namespace defertaskthread
