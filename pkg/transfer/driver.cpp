// The whole import: log in to Telvora, list the cameras, import each in a
// task of its own with at most pcount tasks at once, wait for all.
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "pkg/application/core/config.h"
#include "pkg/hls/hls.h"
#include "pkg/transfer/transfer.h"
#include "platform/json.h"

namespace transfer {
namespace {

// A counting semaphore: at most n holders at once.
class Slots {
 public:
  explicit Slots(std::int64_t n) : free_(n) {}
  void Take() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return free_ > 0; });
    --free_;
  }
  void Give() {
    std::lock_guard lk(mu_);
    ++free_;
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::int64_t free_;
};

}  // namespace

std::int64_t slotCount(const std::string& pcount) {
  std::int64_t n = 0;
  const char* end = pcount.data() + pcount.size();
  auto [ptr, ec] = std::from_chars(pcount.data(), end, n);
  if (pcount.empty() || ec != std::errc() || ptr != end || n < 1 || pcount[0] == '+') return 0;
  return n;
}

const std::shared_ptr<taskpool::Pool>& workerPool() {
  // Never destroyed: stores keep it for their whole life.
  static const auto* pool = new std::shared_ptr<taskpool::Pool>(
      taskpool::NewPool({[](taskpool::Option& o) { o.MaxWorkerNum = 1; }}).value);
  return *pool;
}

void Transfer(const std::string& pcount, const std::string& muser, const std::string& mpass,
              std::shared_ptr<const core::Config> config, Telvora client) {
  Telvora run = client;
  setControlCredentials(muser, mpass);

  std::int64_t slots = slotCount(pcount);
  if (slots == 0) {
    Log()->Errorf("pcount %q is not a positive decimal number; importing one camera at a time", pcount);
    slots = 1;
  }
  Slots free(slots);

  hls::SetUseMemoryAsDiskFlag(true);

  auto [body, err] = run.getTokenAuth();
  if (err) {
    Log()->Errorf("error: %s", err.Text());
    return;
  }
  token login;
  if (platform::Error uerr = platform::json::Unmarshal(body, &login)) {
    Log()->Errorf("Error unmarshal: %v", uerr);
    return;
  }
  run.BearerToken = "Bearer " + login.Token;

  auto [cameras, cerr] = run.getAllCameras();
  if (cerr) {
    Log()->Errorf("Error get all cameras: %v", cerr);
    return;
  }
  Log()->Infof("All cameras: %+v", cameras);

  std::vector<std::thread> tasks;
  tasks.reserve(cameras.size());
  for (const Cameras& camera : cameras) {
    free.Take();
    tasks.emplace_back([&run, &config, &free, camera] {
      platform::Error err = run.startDownload(*config, camera);
      // The source URL may carry the camera's password: shown masked.
      if (err) Log()->Errorf("[%s] import cam: %v", platform::http::Redacted(camera.Stream), err);
      free.Give();
    });
  }
  for (std::thread& t : tasks) t.join();
}

}  // namespace transfer
