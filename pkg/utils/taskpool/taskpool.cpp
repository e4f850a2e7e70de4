#include "pkg/utils/taskpool/taskpool.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace taskpool {
namespace {

constexpr Option kDefaultOption{};

struct taskWrapper {
  TaskFn taskFn;
  Params param;
};

// A queue between threads with room for one task. Closing it lets a reader
// that finds it empty stop waiting.
class taskQueue {
 public:
  // Puts t into the queue, waiting while the slot is taken. The pool only
  // puts a task into an empty queue, so this does not wait in practice.
  void Put(taskWrapper t) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !slot_.has_value(); });
    slot_.emplace(std::move(t));
    cv_.notify_all();
  }

  // The next task; nullopt once the queue is closed and empty.
  std::optional<taskWrapper> Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return slot_.has_value() || closed_; });
    if (!slot_) return std::nullopt;
    std::optional<taskWrapper> t = std::move(slot_);
    slot_.reset();
    cv_.notify_all();
    return t;
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<taskWrapper> slot_;
  bool closed_ = false;
};

class pool;

struct worker : std::enable_shared_from_this<worker> {
  taskQueue taskChan;
  std::shared_ptr<pool> p;

  void Start();
  void Stop() { taskChan.Close(); }
  void Go(taskWrapper t) { taskChan.Put(std::move(t)); }
};

class pool final : public Pool, public std::enable_shared_from_this<pool> {
 public:
  explicit pool(std::int64_t max) : maxWorkerNum(max) {}

  void Dispose() override {
    {
      std::lock_guard lock(m);
      stopped = true;
    }
    KillIdleWorkers();
  }

  Status GetCurrentStatus() override {
    std::lock_guard lock(m);
    return Status{totalWorkerNum, static_cast<std::int64_t>(idleWorkerList.size()),
                  static_cast<std::int64_t>(blockTaskList.size())};
  }

  void Go(TaskFn task, Params params) override {
    std::lock_guard lock(m);
    taskWrapper t{std::move(task), std::move(params)};
    if (!idleWorkerList.empty()) {
      std::shared_ptr<worker> w = std::move(idleWorkerList.back());
      idleWorkerList.pop_back();
      w->Go(std::move(t));
    } else if (maxWorkerNum == 0 || totalWorkerNum < maxWorkerNum) {
      newWorkerWithTask(std::move(t));
    } else {
      blockTaskList.push_back(std::move(t));
    }
  }

  void KillIdleWorkers() override {
    std::lock_guard lock(m);
    totalWorkerNum -= static_cast<std::int64_t>(idleWorkerList.size());
    for (auto& w : idleWorkerList) w->Stop();
    idleWorkerList.clear();
  }

  // Starts one idle worker. Called with m held, or before the pool is shared.
  void newWorker() {
    auto w = makeWorker();
    idleWorkerList.push_back(w);
    ++totalWorkerNum;
  }

  // Called by a worker's thread after each task.
  void onIdle(const std::shared_ptr<worker>& w) {
    std::lock_guard lock(m);
    if (stopped) {
      w->Stop();
      return;
    }
    if (!blockTaskList.empty()) {
      taskWrapper t = std::move(blockTaskList.front());
      blockTaskList.pop_front();
      w->Go(std::move(t));
      return;
    }
    idleWorkerList.push_back(w);
  }

 private:
  std::shared_ptr<worker> makeWorker() {
    auto w = std::make_shared<worker>();
    w->p = shared_from_this();
    w->Start();
    return w;
  }

  // Starts one worker that begins with t. Called with m held.
  void newWorkerWithTask(taskWrapper t) {
    auto w = makeWorker();
    w->Go(std::move(t));
    ++totalWorkerNum;
  }

  const std::int64_t maxWorkerNum;
  std::mutex m;
  std::int64_t totalWorkerNum = 0;
  std::vector<std::shared_ptr<worker>> idleWorkerList;  // last = most recently idled
  std::deque<taskWrapper> blockTaskList;                 // oldest first
  bool stopped = false;
};

void worker::Start() {
  // The thread holds its worker, and through it the pool, until it ends.
  std::thread([w = shared_from_this()] {
    while (std::optional<taskWrapper> t = w->taskChan.Take()) {
      t->taskFn(t->param);
      t.reset();  // release what the task holds before the worker is reused
      w->p->onIdle(w);
    }
  }).detach();
}

}  // namespace

const platform::Error& ErrRejected() {
  static const platform::Error err = platform::Error::New("mivo.taskpool: fxxk");
  return err;
}

platform::Result<std::shared_ptr<Pool>> NewPool(const std::vector<OptionFn>& options) {
  Option option = kDefaultOption;
  for (const OptionFn& fn : options) fn(option);
  if (option.InitWorkerNum < 0 || option.MaxWorkerNum < 0 ||
      (option.MaxWorkerNum > 0 && option.MaxWorkerNum < option.InitWorkerNum)) {
    return {nullptr, ErrRejected()};
  }
  auto p = std::make_shared<pool>(option.MaxWorkerNum);
  for (std::int64_t i = 0; i < option.InitWorkerNum; ++i) p->newWorker();
  return {p, platform::Error()};
}

std::shared_ptr<Pool> DefaultPool() {
  static const std::shared_ptr<Pool> p = NewPool().value;
  return p;
}

}  // namespace taskpool
