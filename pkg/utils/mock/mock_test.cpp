/*
 * Tests the one-slot Chan, the fake clock and the standard clock. Fake-clock tests drive time with
 * Add and Set and read each queue with TryRecv, which does not wait, so a fired value must already
 * be there when the move returns. Standard-clock tests wait for real timers with RecvFor bounded
 * by kBound, so a timer that never fires fails the test instead of hanging it.
 */
#include "pkg/utils/mock/mock.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace mock {
namespace {

using namespace std::chrono_literals;

// How long a test waits for a real timer before it gives up.
constexpr auto kBound = 10s;

// The fake clock's starting time.
const Time kT = Time(std::chrono::seconds(1700000000));

// c and same share one queue: the second TrySend is refused while the first value waits, and the
// value sent through c is taken through same.
TEST(ChanTest, HoldsOneValue) {
  Chan<int> c;
  Chan<int> same = c;
  EXPECT_TRUE(c.TrySend(1));
  EXPECT_FALSE(c.TrySend(2));
  EXPECT_EQ(same.TryRecv(), 1);
  EXPECT_EQ(c.TryRecv(), std::nullopt);
  EXPECT_EQ(c.RecvFor(1ms), std::nullopt);

  // The thread works on a copy of c, yet Recv on the original gets 3, since both handles name the
  // same queue.
  std::thread sender([c]() mutable { c.TrySend(3); });
  EXPECT_EQ(c.Recv(), 3);
  sender.join();
}

// Timers of a fake clock, each given by the offset of its due time from kT,
// and the values their queues hold after a list of clock moves.
TEST(FakeClockTest, FiresDueTimersWithTheNewTime) {
  struct Case {
    const char* name;
    std::vector<Duration> due;                           // NewTimer offsets, made at kT
    std::vector<std::function<void(Clock&)>> moves;      // applied in order
    std::vector<std::optional<Time>> want;               // per timer, after the moves
  };
  auto add = [](Duration d) { return [d](Clock& c) { c.Add(d); }; };
  auto set = [](Time t) { return [t](Clock& c) { c.Set(t); }; };
  // Each case starts a fresh clock at kT. In the first case the timers are due at kT+20 s and
  // kT+10 s; Add(15 s) moves the time to kT+15 s, so only the second fires, and it receives kT+15
  // s, the new time, not its due time.
  const Case cases[] = {
      {"the earlier of two fires, the later stays armed",
       {20s, 10s}, {add(15s)}, {std::nullopt, kT + 15s}},
      {"a second Add fires the later one at its due time",
       {20s, 10s}, {add(15s), add(5s)}, {kT + 20s, kT + 15s}},
      {"due time equal to the new time", {10s}, {add(10s)}, {kT + 10s}},
      {"just before the due time", {10s}, {add(10s - 1ns)}, {std::nullopt}},
      {"NewTimer(0) waits for the next Add(0)", {0s}, {add(0s)}, {kT}},
      {"NewTimer(0) and Set to its due time", {0s}, {set(kT)}, {kT}},
      {"NewTimer(0) and Set to a later time", {0s}, {set(kT + 1s)}, {kT + 1s}},
      {"negative duration fires at the next Add", {-5s}, {add(0s)}, {kT}},
      {"Set before the due time", {10s}, {set(kT + 9s)}, {std::nullopt}},
      {"Set backwards", {10s}, {set(kT - 1h)}, {std::nullopt}},
      {"Set backwards, then forwards past the due time", {10s}, {set(kT - 1h), set(kT + 10s)}, {kT + 10s}},
      {"Set far ahead fires all, each with the new time",
       {30s, 10s, 20s, 10s}, {set(kT + 24h)}, {kT + 24h, kT + 24h, kT + 24h, kT + 24h}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = NewFakeClock(kT);
    std::vector<std::shared_ptr<Timer>> timers;
    for (Duration d : c.due) timers.push_back(clock->NewTimer(d));
    for (auto& t : timers) EXPECT_EQ(t->C.TryRecv(), std::nullopt) << "fired at NewTimer";
    // Moves run in order on the same clock, so in the second case Add(5 s) reaches kT+20 s,
    // exactly the later timer's due time, which fires it.
    for (const auto& move : c.moves) move(*clock);
    ASSERT_EQ(timers.size(), c.want.size());
    for (std::size_t i = 0; i < timers.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(timers[i]->C.TryRecv(), c.want[i]);
      // A timer fires at most once: a further move puts nothing more.
      if (c.want[i]) {
        // After a fired value is taken, a further 24 h brings nothing more, because the fake clock
        // dropped the timer from its list when it fired.
        clock->Add(24h);
        EXPECT_EQ(timers[i]->C.TryRecv(), std::nullopt);
      }
    }
  }
}

// Stop takes the timer out and marks it stopped, so no later Add fires it, Reset cannot arm it
// again, and a second Stop gives false.
TEST(FakeClockTest, StopDisarmsForGood) {
  auto clock = NewFakeClock(kT);
  auto t = clock->NewTimer(10s);
  EXPECT_TRUE(t->Stop());
  clock->Add(20s);
  EXPECT_EQ(t->C.TryRecv(), std::nullopt);
  EXPECT_FALSE(t->Stop());
  EXPECT_FALSE(t->Reset(1s));
  clock->Add(1h);
  EXPECT_EQ(t->C.TryRecv(), std::nullopt);
}

// After firing, Reset and Stop both give false, and the single value in the queue is still the
// first firing time, kT+10 s.
TEST(FakeClockTest, FiredTimerCannotBeArmedAgain) {
  auto clock = NewFakeClock(kT);
  auto t = clock->NewTimer(10s);
  clock->Add(10s);
  EXPECT_FALSE(t->Reset(5s));
  EXPECT_FALSE(t->Stop());
  clock->Add(1h);
  EXPECT_EQ(t->C.TryRecv(), kT + 10s);
  EXPECT_EQ(t->C.TryRecv(), std::nullopt);
}

// Reset counts from the clock's current time, kT+3 s, not from when the timer was made. In the
// first case the due time moves from kT+4 s to kT+8 s, in the second from kT+1 h down to kT+8 s;
// the 1 ns steps check the exact boundary.
TEST(FakeClockTest, ResetMovesTheDueTimeFromNow) {
  struct Case {
    const char* name;
    Duration first;  // NewTimer at kT
    Duration reset;  // Reset at kT + 3 s
  };
  const Case cases[] = {
      {"later than before", 4s, 5s},
      {"earlier than before", 1h, 5s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = NewFakeClock(kT);
    auto t = clock->NewTimer(c.first);
    clock->Add(3s);
    EXPECT_TRUE(t->Reset(c.reset));
    clock->Add(c.reset - 1ns);
    EXPECT_EQ(t->C.TryRecv(), std::nullopt);
    clock->Add(1ns);
    EXPECT_EQ(t->C.TryRecv(), kT + 3s + c.reset);
  }
}

// Reset(-1 s) sets the due time to kT-1 s while the clock stays at kT. Reset fires nothing, so the
// timer waits for Add(0 s), which fires it with the time then, kT.
TEST(FakeClockTest, ResetIntoThePastFiresOnlyAtTheNextMove) {
  auto clock = NewFakeClock(kT);
  auto t = clock->NewTimer(10s);
  EXPECT_TRUE(t->Reset(-1s));
  EXPECT_EQ(t->C.TryRecv(), std::nullopt);
  clock->Add(0s);
  EXPECT_EQ(t->C.TryRecv(), kT);
}

// Checks that Reset sorts the list again: had a stayed behind b after moving to kT+1 s, the scan
// at kT+1 s would stop at b and miss a. Later, c moves from kT+2 s to kT+4 s and b to kT+6 s, so
// the time kT+5 s fires c only.
TEST(FakeClockTest, ResetKeepsTimersInDueOrder) {
  // a moves ahead of b, then behind it again.
  auto clock = NewFakeClock(kT);
  auto a = clock->NewTimer(3s);
  auto b = clock->NewTimer(2s);
  EXPECT_TRUE(a->Reset(1s));
  clock->Add(1s);
  EXPECT_EQ(a->C.TryRecv(), kT + 1s);
  EXPECT_EQ(b->C.TryRecv(), std::nullopt);

  auto c = clock->NewTimer(1s);  // due kT + 2 s, with b
  EXPECT_TRUE(c->Reset(3s));     // due kT + 4 s
  EXPECT_TRUE(b->Reset(5s));     // due kT + 6 s
  clock->Add(3s);
  EXPECT_EQ(c->C.TryRecv(), kT + 4s);
  EXPECT_EQ(b->C.TryRecv(), std::nullopt);
  clock->Add(2s);
  EXPECT_EQ(b->C.TryRecv(), kT + 6s);
}

TEST(FakeClockTest, TimeMovesOnlyThroughAddAndSet) {
  auto clock = NewFakeClock(kT);
  EXPECT_EQ(clock->Now(), kT);
  clock->Sleep(1h);  // returns at once
  EXPECT_EQ(clock->Now(), kT);
  clock->Add(90s);
  EXPECT_EQ(clock->Now(), kT + 90s);
  clock->Set(kT - 1h);
  EXPECT_EQ(clock->Now(), kT - 1h);
}

// Both moves fire nothing, which shows the 1 ms wait happens even when no timer is due.
TEST(FakeClockTest, AddAndSetWaitAMillisecondAfterFiring) {
  auto clock = NewFakeClock(kT);
  for (int i = 0; i < 2; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (i == 0) {
      clock->Add(1s);
    } else {
      clock->Set(kT);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1ms);
  }
}

// The waiter may already be blocked in RecvFor when Add runs; the fired value wakes it, and kBound
// keeps a lost value from hanging the test.
TEST(FakeClockTest, WaitingThreadReceivesTheFiredTime) {
  auto clock = NewFakeClock(kT);
  auto t = clock->NewTimer(5s);
  std::optional<Time> got;
  std::thread waiter([&] { got = t->C.RecvFor(kBound); });
  clock->Add(5s);
  waiter.join();
  EXPECT_EQ(got, kT + 5s);
}

// Four threads make, reset, stop and wait for timers while a mover keeps adding 10 s. Every timer
// must end up either stopped or fired, so the two counts must add up to kTotal.
TEST(FakeClockTest, ConcurrentUse) {
  auto clock = NewFakeClock(kT);
  constexpr int kThreads = 4, kTimersEach = 50, kTotal = kThreads * kTimersEach;
  std::atomic<int> fired{0}, stopped{0}, done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < kTimersEach; ++j) {
        auto t = clock->NewTimer(std::chrono::seconds(j));
        if (j % 3 == 0) t->Reset(std::chrono::seconds(j + 1));
        // When Stop gives false here the timer has already fired, so RecvFor in the else branch
        // finds its value waiting.
        if (j % 5 == 0 && t->Stop()) {
          ++stopped;
        } else {
          // Thread 0 also moves the clock itself, alongside the mover.
          if (i == 0) clock->Add(1s);
          if (t->C.RecvFor(kBound)) ++fired;
        }
        ++done;
      }
    });
  }
  // Moves the time on until every thread has seen each of its timers fire
  // or has stopped it.
  std::thread mover([&] {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    // The mover stops once every timer is accounted for, or after kBound, so a stuck thread cannot
    // keep it running for ever.
    while (done.load() < kTotal && std::chrono::steady_clock::now() < deadline) {
      clock->Add(10s);
      (void)clock->Now();
    }
  });
  for (auto& t : threads) t.join();
  mover.join();
  EXPECT_EQ(fired.load() + stopped.load(), kTotal);
}

