/*
 * Tests the task pool only through its public interface: tests submit tasks made by a shared
 * Probe, then compare the pool's Status counters with what the probe recorded. A probe task
 * records its start, thread and the number of tasks running at once, and can block until it is
 * released. Blocking tasks let a test keep workers busy to fill the bound, or make workers idle in
 * a chosen order. Worker threads are detached and go idle on their own, so tests poll with
 * WaitStatus or wait on the probe's condition variable, each limited by kBound, instead of
 * sleeping for fixed times. A thread_local note counts the worker threads that have ended, which
 * is how tests see KillIdleWorkers and Dispose end workers.
 */
#include "pkg/utils/taskpool/taskpool.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace taskpool {

// gtest uses this to print a Status in failure messages as {total, idle, blocked}; it sits in
// namespace taskpool so argument-dependent lookup finds it.
void PrintTo(const Status& s, std::ostream* os) {
  *os << "{" << s.TotalWorkerNum << ", " << s.IdleWorkerNum << ", " << s.BlockTaskNum << "}";
}

namespace {

using namespace std::chrono_literals;

// How long a test waits for the pool to reach a state before it gives up.
constexpr auto kBound = 10s;

// Polls the pool until it shows want, or kBound has passed; gives the last
// status seen.
Status WaitStatus(Pool& p, const Status& want) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  Status got = p.GetCurrentStatus();
  // Polling is needed because a worker goes idle on its own thread after its task, and the pool
  // gives no signal the test could wait on.
  while (!(got == want) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
    got = p.GetCurrentStatus();
  }
  // On timeout the last status seen is returned, so the caller's EXPECT_EQ prints what the pool
  // really showed.
  return got;
}

// What the tasks of one test did. Tasks hold it by shared reference, so it
// outlives any worker thread that still runs one of them.
class Probe : public std::enable_shared_from_this<Probe> {
 public:
  // A task that records its start (id, thread) and, when block is set,
  // waits until Release(id) before it returns.
  TaskFn Task(int id, bool block) {
    // The task holds the probe by shared_ptr, so a worker that still runs it after the test
    // returns keeps the probe alive; shared_from_this needs the probe to be owned by a shared_ptr,
    // as PoolTest's probe_ is.
    return [self = shared_from_this(), id, block](const Params&) { self->Run(id, block); };
  }

  // A task that keeps the parameter list it received.
  TaskFn KeepParams() {
    return [self = shared_from_this()](const Params& params) {
      std::lock_guard lock(self->mu_);
      self->params_.push_back(params);
      self->cv_.notify_all();
    };
  }

  // A release given before the task starts also counts, because Run checks the set rather than
  // waiting for a notification.
  void Release(int id) {
    std::lock_guard lock(mu_);
    released_.insert(id);
    cv_.notify_all();
  }

  // Waits (at most kBound) until pred holds, with the probe locked.
  bool WaitUntil(const std::function<bool(const Probe&)>& pred) {
    std::unique_lock lock(mu_);
    // pred runs with mu_ held, so it may read the public fields directly but must not call Ran or
    // another locking getter, since std::mutex is not recursive; a false result means the time ran
    // out.
    return cv_.wait_for(lock, kBound, [&] { return pred(*this); });
  }

  std::vector<int> Ran() const {
    std::lock_guard lock(mu_);
    return ran_;
  }
  std::thread::id ThreadOf(int id) const {
    std::lock_guard lock(mu_);
    auto it = thread_of_.find(id);
    // An id that never ran gives the default thread id, which differs from the id of any running
    // thread.
    return it == thread_of_.end() ? std::thread::id() : it->second;
  }
  int MaxRunning() const {
    std::lock_guard lock(mu_);
    return max_running_;
  }
  std::vector<Params> ReceivedParams() const {
    std::lock_guard lock(mu_);
    return params_;
  }

  // Read by WaitUntil predicates, which run with the probe locked.
  int running_ = 0;
  // One count per worker thread that ran at least one probe task and has since exited.
  int threads_ended_ = 0;
  std::vector<int> ran_;
  // ran_ is filled when a task starts and done_ when it returns, so done_.size() counts finished
  // tasks.
  std::vector<int> done_;

 private:
  // Notes the end of the worker thread that runs it.
  struct ThreadEndNote {
    std::shared_ptr<Probe> probe;
    // Runs when the owning worker thread exits, because the note is thread_local.
    ~ThreadEndNote() {
      if (!probe) return;
      std::lock_guard lock(probe->mu_);
      ++probe->threads_ended_;
      probe->cv_.notify_all();
    }
  };

