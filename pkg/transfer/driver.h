// The whole import's shared parts: the worker pool every camera's store
// keeps, and what tests read of the import threads.
#pragma once

#include <cstdint>
#include <memory>

#include "pkg/utils/taskpool/taskpool.h"

namespace transfer {

// The package's worker pool: at most one worker, never given a task; every
// camera's DVR store keeps it.
const std::shared_ptr<taskpool::Pool>& workerPool();

// For tests: the most import task threads that existed at once (a thread
// exists from its start until it is joined) during the last Transfer.
std::int64_t taskThreadPeakForTest();

}  // namespace transfer