// Both calls return one object, and Set and Add on it leave Now at the system time.
TEST(StdClockTest, AddAndSetChangeNothing) {
  auto clock = StdClock();
  EXPECT_EQ(clock, StdClock());
  const Time before = std::chrono::system_clock::now();
  clock->Set(Time());
  clock->Add(-24h * 365);
  EXPECT_GE(clock->Now(), before);
}

TEST(StdClockTest, SleepWaitsRealTime) {
  const auto start = std::chrono::steady_clock::now();
  StdClock()->Sleep(20ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

TEST(StdClockTest, TimerFiresOnceAfterItsDuration) {
  const auto start = std::chrono::steady_clock::now();
  const Time wall_start = std::chrono::system_clock::now();
  auto t = StdClock()->NewTimer(20ms);
  std::optional<Time> got = t->C.RecvFor(kBound);
  ASSERT_TRUE(got.has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  EXPECT_GE(*got, wall_start);
  // Fired: neither Stop nor Reset finds it armed; Reset arms it again.
  EXPECT_FALSE(t->Stop());
  // A standard timer can be armed again after firing: Reset gives false because the timer was not
  // armed, yet a new value arrives.
  EXPECT_FALSE(t->Reset(1ms));
  EXPECT_TRUE(t->C.RecvFor(kBound).has_value());
}

TEST(StdClockTest, StopAndResetOfAnArmedTimer) {
  auto clock = StdClock();
  auto stopped = clock->NewTimer(1h);
  EXPECT_TRUE(stopped->Stop());
  EXPECT_FALSE(stopped->Stop());
  EXPECT_EQ(stopped->C.TryRecv(), std::nullopt);
  // Reset after Stop reports the timer was not armed, and arms it.
  EXPECT_FALSE(stopped->Reset(1ms));
  EXPECT_TRUE(stopped->C.RecvFor(kBound).has_value());

  auto reset = clock->NewTimer(1h);
  EXPECT_TRUE(reset->Reset(1ms));
  EXPECT_TRUE(reset->C.RecvFor(kBound).has_value());
  EXPECT_FALSE(reset->Stop());

  // Stop then Reset before the waiting thread has seen the Stop.
  auto again = clock->NewTimer(1h);
  // Stop clears armed_ while the waiting thread may still be running. Reset(1h) arms the timer
  // again and gives false; the next Reset finds it armed, gives true, and its 1 ms due time fires.
  EXPECT_TRUE(again->Stop());
  EXPECT_FALSE(again->Reset(1h));
  EXPECT_TRUE(again->Reset(1ms));
  EXPECT_TRUE(again->C.RecvFor(kBound).has_value());
}

}  // namespace
}  // namespace mock