  void Run(int id, bool block) {
    // A function-scope thread_local is made the first time a thread runs a probe task, so each
    // thread is counted once however many tasks it ran, and threads that never ran one are not
    // counted.
    thread_local ThreadEndNote end_note;
    std::unique_lock lock(mu_);
    end_note.probe = shared_from_this();
    ran_.push_back(id);
    thread_of_[id] = std::this_thread::get_id();
    // Keeps the peak; with tasks 1 to 3 all blocked, running_ reaches 3 and max_running_ becomes
    // 3.
    max_running_ = std::max(max_running_, ++running_);
    cv_.notify_all();
    // wait_for releases mu_ while waiting, so Release and other tasks can proceed; the 30 second
    // limit is longer than a test's 10 second waits, so a test that fails before releasing reports
    // first, and its workers still end in the end.
    if (block) cv_.wait_for(lock, kBound * 3, [&] { return released_.count(id) > 0; });
    --running_;
    done_.push_back(id);
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::set<int> released_;
  std::map<int, std::thread::id> thread_of_;
  int max_running_ = 0;
  std::vector<Params> params_;
};

OptionFn SetInit(std::int64_t n) {
  return [n](Option& o) { o.InitWorkerNum = n; };
}
OptionFn SetMax(std::int64_t n) {
  return [n](Option& o) { o.MaxWorkerNum = n; };
}

// Uses EXPECT rather than ASSERT because gtest's ASSERT can only be used in a function returning
// void; callers check the pointer themselves.
std::shared_ptr<Pool> MustNewPool(const std::vector<OptionFn>& options = {}) {
  auto [p, err] = NewPool(options);
  EXPECT_FALSE(err) << err.Text();
  return p;
}

class PoolTest : public testing::Test {
 protected:
  // A new probe for each test, owned by shared_ptr as shared_from_this requires.
  std::shared_ptr<Probe> probe_ = std::make_shared<Probe>();
};

TEST(TaskpoolTest, NewPoolChecksOptions) {
  struct Case {
    const char* name;
    std::vector<OptionFn> options;
    bool rejected;
    Status want;  // right after NewPool
  };
  // Traced: "{3, 2}" is refused because MaxWorkerNum 2 is above 0 and below InitWorkerNum 3; in
  // "functions see the defaults" the function reads the default MaxWorkerNum 0 and sets
  // InitWorkerNum to 1.
  const Case cases[] = {
      {"no options", {}, false, {0, 0, 0}},
      {"{2, 0}", {SetInit(2)}, false, {2, 2, 0}},
      {"{2, 2}", {SetInit(2), SetMax(2)}, false, {2, 2, 0}},
      {"{5, 0}", {SetInit(5), SetMax(0)}, false, {5, 5, 0}},
      {"{0, 1}", {SetMax(1)}, false, {0, 0, 0}},
      {"{3, 2}", {SetInit(3), SetMax(2)}, true, {}},
      {"{-1, 0}", {SetInit(-1)}, true, {}},
      {"{0, -1}", {SetMax(-1)}, true, {}},
      // Functions apply in order, each to the result of the one before.
      {"later function wins", {SetInit(3), SetMax(2), SetInit(1)}, false, {1, 1, 0}},
      {"functions see the defaults", {[](Option& o) { o.InitWorkerNum = o.MaxWorkerNum + 1; }}, false, {1, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [p, err] = NewPool(c.options);
    if (c.rejected) {
      EXPECT_EQ(p, nullptr);
      // Compares by identity with the one rejection value, not by text.
      EXPECT_TRUE(err == ErrRejected());
      EXPECT_EQ(err.Text(), "mivo.taskpool: fxxk");
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->GetCurrentStatus(), c.want);
    // The workers started at once are idle ones: Dispose ends them all.
    p->Dispose();
    EXPECT_EQ(p->GetCurrentStatus(), (Status{0, 0, 0}));
  }
}

TEST(TaskpoolTest, RejectionErrorIsOneValue) {
  EXPECT_TRUE(ErrRejected() == ErrRejected());
  // A new error with the same text is not equal, so equality here means identity.
  EXPECT_FALSE(ErrRejected() == platform::Error::New("mivo.taskpool: fxxk"));
  auto [p1, err1] = NewPool({SetInit(-1)});
  auto [p2, err2] = NewPool({SetMax(-1)});
  // Two different reasons for refusal give the same error value.
  EXPECT_TRUE(err1 == err2);
  EXPECT_TRUE(platform::Is(err1, ErrRejected()));
}

TEST(TaskpoolTest, DefaultPoolIsOneIdlePoolWithoutWorkers) {
  auto p = DefaultPool();
  ASSERT_NE(p, nullptr);
  // Every call gives the same pool, and it is made with no options, so it has no workers.
  EXPECT_EQ(p, DefaultPool());
  EXPECT_EQ(p->GetCurrentStatus(), (Status{0, 0, 0}));
}

TEST_F(PoolTest, WithoutBoundEveryTaskGetsAWorkerWhileNoneIsIdle) {
  auto p = MustNewPool();
  ASSERT_NE(p, nullptr);
  for (int id = 1; id <= 3; ++id) p->Go(probe_->Task(id, true), {});
  // Checked without waiting: Go updates the counters under the pool's lock before it returns, and
  // with no bound and no idle worker each Go starts a new worker.
  EXPECT_EQ(p->GetCurrentStatus(), (Status{3, 0, 0}));
  // All three run at the same time.
  EXPECT_TRUE(probe_->WaitUntil([](const Probe& pr) { return pr.running_ == 3; }));
  for (int id = 1; id <= 3; ++id) probe_->Release(id);
  // Each worker, after its task, returns itself to the idle list.
  EXPECT_EQ(WaitStatus(*p, {3, 3, 0}), (Status{3, 3, 0}));

  // An idle worker takes the next task; no new worker starts.
  p->Go(probe_->Task(4, false), {});
  EXPECT_TRUE(probe_->WaitUntil([](const Probe& pr) { return pr.done_.size() == 4; }));
  // The idle worker that ran task 4 goes back to the idle list, so the total stays 3.
  EXPECT_EQ(WaitStatus(*p, {3, 3, 0}), (Status{3, 3, 0}));

  p->Dispose();
  EXPECT_EQ(p->GetCurrentStatus(), (Status{0, 0, 0}));
  // Each of the three threads exits once its queue is closed and empty.
  EXPECT_TRUE(probe_->WaitUntil([](const Probe& pr) { return pr.threads_ended_ == 3; }));
}

TEST_F(PoolTest, BoundOfOneRunsTasksOneAtATimeInOrder) {
  auto p = MustNewPool({SetMax(1)});
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->GetCurrentStatus(), (Status{0, 0, 0}));
  p->Go(probe_->Task(1, true), {});
  // The first task starts the only allowed worker; the next four find it busy and the bound
  // reached, so they wait in the queue.
  EXPECT_EQ(p->GetCurrentStatus(), (Status{1, 0, 0}));
  for (int id = 2; id <= 5; ++id) p->Go(probe_->Task(id, false), {});
  EXPECT_EQ(p->GetCurrentStatus(), (Status{1, 0, 4}));

  probe_->Release(1);
  // After its task the worker takes queued tasks one by one as it finishes each, and only becomes
  // idle once the queue is empty.
  EXPECT_EQ(WaitStatus(*p, {1, 1, 0}), (Status{1, 1, 0}));
  // The queue is taken from its front, so the tasks run in the order they were submitted.
  EXPECT_EQ(probe_->Ran(), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(probe_->MaxRunning(), 1);
  for (int id = 2; id <= 5; ++id) EXPECT_EQ(probe_->ThreadOf(id), probe_->ThreadOf(1));
  p->Dispose();
}

TEST_F(PoolTest, TaskReceivesExactlyItsParameters) {
  auto p = MustNewPool({SetMax(1)});
  ASSERT_NE(p, nullptr);
  auto shared = std::make_shared<int>(7);
  p->Go(probe_->KeepParams(), {});
  p->Go(probe_->KeepParams(), {1, std::string("two"), 3.5, shared});
  // With one worker, reaching one idle worker and no waiting task after both Go calls means the
  // second task has finished too.
  EXPECT_EQ(WaitStatus(*p, {1, 1, 0}), (Status{1, 1, 0}));

  std::vector<Params> got = probe_->ReceivedParams();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].empty());
  ASSERT_EQ(got[1].size(), 4u);
  EXPECT_EQ(std::any_cast<int>(got[1][0]), 1);
  EXPECT_EQ(std::any_cast<std::string>(got[1][1]), "two");
  EXPECT_EQ(std::any_cast<double>(got[1][2]), 3.5);
  // The shared_ptr comes back pointing at the same int, so the parameters reach the task as given.
  EXPECT_EQ(std::any_cast<std::shared_ptr<int>>(got[1][3]), shared);
  p->Dispose();
}

TEST_F(PoolTest, MostRecentlyIdledWorkerIsReusedFirst) {
  auto p = MustNewPool();
  ASSERT_NE(p, nullptr);
  // Workers A, B, C (tasks 1, 2, 3) become idle in that order.
  for (int id = 1; id <= 3; ++id) p->Go(probe_->Task(id, true), {});
  // Waiting for each new idle count before the next release fixes the idle order as A, B, then C.
  for (int id = 1; id <= 3; ++id) {
    probe_->Release(id);
    const Status want{3, id, 0};
    EXPECT_EQ(WaitStatus(*p, want), want);
  }
  const std::thread::id a = probe_->ThreadOf(1), b = probe_->ThreadOf(2), c = probe_->ThreadOf(3);
  EXPECT_NE(a, b);
  EXPECT_NE(b, c);

  p->Go(probe_->Task(4, true), {});
  p->Go(probe_->Task(5, true), {});
  // Two idle workers were taken and none started, leaving one idle worker, A.
  EXPECT_EQ(p->GetCurrentStatus(), (Status{3, 1, 0}));
  EXPECT_TRUE(probe_->WaitUntil([](const Probe& pr) { return pr.running_ == 2; }));
  // The most recently idled worker, C, is taken first, then B.
  EXPECT_EQ(probe_->ThreadOf(4), c);
  EXPECT_EQ(probe_->ThreadOf(5), b);

  probe_->Release(4);
  probe_->Release(5);
  EXPECT_EQ(WaitStatus(*p, {3, 3, 0}), (Status{3, 3, 0}));
  p->Dispose();
}

TEST_F(PoolTest, KillIdleWorkersEndsOnlyTheIdleOnes) {
  auto p = MustNewPool();
  ASSERT_NE(p, nullptr);
  for (int id = 1; id <= 3; ++id) p->Go(probe_->Task(id, true), {});
  probe_->Release(1);
  probe_->Release(2);
  EXPECT_EQ(WaitStatus(*p, {3, 2, 0}), (Status{3, 2, 0}));

  p->KillIdleWorkers();
  // The two idle workers are subtracted at once; only the busy one stays counted.
  EXPECT_EQ(p->GetCurrentStatus(), (Status{1, 0, 0}));
  EXPECT_TRUE(probe_->WaitUntil([](const Probe& pr) { return pr.threads_ended_ == 2; }));

  // The busy worker comes back after its task, and the pool keeps working.
  probe_->Release(3);
  // The pool is not stopped, so the busy worker rejoins the idle list after its task.
  EXPECT_EQ(WaitStatus(*p, {1, 1, 0}), (Status{1, 1, 0}));
  p->Go(probe_->Task(4, true), {});
  p->Go(probe_->Task(5, true), {});
  // Task 4 takes the one idle worker; task 5 finds none idle and, with no bound, starts a second.
  EXPECT_EQ(p->GetCurrentStatus(), (Status{2, 0, 0}));
  EXPECT_TRUE(probe_->WaitUntil([](const Probe& pr) { return pr.running_ == 2; }));
  EXPECT_EQ(probe_->ThreadOf(4), probe_->ThreadOf(3));
  EXPECT_NE(probe_->ThreadOf(5), probe_->ThreadOf(3));

  probe_->Release(4);
  probe_->Release(5);
  EXPECT_EQ(WaitStatus(*p, {2, 2, 0}), (Status{2, 2, 0}));
  p->Dispose();
}

TEST_F(PoolTest, DisposeLeavesBusyWorkerAndWaitingTasksCounted) {
  auto p = MustNewPool({SetMax(1)});
  ASSERT_NE(p, nullptr);
  p->Go(probe_->Task(1, true), {});
  p->Go(probe_->Task(2, false), {});
  p->Go(probe_->Task(3, false), {});
  // The bound of 1 is reached, so tasks 2 and 3 wait.
  EXPECT_EQ(p->GetCurrentStatus(), (Status{1, 0, 2}));

  p->Dispose();
  // With no idle worker, Dispose only marks the pool stopped, so the counters stay.
  EXPECT_EQ(p->GetCurrentStatus(), (Status{1, 0, 2}));
  p->Dispose();
  p->KillIdleWorkers();
  // Repeated Dispose and KillIdleWorkers change nothing.
  EXPECT_EQ(p->GetCurrentStatus(), (Status{1, 0, 2}));

  // The worker ends after its task; the waiting tasks never run.
  probe_->Release(1);
  EXPECT_TRUE(probe_->WaitUntil([](const Probe& pr) { return pr.threads_ended_ == 1; }));
  // The stopped pool ends the worker instead of giving it a queued task, and the ended worker
  // stays in the total, so the counters do not change.
  EXPECT_EQ(p->GetCurrentStatus(), (Status{1, 0, 2}));
  EXPECT_EQ(probe_->Ran(), (std::vector<int>{1}));

  // At the bound, a stopped pool only queues.
  p->Go(probe_->Task(4, false), {});
  // The ended worker still counts toward the bound, so the new task can only wait.
  EXPECT_EQ(p->GetCurrentStatus(), (Status{1, 0, 3}));
}

TEST_F(PoolTest, DisposeEndsIdleWorkersAndLaterTasksRunOnANewWorker) {
  auto p = MustNewPool();
  ASSERT_NE(p, nullptr);
  p->Go(probe_->Task(1, true), {});
  p->Go(probe_->Task(2, true), {});
  probe_->Release(1);
  probe_->Release(2);
  EXPECT_EQ(WaitStatus(*p, {2, 2, 0}), (Status{2, 2, 0}));

  p->Dispose();
  // Both idle workers end and leave the total.
  EXPECT_EQ(p->GetCurrentStatus(), (Status{0, 0, 0}));
  EXPECT_TRUE(probe_->WaitUntil([](const Probe& pr) { return pr.threads_ended_ == 2; }));

  // A new worker runs the task, then ends and stays counted.
  p->Go(probe_->Task(3, false), {});
  // Total 0 and no bound, so the stopped pool starts a worker for the task.
  EXPECT_EQ(p->GetCurrentStatus(), (Status{1, 0, 0}));
  // After the task, the stopped pool ends the worker without returning it to the idle list.
  EXPECT_TRUE(probe_->WaitUntil([](const Probe& pr) { return pr.threads_ended_ == 3; }));
  EXPECT_EQ(probe_->Ran().size(), 3u);
  EXPECT_EQ(p->GetCurrentStatus(), (Status{1, 0, 0}));

  p->Dispose();
  p->KillIdleWorkers();
  // The ended worker was never idle again, so neither call removes it from the total.
  EXPECT_EQ(p->GetCurrentStatus(), (Status{1, 0, 0}));
}

TEST_F(PoolTest, ManySubmittersShareABoundedPool) {
  auto p = MustNewPool({SetMax(4)});
  ASSERT_NE(p, nullptr);
  // Submitter ids are 0 to 1599; the four blocking tasks take 1600 to 1603, so no two tasks share
  // an id.
  constexpr int kThreads = 8, kTasksEach = 200, kFirst = kThreads * kTasksEach;
  // Four busy workers fill the bound, so the submitters' tasks queue up.
  for (int id = kFirst; id < kFirst + 4; ++id) p->Go(probe_->Task(id, true), {});
  EXPECT_EQ(p->GetCurrentStatus(), (Status{4, 0, 0}));
  std::vector<std::thread> submitters;
  for (int t = 0; t < kThreads; ++t) {
    submitters.emplace_back([&, t] {
      for (int i = 0; i < kTasksEach; ++i) {
        p->Go(probe_->Task(t * kTasksEach + i, false), {});
        // Samples the counters every 50th task, while the other submitters and the workers also
        // change them.
        if (i % 50 == 0) {
          Status s = p->GetCurrentStatus();
          // However the threads interleave, the pool never counts more than its bound of four
          // workers.
          EXPECT_LE(s.TotalWorkerNum, 4);
        }
      }
    });
  }
  // Releasing while the submitters still run makes workers drain the queue at the same time as
  // tasks are added to it.
  for (int id = kFirst; id < kFirst + 4; ++id) probe_->Release(id);
  for (auto& s : submitters) s.join();
  // 1600 submitted tasks plus the four blocking ones.
  EXPECT_TRUE(probe_->WaitUntil([](const Probe& pr) { return pr.done_.size() == kFirst + 4; }));
  EXPECT_EQ(WaitStatus(*p, {4, 4, 0}), (Status{4, 4, 0}));
  EXPECT_LE(probe_->MaxRunning(), 4);
  std::vector<int> ran = probe_->Ran();
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(std::adjacent_find(ran.begin(), ran.end()), ran.end());  // each task ran once
  p->Dispose();
  // The four idle workers end once Dispose closes their queues.
  EXPECT_TRUE(probe_->WaitUntil([](const Probe& pr) { return pr.threads_ended_ == 4; }));
}

}  // namespace
}  // namespace taskpool
