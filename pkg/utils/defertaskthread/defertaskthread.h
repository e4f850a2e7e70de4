// Runs a task on a thread of its own after a delay.
//
// `Go(delay_ms, task, params)` starts a new thread and returns at once; the
// thread sleeps for delay_ms milliseconds of real time (not at all for 0 or
// less), runs the task with params and ends. A started task cannot be
// cancelled, and the delay does not go through a mock::Clock.
//
// Thread contract: Go may be called from any thread at any time. Each call
// has a thread of its own; nothing is shared between calls, and nothing
// orders the tasks of different calls. The threads are detached: what a task
// uses must stay alive until it has run. A failure that escapes a task ends
// the process.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace defertaskthread {

// A task's parameters, exactly as given to Go.
using Params = std::vector<std::any>;

// A task: receives the parameter list it was given with.
using TaskFn = std::function<void(const Params&)>;

class DeferTaskThread {
 public:
  virtual ~DeferTaskThread() = default;
  // Runs task(params) on a new thread after delay_ms milliseconds.
  virtual void Go(std::int64_t delay_ms, TaskFn task, Params params) = 0;
};

// The package's instance.
std::shared_ptr<DeferTaskThread> DefaultDeferTaskThread();

}  // namespace defertaskthread
