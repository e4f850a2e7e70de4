// A pool of worker threads that runs submitted tasks.
//
// `NewPool` makes a pool, optionally with workers started at once
// (`InitWorkerNum`, all idle) and an upper bound on its workers
// (`MaxWorkerNum`, 0 = no bound). `Go` hands a task to the most recently
// idled worker, else starts a new worker while the bound allows, else queues
// the task; waiting tasks run oldest first as workers finish.
// `KillIdleWorkers` ends the idle workers; `Dispose` stops the pool: from
// then on every worker ends after its current task, and waiting tasks never
// run. `GetCurrentStatus` gives a snapshot of the counters.
//
// Thread contract: every operation may be called from any thread at any
// time; one mutex guards the pool's counters and lists, and tasks run
// outside it. No operation waits for a running task. Each worker thread
// holds a shared reference to the pool's state, so the state lives as long
// as the last worker thread that uses it, whenever the caller drops its
// handle; an idle worker keeps its pool alive in the same way until
// KillIdleWorkers or Dispose ends it. Worker threads are detached. A failure
// that escapes a task ends the process.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <tuple>
#include <vector>

#include "platform/errors.h"
#include "platform/reflect.h"

namespace taskpool {

// A task's parameters, exactly as given to Go.
using Params = std::vector<std::any>;

// A task: receives the parameter list it was submitted with.
using TaskFn = std::function<void(const Params&)>;

// How a pool is set up.
struct Option {
  std::int64_t InitWorkerNum = 0;  // workers started by NewPool, all idle
  std::int64_t MaxWorkerNum = 0;   // most workers at once; 0 = no bound

  static constexpr auto Fields() {
    return std::make_tuple(platform::Field("InitWorkerNum", nullptr, &Option::InitWorkerNum),
                           platform::Field("MaxWorkerNum", nullptr, &Option::MaxWorkerNum));
  }
};

// Changes an Option in place.
using OptionFn = std::function<void(Option&)>;

// A snapshot of a pool's counters.
struct Status {
  std::int64_t TotalWorkerNum = 0;  // workers the pool counts as its own
  std::int64_t IdleWorkerNum = 0;   // workers waiting for a task
  std::int64_t BlockTaskNum = 0;    // tasks waiting for a worker

  friend bool operator==(const Status&, const Status&) = default;

  static constexpr auto Fields() {
    return std::make_tuple(platform::Field("TotalWorkerNum", nullptr, &Status::TotalWorkerNum),
                           platform::Field("IdleWorkerNum", nullptr, &Status::IdleWorkerNum),
                           platform::Field("BlockTaskNum", nullptr, &Status::BlockTaskNum));
  }
};

class Pool {
 public:
  virtual ~Pool() = default;

  // Stops the pool and ends its idle workers; does not wait for busy ones.
  // A stopped pool still accepts Go: a task runs only on a worker started
  // for it, which then ends.
  virtual void Dispose() = 0;
  // The current counters.
  virtual Status GetCurrentStatus() = 0;
  // Hands a task and its parameters to the pool; never waits for a worker.
  virtual void Go(TaskFn task, Params params) = 0;
  // Ends every idle worker and stops counting it. Busy workers and waiting
  // tasks are left alone; later tasks start new workers as the bound allows.
  virtual void KillIdleWorkers() = 0;
};

// The error NewPool gives for options it refuses: "mivo.taskpool: fxxk".
// Always the same value; compare by identity.
const platform::Error& ErrRejected();

// Applies the option functions, in order, to a copy of the default Option
// {0, 0} and makes a pool from it. Refused (no pool, ErrRejected()) when
// InitWorkerNum or MaxWorkerNum is below 0, or when MaxWorkerNum is above 0
// and below InitWorkerNum.
platform::Result<std::shared_ptr<Pool>> NewPool(const std::vector<OptionFn>& options = {});

// The package's pool, made on first use by NewPool with no option functions.
std::shared_ptr<Pool> DefaultPool();

}  // namespace taskpool
