// The import of one camera: its archive from Flussonic into the camera's
// DVR store, pass by pass, then the camera's creation on the pelorn server
// and its move in Telvora.
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>

#include "pkg/application/core/config.h"
#include "pkg/dvr/dvr.h"
#include "pkg/hls/hls.h"
#include "pkg/utils/filesystemlayer/filesystemlayer.h"
#include "pkg/transfer/transfer.h"
#include "platform/fmt.h"
#include "platform/fs.h"

namespace transfer {
namespace {

using platform::Error;

// How often in a row Flussonic may refuse a freshly fetched token before the
// camera is given up: for one playlist, its requests; for segments, the
// passes that store nothing new.
constexpr int kMaxTokenRefusals = 3;

// Runs a step on every way out of a scope.
class OnExit {
 public:
  explicit OnExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~OnExit() {
    if (fn_) fn_();
  }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  std::function<void()> fn_;
};

// The whole UTC hours since 1970 of a Unix time (rounded down): the hour
// file a segment belongs to.
std::int64_t utcHour(std::int64_t unixSeconds) {
  std::int64_t h = unixSeconds / 3600;
  return unixSeconds % 3600 < 0 ? h - 1 : h;
}

// Whether b - a <= limit, without overflow whatever a and b are.
bool atMostAfter(std::int64_t a, std::int64_t b, std::int64_t limit) {
  return static_cast<__int128>(b) - a <= limit;
}

// A segment that starts more than this after the end of the segment handed
// over before it begins a new stretch of recording.
constexpr std::int64_t kGapMs = 1000;

// The end of a segment in Unix milliseconds, without overflow.
__int128 endMs(std::int64_t startMs, double durationSec) {
  return static_cast<__int128>(startMs) + static_cast<__int128>(std::llround(durationSec * 1000));
}

void printProgress(const std::string& camera, std::int64_t percent) {
  std::string line = platform::fmt::Sprintf("[%s] sync progress %d%%\n", camera, percent);
  (void)platform::fs::WriteStdout(line);
}

}  // namespace

std::string stagedName(const std::string& camera, const std::string& segment) {
  std::string joined = std::filesystem::path(camera + "/" + segment).lexically_normal().string();
  // A segment name with ".." elements must not reach another camera's names.
  if (joined.rfind(camera + "/", 0) != 0) return {};
  return joined;
}

Error Telvora::startDownload(const core::Config& config, Cameras camera) const {
  mivolog::LoggerPtr log = Log()->WithPrefix(camera.Name);
  std::shared_ptr<dvr::HlsDvr> store;

  // Final step: create the camera on the pelorn server and move it, however
  // the import ends. The store's stop step runs before it (declared later,
  // destroyed first).
  OnExit final([&] {
    log->Debugf("creating camera in pelorn server");
    if (Error err = startCamera(camera)) log->Errorf("create camera on pelorn server: %v", err);
    if (SelfId != -1) {
      if (Error err = moveCamera(camera.Name, SelfId)) log->Errorf("update server id in telvora: %v", err);
    }
  });

  auto [first_token, terr] = getTokenR(camera.Name, camera.Token);
  if (terr) return platform::fmt::Errorf("error get token: %w", terr);
  std::string token = first_token;

  auto [start, rerr] = getRanges(camera.Name, token, camera.Server);
  if (rerr) return platform::fmt::Errorf("get ranges: %w", rerr);

  auto [made, derr] = dvr::NewHlsDvr(config.DvrConfig.OutPath, config.DvrConfig.IdxPath, camera.Name,
                                     std::chrono::hours(camera.DvrDepth), workerPool(),
                                     {[log](dvr::DvrOption* o) { o->Log = log; }});
  if (derr) return platform::fmt::Errorf("create dvr: %w", derr);
  store = made;
  store->Start();
  bool stopped = false;
  OnExit stop([&] {
    if (!stopped) store->Stop();
  });
  // Every way out from here: the store stops, which puts its last rows into
  // the index, and only then tells whether the archive is complete. A store
  // failure ends the import with "store segment: ..."; a failure that ended
  // it first is logged so that it is not lost.
  auto finish = [&](Error result) -> Error {
    store->Stop();
    stopped = true;
    Error storeErr = store->Err();
    if (!storeErr) return result;
    if (result) log->Errorf("%v", result);
    return platform::fmt::Errorf("store segment: %w", storeErr);
  };

  auto progressTime = std::chrono::steady_clock::now();
  auto buffer = std::make_shared<filesystemlayer::Bytes>();  // the segment being imported
  std::int64_t from = start;
  std::int64_t count = 0;
  std::int64_t last = 0;
  // Where the segment handed over last ends, in Unix milliseconds.
  std::optional<__int128> lastEndMs;
  // Passes in a row that a refused segment cut short before they stored a
  // segment newer than their start. The segment a pass starts at is listed
  // again and stored again; it is no progress.
  int refusedPasses = 0;

  for (;;) {
    platform::Result<std::vector<std::string>> playlist = getPlayList(token, camera.Name, camera.Server, from);
    for (int refusals = 0; playlist.err && platform::Is(playlist.err, errTokenInvalid()); ++refusals) {
      if (refusals == kMaxTokenRefusals) break;
      auto [fresh, err] = getTokenR(camera.Name, camera.Token);
      if (err) return finish(platform::fmt::Errorf("get token: %w", err));
      token = fresh;
      playlist = getPlayList(token, camera.Name, camera.Server, from);
    }
    if (playlist.err) {
      log->Errorf("get play list: %v", playlist.err);
      return finish({});
    }
    const std::vector<std::string>& lines = playlist.value;

    const std::int64_t passCount = count;
    bool progress = false;  // a segment newer than the pass's start was stored
    bool refused = false;
    std::optional<std::int64_t> previousHour;
    const std::int64_t total = static_cast<std::int64_t>(lines.size());
    for (std::int64_t i = 0; i < total; ++i) {
      const std::string& entry = lines[static_cast<std::size_t>(i)];
      if (entry.rfind("#", 0) == 0) continue;
      auto [segment, parseErr] = parsePlaylist(entry, std::time(nullptr));
      if (parseErr) {
        log->Errorf("parse playlist: %v", parseErr);
        continue;
      }

      // The segment's way into the archive: download, stage, hand over,
      // remove the staged copy.
      // One buffer serves every segment of the camera: once the store has
      // taken a segment and its staged copy is gone, this task is the
      // buffer's only holder again and its room takes the next download.
      filesystemlayer::ReclaimBuffer(buffer);
      auto [data, getErr] = getTs(camera.Name, entry, camera.Server, std::move(*buffer));
      *buffer = std::move(data);
      if (getErr) {
        if (!platform::Is(getErr, errTokenInvalid())) return finish(platform::fmt::Errorf("get play list: %w", getErr));
        refusedPasses = progress ? 0 : refusedPasses + 1;
        if (refusedPasses == kMaxTokenRefusals) return finish(platform::fmt::Errorf("get play list: %w", getErr));
        auto [fresh, err] = getTokenR(camera.Name, camera.Token);
        if (err) return finish(platform::fmt::Errorf("get token: %w", err));
        token = fresh;
        // The playlist's lines carry the refused token in their query: ask
        // for the playlist again from the last segment handed over, so this
        // segment comes back with the new token instead of being lost.
        refused = true;
        break;
      }

      const std::int64_t hour = utcHour(segment.StartTime);
      if (hour != previousHour) store->CleanOld(dvr::dvrUtcLocation().UnixMilli(segment.StartTime * 1000), 0);

      std::string staged = stagedName(camera.Name, segment.Name);
      if (staged.empty()) {
        log->Errorf("write file to hls storage: %v", platform::fmt::Sprintf("segment name %q leaves the camera's names", segment.Name));
        previousHour = hour;
        continue;
      }
      if (Error err = hls::hlsFileLayer()->WriteFileShared(staged, buffer, 0644)) {
        log->Errorf("write file to hls storage: %v", err.Text());
        previousHour = hour;
        continue;
      }

      dvr::HlsMakeTsEvent event;
      event.EventName = "close";
      event.StreamName = camera.Name;
      event.SegmentPath = staged;
      event.SeqId = count;
      event.DurationSec = segment.Duration;
      event.StartTimeMs = segment.StartTime * 1000;
      // After a gap the hour's timestamp list notes where recording begins
      // again.
      event.ForceTimestamp = lastEndMs && event.StartTimeMs > *lastEndMs + kGapMs;
      store->OnHlsMakeTs(event);
      lastEndMs = endMs(event.StartTimeMs, segment.Duration);

      if (Error err = hls::hlsFileLayer()->Remove(staged)) log->Errorf("remove %s: %v", staged, err);
      // An archive that lost a segment's bytes or its row is incomplete:
      // the camera's import ends here.
      if (store->Err()) return finish({});

      auto now = std::chrono::steady_clock::now();
      if (std::chrono::duration<double>(now - progressTime).count() >= 10.0) {
        printProgress(camera.Name, i * 100 / total);
        progressTime = now;
      }
      ++count;
      last = segment.StartTime;
      previousHour = hour;
      if (passCount == 0 || segment.StartTime > from) progress = true;
    }

    if (refused) {
      if (count > 0) from = last;
      continue;
    }
    refusedPasses = 0;
    if (atMostAfter(last, std::time(nullptr), 60) || atMostAfter(from, last, 60)) {
      // The store puts its last rows into the index when it stops: the
      // archive is complete only if that worked too.
      if (Error err = finish({})) return err;
      log->Infof("archive synced");
      return {};
    }
    from = last;
  }
}

}  // namespace transfer
