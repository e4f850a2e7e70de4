// The whole import: log in to Telvora, list the cameras, import them on at
// most pcount threads at once, wait for all.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "pkg/hls/hls.h"
#include "pkg/transfer/ctrlapi.h"
#include "pkg/transfer/driver.h"
#include "pkg/transfer/telvora.h"
#include "pkg/transfer/transfer.h"
#include "platform/redact.h"
#include "platform/fmt.h"
#include "platform/json.h"

namespace transfer {
namespace {

// Import task threads in existence (started and not yet joined), and the
// most there were at once during the current or last run.
std::atomic<std::int64_t> liveTaskThreads{0};
std::atomic<std::int64_t> peakTaskThreads{0};

void taskThreadStarted() {
  const std::int64_t live = ++liveTaskThreads;
  std::int64_t peak = peakTaskThreads.load();
  while (live > peak && !peakTaskThreads.compare_exchange_weak(peak, live)) {
  }
}

// Open files one import thread may hold at once. Import runs showed at
// most 9 (ls /proc/<pid>/fd): its HTTP handle's wake-up socket pair, its
// connections (the Flussonic one it reuses, and those to the camera
// service and the control API that stay open until the peer closes them),
// the store's index and hour file and the hour's timestamp list. Above
// that: a new connection while the cached ones are full, a name lookup's
// socket pair and a directory that the clean-up reads.
constexpr std::int64_t kOpenFilesPerImport = 16;
// Open files the process holds besides its imports: the standard streams,
// the log files, the listing thread's HTTP handle with its connections and
// name lookups.
constexpr std::int64_t kOpenFilesReserve = 32;

// The soft limit on open files; 0 when there is none.
std::int64_t openFilesLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<std::int64_t>(limit.rlim_cur);
}

// The number of cameras imported at once that pcount gives: a positive
// decimal integer, else 0.
std::int64_t slotCount(const std::string& pcount) {
  std::int64_t n = 0;
  const char* end = pcount.data() + pcount.size();
  auto [ptr, ec] = std::from_chars(pcount.data(), end, n);
  if (pcount.empty() || ec != std::errc() || ptr != end || n < 1 || pcount[0] == '+') return 0;
  return n;
}

}  // namespace

std::int64_t taskThreadPeakForTest() { return peakTaskThreads.load(); }

const std::shared_ptr<taskpool::Pool>& workerPool() {
  // Never destroyed: stores keep it for their whole life.
  static const auto* pool = new std::shared_ptr<taskpool::Pool>(
      taskpool::NewPool({[](taskpool::Option& o) { o.MaxWorkerNum = 1; }}).value);
  return *pool;
}

namespace {

// The number of imports at once that pcount gives; one, after an error
// line, when it is not a positive decimal integer.
std::int64_t slotsOf(const std::string& pcount) {
  const std::int64_t slots = slotCount(pcount);
  if (slots != 0) return slots;
  Log()->Errorf("pcount %q is not a positive decimal number; importing one camera at a time", pcount);
  return 1;
}

// Logs in to Telvora and sets the client's bearer value; false after a
// logged failure.
bool logIn(Telvora& client) {
  auto [body, err] = client.getTokenAuth();
  if (err) {
    Log()->Errorf("error: %s", err.Text());
    return false;
  }
  token login;
  if (platform::Error uerr = platform::json::Unmarshal(body, &login)) {
    Log()->Errorf("Error unmarshal: %v", uerr);
    return false;
  }
  client.BearerToken = "Bearer " + login.Token;
  platform::redact::AddSecret(client.BearerToken);
  platform::redact::AddSecret(login.Token);
  return true;
}

// Logs the camera list. Flussonic hosts may carry passwords: no line shows
// them from here on (the source URLs' secrets were kept as the list was
// read). A host is masked here, where it is known to be one
// ("user:password@host:port").
void logCameras(std::vector<Cameras> shown) {
  for (Cameras& camera : shown) {
    platform::redact::AddSecretsOf(camera.Server);
    camera.Server = platform::redact::Redacted(camera.Server);
  }
  Log()->Infof("All cameras: %+v", shown);
}

// How many threads import cameras: one per slot, no more than there are
// cameras, and fewer, with a warning, when their open files would pass the
// soft limit. Imports that run out of descriptors fail one after another
// ("Couldn't connect", "unable to open database file").
std::int64_t threadCount(std::int64_t slots, std::size_t cameras) {
  std::int64_t threads = std::min(slots, static_cast<std::int64_t>(cameras));
  const std::int64_t limit = openFilesLimit();
  if (limit == 0) return threads;
  const std::int64_t fit = std::max<std::int64_t>(1, (limit - kOpenFilesReserve) / kOpenFilesPerImport);
  if (threads <= fit) return threads;
  Log()->Warnf("pcount %d: %d imports at once would need more open files than the limit of %d allows; "
               "importing on %d threads",
               slots, threads, limit, fit);
  return fit;
}

// Runs worker on up to `threads` threads of its own and waits for them.
// Fewer threads, should some not start, run the same work, only fewer at
// once; with none, the caller's thread runs it. A PanicError out of the
// worker, its thread unwound, ends the process.
void runOnThreads(std::int64_t threads, const std::function<void()>& worker) {
  std::vector<std::thread> tasks;
  tasks.reserve(static_cast<std::size_t>(threads));
  for (std::int64_t t = 0; t < threads; ++t) {
    taskThreadStarted();
    try {
      tasks.emplace_back([&worker] { platform::Outermost(worker); });
    } catch (const std::system_error& e) {
      --liveTaskThreads;
      Log()->Errorf("start import thread: %s", e.what());
      break;
    }
  }
  if (tasks.empty()) platform::Outermost(worker);
  for (std::thread& t : tasks) {
    t.join();
    --liveTaskThreads;
  }
}

// Imports the cameras on at most `slots` threads, each taking the next
// camera of the list as soon as its import before is done, so that the
// imports run in list order and no thread outlives its work. A thread also
// keeps its connections from one camera to the next.
void importAll(const Telvora& client, const ArchivePaths& archive, const std::vector<Cameras>& cameras,
               std::int64_t slots) {
  std::atomic<std::size_t> next{0};
  auto worker = [&client, &archive, &cameras, &next] {
    for (std::size_t i = next++; i < cameras.size(); i = next++) {
      const Cameras& camera = cameras[i];
      // The import contains what it throws, and so do the camera's last
      // steps; this boundary takes what slips past them (a log line that
      // cannot be allocated), so that the next camera still comes. A
      // PanicError goes through, to the thread's outermost step.
      platform::Error err = platform::Contained([&] { return client.startDownload(archive, camera); });
      if (err) Log()->Errorf("[%s] import cam: %v", camera.Stream, err);
    }
  };
  peakTaskThreads = 0;
  runOnThreads(threadCount(slots, cameras.size()), worker);
}

}  // namespace

void Transfer(const std::string& pcount, const std::string& muser, const std::string& mpass, ArchivePaths archive,
              Telvora client) {
  setControlCredentials(muser, mpass);
  const std::int64_t slots = slotsOf(pcount);
  hls::SetUseMemoryAsDiskFlag(true);
  if (!logIn(client)) return;
  auto [cameras, err] = client.getAllCameras();
  if (err) {
    Log()->Errorf("Error get all cameras: %v", err);
    return;
  }
  logCameras(cameras);
  importAll(client, archive, cameras, slots);
}

}  // namespace transfer
