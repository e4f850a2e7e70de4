// A clock that code takes its time, sleeps and one-shot timers from, so that
// tests can drive time by hand.
//
// `StdClock()` is the standard clock: the system's time of day, real sleeps
// and real timers; its `Add` and `Set` do nothing. `NewFakeClock(start)`
// makes a settable clock whose time moves only through `Add` and `Set`;
// its timers fire when the time reaches or passes their due time, each
// receiving the clock's new time, and its `Sleep` returns at once. `Add` and
// `Set` of a fake clock wait 1 ms of real time after firing, with the clock
// unlocked, so that threads woken by the fired timers can run.
//
// A `Timer` is one-shot: when it fires, one point in time is put into its
// one-slot queue `C`. `Stop` and `Reset` tell by their result whether the
// timer was still armed. A fake timer that has fired or been stopped stays
// so (`Reset` gives false and does nothing); a standard timer is armed again
// by `Reset` in any state.
//
// Thread contract: the standard clock has no state and may be used from any
// thread. A fake clock's operations and those of its timers take the clock's
// one mutex and may be called from any thread. A fake timer refers to its
// clock without owning it; once the clock is gone, its `Reset` and `Stop`
// give false. A standard timer's waiting thread holds its own state, so a
// dropped timer still fires into its queue; a `Chan` is a handle, and every
// copy of it is the same queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace mock {

// Signed 64-bit nanoseconds.
using Duration = std::chrono::nanoseconds;
// An instant of the system clock.
using Time = std::chrono::system_clock::time_point;

// A queue between threads with room for one value. Copies of a Chan are
// handles to the same queue.
template <class T>
class Chan {
 public:
  Chan() : s_(std::make_shared<State>()) {}

  // Puts v into the queue when it is empty; gives false (and drops v) when
  // it already holds a value. Never waits.
  bool TrySend(T v) {
    std::lock_guard lock(s_->mu);
    if (s_->slot) return false;
    s_->slot.emplace(std::move(v));
    s_->cv.notify_all();
    return true;
  }

  // Waits for a value and takes it.
  T Recv() {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [this] { return s_->slot.has_value(); });
    return takeLocked();
  }

  // Takes the value waiting in the queue, if any.
  std::optional<T> TryRecv() {
    std::lock_guard lock(s_->mu);
    if (!s_->slot) return std::nullopt;
    return takeLocked();
  }

  // Waits at most timeout for a value and takes it.
  template <class Rep, class Period>
  std::optional<T> RecvFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(s_->mu);
    if (!s_->cv.wait_for(lock, timeout, [this] { return s_->slot.has_value(); })) return std::nullopt;
    return takeLocked();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> slot;
  };

  T takeLocked() {
    T v = std::move(*s_->slot);
    s_->slot.reset();
    return v;
  }

  std::shared_ptr<State> s_;
};

class fakeClock;
class stdClock;
class stdTimer;

// A one-shot timer, made by a Clock's NewTimer.
class Timer {
 public:
  // Receives the time of firing, once.
  Chan<Time> C;

  // Arms the timer to fire d after now (the fake clock's now for a fake
  // timer). True when the timer was still armed. A fake timer that has
  // fired or been stopped is left alone; nothing fires during Reset.
  bool Reset(Duration d);
  // Disarms the timer. True when this call stopped it; false when it had
  // already fired or been stopped.
  bool Stop();

 private:
  friend class fakeClock;
  friend class stdClock;
  Timer() = default;

  std::shared_ptr<stdTimer> stdTimer_;  // set for a standard timer only
  std::weak_ptr<fakeClock> fc_;         // the fake clock that owns the timer
  // Guarded by the fake clock's mutex.
  Time timing_{};
  bool expired_ = false;
  bool stopped_ = false;
};

class Clock {
 public:
  virtual ~Clock() = default;

  // Moves the time forward by d (a fake clock; a standard one ignores it).
  virtual void Add(Duration d) = 0;
  // A new timer that fires d from now.
  virtual std::shared_ptr<Timer> NewTimer(Duration d) = 0;
  // The current time.
  virtual Time Now() = 0;
  // Moves the time to t, forwards or backwards (a fake clock; a standard
  // one ignores it).
  virtual void Set(Time t) = 0;
  // Sleeps for d of real time (a standard clock; a fake one returns at once).
  virtual void Sleep(Duration d) = 0;
};

// The shared standard clock.
std::shared_ptr<Clock> StdClock();

// A new fake clock whose time starts at start, with no timers.
std::shared_ptr<Clock> NewFakeClock(Time start);

}  // namespace mock
