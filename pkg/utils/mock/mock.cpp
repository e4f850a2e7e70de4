/*
 * Implements the standard and fake clocks behind Clock and sends each Timer's Reset and Stop to
 * whichever clock made it. A standard timer wraps a stdTimer, which keeps a due time on the steady
 * clock and, while armed, one detached thread waiting on a condition variable for that time or a
 * stop. A fake clock keeps its armed timers in a vector sorted by due time under one mutex. Add
 * and Set move the time and fire every timer due by then, earliest first.
 */
#include "pkg/utils/mock/mock.h"

#include <algorithm>
#include <limits>
#include <thread>
#include <vector>

namespace mock {

// The real one-shot timer behind a standard Timer. At most one thread waits
// for it at a time; the thread holds the state, and ends when the timer
// fires or is found stopped.
class stdTimer : public std::enable_shared_from_this<stdTimer> {
 public:
  // c_ is a handle to the same queue as the Timer's C, so a value sent here lands in the caller's
  // queue.
  explicit stdTimer(Chan<Time> c) : c_(std::move(c)) {}

  void Start(Duration d) {
    std::lock_guard lock(mu_);
    armLocked(d);
  }

  bool Reset(Duration d) {
    std::lock_guard lock(mu_);
    const bool was_armed = armed_;
    armLocked(d);
    return was_armed;
  }

  bool Stop() {
    std::lock_guard lock(mu_);
    const bool was_armed = armed_;
    armed_ = false;
    cv_.notify_all();
    return was_armed;
  }

 private:
  using Steady = std::chrono::steady_clock;

  // Each call moves due_ and wakes the waiting thread so it waits for the new time. A thread is
  // started only when none waits, and it holds a shared_ptr to this object, so the object lives on
  // after its Timer is dropped.
  void armLocked(Duration d) {
    const Steady::time_point now = Steady::now();
    // A due time past the clock's range waits for ever.
    due_ = d > Steady::time_point::max() - now ? Steady::time_point::max() : now + d;
    armed_ = true;
    cv_.notify_all();
    if (!waiting_) {
      waiting_ = true;
      std::thread([self = shared_from_this()] { self->wait(); }).detach();
    }
  }

  // Loops because wait_until can return early or after Reset moved due_. armed_ is checked first,
  // so a Stop ends the thread without sending. TrySend keeps a value already in the queue and
  // drops the new one.
  void wait() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!armed_) break;
      if (Steady::now() >= due_) {
        armed_ = false;
        c_.TrySend(std::chrono::system_clock::now());
        break;
      }
      cv_.wait_until(lock, due_);
    }
    // Cleared under mu_, so the next armLocked sees that no thread waits and starts a new one.
    waiting_ = false;
  }

  Chan<Time> c_;
  std::mutex mu_;
  std::condition_variable cv_;
  Steady::time_point due_{};
  bool armed_ = false;
  bool waiting_ = false;  // a thread waits for due_
};

class stdClock final : public Clock {
 public:
  void Add(Duration) override {}

  std::shared_ptr<Timer> NewTimer(Duration d) override {
    // Timer's constructor is private and stdClock is a friend, so the Timer is made with new here,
    // since make_shared could not reach it.
    std::shared_ptr<Timer> t(new Timer());
    t->stdTimer_ = std::make_shared<stdTimer>(t->C);
    t->stdTimer_->Start(d);
    return t;
  }

  Time Now() override { return std::chrono::system_clock::now(); }

  void Set(Time) override {}

  void Sleep(Duration d) override { std::this_thread::sleep_for(d); }
};

class fakeClock final : public Clock, public std::enable_shared_from_this<fakeClock> {
 public:
  explicit fakeClock(Time start) : now_(start) {}

  void Add(Duration d) override {
    {
      std::lock_guard lock(mu_);
      now_ += d;
      ringTimersIfNeeded();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  std::shared_ptr<Timer> NewTimer(Duration d) override {
    std::lock_guard lock(mu_);
    std::shared_ptr<Timer> t(new Timer());
    t->fc_ = weak_from_this();
    t->timing_ = now_ + d;
    timers_.push_back(t);
    sortTimers();
    return t;
  }

  Time Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }

  void Set(Time t) override {
    {
      std::lock_guard lock(mu_);
      now_ = t;
      ringTimersIfNeeded();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  void Sleep(Duration) override {}

  // The timer is taken out and put back with its new due time, then the vector is sorted again, so
  // that ringTimersIfNeeded can stop at the first timer that is not yet due.
  bool resetTimerWithLock(Timer* t, Duration d) {
    std::lock_guard lock(mu_);
    if (t->expired_ || t->stopped_) return false;
    std::shared_ptr<Timer> held = removeTimer(t);
    t->timing_ = now_ + d;
    timers_.push_back(std::move(held));
    sortTimers();
    return true;
  }

  bool stopTimerWithLock(Timer* t) {
    std::lock_guard lock(mu_);
    if (t->expired_ || t->stopped_) return false;
    removeTimer(t);
    t->stopped_ = true;
    return true;
  }

 private:
  // Fires the timers due by now_, earliest first, each with now_. Called
  // with mu_ held.
  void ringTimersIfNeeded() {
    // Because timers_ is sorted, the due timers form a prefix: fired counts it and one erase drops
    // it. Example: due times at +10 s, +20 s and +30 s, with now_ at +24 s, give fired 2.
    std::size_t fired = 0;
    for (; fired < timers_.size(); ++fired) {
      Timer& t = *timers_[fired];
      if (t.timing_ > now_) break;
      t.C.TrySend(now_);
      t.expired_ = true;
    }
    timers_.erase(timers_.begin(), timers_.begin() + static_cast<std::ptrdiff_t>(fired));
  }

  void sortTimers() {
    std::sort(timers_.begin(), timers_.end(),
              [](const std::shared_ptr<Timer>& a, const std::shared_ptr<Timer>& b) { return a->timing_ < b->timing_; });
  }

  // Takes an armed timer out of timers_.
  std::shared_ptr<Timer> removeTimer(Timer* t) {
    auto it = std::find_if(timers_.begin(), timers_.end(), [t](const std::shared_ptr<Timer>& e) { return e.get() == t; });
    // Only reached for a timer that has neither expired nor been stopped, and such a timer is
    // always in timers_, so the search finds it.
    std::shared_ptr<Timer> held = std::move(*it);
    timers_.erase(it);
    return held;
  }

  std::mutex mu_;
  Time now_;
  std::vector<std::shared_ptr<Timer>> timers_;  // armed timers, earliest due first
};

// A standard timer has stdTimer_ set. Otherwise fc_ names the fake clock, and once that clock is
// destroyed the call gives false.
bool Timer::Reset(Duration d) {
  if (stdTimer_) return stdTimer_->Reset(d);
  std::shared_ptr<fakeClock> fc = fc_.lock();
  return fc ? fc->resetTimerWithLock(this, d) : false;
}

bool Timer::Stop() {
  if (stdTimer_) return stdTimer_->Stop();
  std::shared_ptr<fakeClock> fc = fc_.lock();
  return fc ? fc->stopTimerWithLock(this) : false;
}

std::shared_ptr<Clock> StdClock() {
  // One stdClock is made on the first call, and every later call returns the same pointer.
  static const std::shared_ptr<Clock> clock = std::make_shared<stdClock>();
  return clock;
}

std::shared_ptr<Clock> NewFakeClock(Time start) {
  return std::make_shared<fakeClock>(start);
}

}  // namespace mock
