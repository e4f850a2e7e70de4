/*
 * Implements DeferTaskThread with one detached thread per call, and keeps a single shared instance
 * made on first use.
 */
#include "pkg/utils/defertaskthread/defertaskthread.h"

#include <chrono>
#include <thread>
#include <utility>

namespace defertaskthread {
namespace {

class deferTaskThread final : public DeferTaskThread {
 public:
  void Go(std::int64_t delay_ms, TaskFn task, Params params) override {
    // Task and params move into the lambda, so the detached thread owns them after Go returns.
    std::thread([delay_ms, task = std::move(task), params = std::move(params)] {
      if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      task(params);
    }).detach();
  }
};

}  // namespace

std::shared_ptr<DeferTaskThread> DefaultDeferTaskThread() {
  static const std::shared_ptr<DeferTaskThread> instance = std::make_shared<deferTaskThread>();
  return instance;
}

}  // namespace defertaskthread
