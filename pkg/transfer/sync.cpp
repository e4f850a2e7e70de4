// The import of one camera: its archive from Flussonic into the camera's
// DVR store, pass by pass, then the camera's creation on the pelorn server
// and its move in Telvora.
#include <chrono>
#include <cmath>
#include <optional>

#include "pkg/dvr/hls_dvr.h"
#include "pkg/hls/hls.h"
#include "pkg/utils/filesystemlayer/filesystemlayer.h"
#include "pkg/transfer/driver.h"
#include "pkg/transfer/flussonic.h"
#include "pkg/transfer/sync.h"
#include "pkg/transfer/ctrlapi.h"
#include "platform/fmt.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/scope.h"

namespace transfer {
namespace {

using platform::Error;

// How often in a row Flussonic may refuse a freshly fetched token before the
// camera is given up: for one playlist, its requests; for segments, the
// passes that store nothing new.
constexpr int kMaxTokenRefusals = 3;

// A pass ends the sync when the last segment it handed over starts no more
// than this after the pass's start, or no more than this before now.
constexpr std::int64_t kCaughtUpSeconds = 60;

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

// What a step tells the one that runs it.
struct outcome {
  enum kind {
    next,    // go on
    relist,  // the token was refused and renewed: ask for the playlist again
    synced,  // the archive has caught up: the import ends well
    end,     // the import ends with result
  };
  kind what = next;
  Error result;

  static outcome Next() { return {}; }
  static outcome End(Error result) { return {end, std::move(result)}; }
};

// The archive part of one camera's import, pass by pass: the state it keeps
// across passes (owned by the camera's task) and the steps of a pass. It
// reads the time of day from times.clock and prints its progress line at
// most once per times.progressEvery of times.monotonic.
class cameraSync {
 public:
  cameraSync(const Telvora& client, const Cameras& camera, mivolog::LoggerPtr log, dvr::HlsDvr& store,
             std::string token, std::int64_t from, const SyncClock& times)
      : client_(client),
        camera_(camera),
        log_(std::move(log)),
        store_(store),
        token_(std::move(token)),
        from_(from),
        clock_(*times.clock),
        progressEvery_(times.progressEvery),
        monotonic_(times.monotonic),
        progressTime_(monotonic_()) {}

  // Runs passes until one ends the import: synced, or ended with a result.
  outcome Run() {
    for (;;) {
      outcome o = pass();
      if (o.what == outcome::synced || o.what == outcome::end) return o;
    }
  }

 private:
  // What one pass keeps.
  struct passState {
    std::int64_t startCount = 0;
    // A segment newer than the pass's start was stored.
    bool progress = false;
    std::optional<std::int64_t> previousHour;
    std::int64_t total = 0;  // entries of the playlist
  };

  outcome pass() {
    Playlist lines;
    if (outcome o = fetchPlaylist(lines); o.what != outcome::next) return o;
    passState p;
    p.startCount = count_;
    p.total = static_cast<std::int64_t>(lines.size());
    std::int64_t i = -1;
    for (std::string_view entry : lines) {
      ++i;
      if (entry.starts_with('#')) continue;
      outcome o = storeSegment(entry, i, p);
      if (o.what == outcome::end) return o;
      if (o.what == outcome::relist) {
        // The playlist's lines carry the refused token in their query: the
        // playlist is asked for again from the last segment handed over, so
        // the refused segment comes back with the new token instead of
        // being lost.
        if (count_ > 0) from_ = last_;
        return outcome::Next();
      }
    }
    refusedPasses_ = 0;
    if (atMostAfter(last_, unixNow(), kCaughtUpSeconds) || atMostAfter(from_, last_, kCaughtUpSeconds)) {
      return {outcome::synced, {}};
    }
    from_ = last_;
    return outcome::Next();
  }

  // The current time in whole Unix seconds.
  std::int64_t unixNow() const {
    return std::chrono::floor<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  }

  // A new per-camera token in place of a refused one.
  Error refreshToken() {
    auto [fresh, err] = client_.getTokenR(camera_.Name, camera_.Token);
    if (err) return platform::fmt::Errorf("get token: %w", err);
    token_ = fresh;
    return {};
  }

  // The pass's playlist. A refused token is renewed and the same playlist
  // asked for again, at most kMaxTokenRefusals times; any other failure is
  // logged and ends the import without an error.
  outcome fetchPlaylist(Playlist& lines) {
    auto listed = getPlayList(token_, camera_.Name, camera_.Server, from_);
    for (int refusals = 0; listed.err && platform::Is(listed.err, errTokenInvalid()) && refusals < kMaxTokenRefusals;
         ++refusals) {
      if (Error err = refreshToken()) return outcome::End(err);
      listed = getPlayList(token_, camera_.Name, camera_.Server, from_);
    }
    if (listed.err) {
      log_->Errorf("get play list: %v", listed.err);
      return outcome::End({});
    }
    lines = std::move(listed.value);
    return outcome::Next();
  }

  // A segment download that failed. A refused token is renewed and the
  // playlist listed again, unless segments were refused for every new
  // token kMaxTokenRefusals passes in a row; any other failure ends the
  // import.
  outcome downloadFailed(const Error& err, const passState& p) {
    if (!platform::Is(err, errTokenInvalid())) return outcome::End(platform::fmt::Errorf("get play list: %w", err));
    refusedPasses_ = p.progress ? 0 : refusedPasses_ + 1;
    if (refusedPasses_ == kMaxTokenRefusals) return outcome::End(platform::fmt::Errorf("get play list: %w", err));
    if (Error tokenErr = refreshToken()) return outcome::End(tokenErr);
    return {outcome::relist, {}};
  }

  // One playlist entry's way into the archive: parse, download, stage,
  // hand over, remove the staged copy.
  outcome storeSegment(std::string_view entry, std::int64_t i, passState& p) {
    auto [segment, parseErr] = parsePlaylist(entry, unixNow());
    if (parseErr) {
      log_->Errorf("parse playlist: %v", parseErr);
      return outcome::Next();
    }
    // One buffer serves every segment of the camera: once the store has
    // taken a segment and its staged copy is gone, this task is the
    // buffer's only holder again and its room takes the next download.
    filesystemlayer::ReclaimBuffer(buffer_);
    if (Error getErr = getTs(camera_.Name, entry, camera_.Server, *buffer_)) return downloadFailed(getErr, p);

    const std::int64_t hour = utcHour(segment.StartTime);
    if (hour != p.previousHour) store_.CleanOld(dvr::dvrUtcLocation().UnixMilli(segment.StartTime * 1000), 0);
    p.previousHour = hour;

    std::string staged = stagedName(camera_.Name, segment.Name);
    if (staged.empty()) {
      log_->Errorf("write file to hls storage: %v",
                   platform::fmt::Sprintf("segment name %q leaves the camera's names", segment.Name));
      return outcome::Next();
    }
    if (Error err = hls::hlsFileLayer()->WriteFileShared(staged, buffer_, 0644)) {
      log_->Errorf("write file to hls storage: %v", err.Text());
      return outcome::Next();
    }
    handOver(staged, segment);
    if (Error err = hls::hlsFileLayer()->Remove(staged)) log_->Errorf("remove %s: %v", staged, err);
    // An archive that lost a segment's bytes or its row is incomplete: the
    // camera's import ends here.
    if (store_.Err()) return outcome::End({});

    progress(i, p);
    ++count_;
    last_ = segment.StartTime;
    if (p.startCount == 0 || segment.StartTime > from_) p.progress = true;
    return outcome::Next();
  }

  // The progress line, once progressEvery_ has passed since the last one:
  // the share of the playlist's entries before entry i, comment entries
  // counted too.
  void progress(std::int64_t i, const passState& p) {
    const std::chrono::steady_clock::time_point now = monotonic_();
    if (now - progressTime_ < progressEvery_) return;
    printProgress(camera_.Name, i * 100 / p.total);
    progressTime_ = now;
  }

  void handOver(const std::string& staged, const PlaylistEntry& segment) {
    dvr::HlsMakeTsEvent event;
    event.EventName = "close";
    event.StreamName = camera_.Name;
    event.SegmentPath = staged;
    event.SeqId = count_;
    event.DurationSec = segment.Duration;
    event.StartTimeMs = segment.StartTime * 1000;
    // After a gap the hour's timestamp list notes where recording begins
    // again.
    event.ForceTimestamp = lastEndMs_ && event.StartTimeMs > *lastEndMs_ + kGapMs;
    store_.OnHlsMakeTs(event);
    lastEndMs_ = endMs(event.StartTimeMs, segment.Duration);
  }

  const Telvora& client_;
  const Cameras& camera_;
  mivolog::LoggerPtr log_;
  dvr::HlsDvr& store_;
  std::string token_;
  std::int64_t from_;          // start of the current pass's playlist
  std::int64_t count_ = 0;     // segments handed over: the next sequence number
  std::int64_t last_ = 0;      // start of the segment handed over last
  std::optional<__int128> lastEndMs_;  // and where it ends, Unix milliseconds
  // Passes in a row that a refused segment cut short before they stored a
  // segment newer than their start. The segment a pass starts at is listed
  // again and stored again; it is no progress.
  int refusedPasses_ = 0;
  mock::Clock& clock_;
  const mock::Duration progressEvery_;
  const SyncClock::Monotonic& monotonic_;
  std::chrono::steady_clock::time_point progressTime_;  // when the last progress line was printed
  std::shared_ptr<filesystemlayer::Bytes> buffer_ = std::make_shared<filesystemlayer::Bytes>();
};

// The camera's last steps, however its import ended, once its store has
// stopped: create it on the pelorn server, then move it in Telvora unless
// SelfId is -1. Each step is a boundary of its own: what it throws ends
// that step alone, and the move is tried after a failed creation. A
// PanicError in one of them ends the process without the rest.
void lastSteps(const Telvora& client, const Cameras& camera, const mivolog::LoggerPtr& log) {
  log->Debugf("creating camera in pelorn server");
  if (Error err = platform::Contained([&camera] { return startCamera(camera); })) {
    log->Errorf("create camera on pelorn server: %v", err);
  }
  if (client.SelfId != -1) {
    if (Error err = platform::Contained([&] { return client.moveCamera(camera.Name, client.SelfId); })) {
      log->Errorf("update server id in telvora: %v", err);
    }
  }
}

// Stops the store, which puts its last rows into the index, and only then
// tells whether the archive is complete. A store failure ends the import
// with "store segment: ..."; a failure that ended it first is logged so
// that it is not lost.
Error stopStore(dvr::HlsDvr& store, Error result, const mivolog::LoggerPtr& log) {
  store.Stop();
  Error storeErr = store.Err();
  if (!storeErr) return result;
  if (result) log->Errorf("%v", result);
  return platform::fmt::Errorf("store segment: %w", storeErr);
}

}  // namespace

std::string stagedName(const std::string& camera, const std::string& segment) {
  std::string joined = platform::path::JoinPath(camera, segment);
  // A segment name with ".." elements must not reach another camera's names.
  if (!platform::path::IsBelow(camera, joined)) return {};
  return joined;
}

namespace {

// The camera's archive: its token, its recorded range, its store and the
// passes. The store stops on every way out, also while an exception
// unwinds the passes.
Error importArchive(const Telvora& client, const ArchivePaths& archive, const Cameras& camera,
                    const SyncClock& times, const mivolog::LoggerPtr& log) {
  auto [token, terr] = client.getTokenR(camera.Name, camera.Token);
  if (terr) return platform::fmt::Errorf("error get token: %w", terr);
  auto [start, rerr] = getRanges(camera.Name, token, camera.Server);
  if (rerr) return platform::fmt::Errorf("get ranges: %w", rerr);
  auto [store, derr] = dvr::NewHlsDvr(archive.OutPath, archive.IdxPath, camera.Name,
                                      std::chrono::hours(camera.DvrDepth), workerPool(),
                                      {[log](dvr::DvrOption* o) { o->Log = log; }});
  if (derr) return platform::fmt::Errorf("create dvr: %w", derr);
  store->Start();
  // Should the sync throw, the store still stops before the last steps.
  platform::ScopeExit stop([&store] { store->Stop(); });

  outcome o = cameraSync(client, camera, log, *store, token, start, times).Run();
  stop.Dismiss();
  if (Error err = stopStore(*store, o.result, log)) return err;
  if (o.what == outcome::synced) log->Infof("archive synced");
  return {};
}

}  // namespace

Error importCamera(const Telvora& client, const ArchivePaths& archive, const Cameras& camera,
                   const SyncClock& times) {
  mivolog::LoggerPtr log = Log()->WithPrefix(camera.Name);
  // A PanicError goes through the boundary and unwinds the camera's task;
  // the last steps still run on its way out, after the store has stopped.
  platform::ScopeExit lastOnPanic([&] { lastSteps(client, camera, log); });
  Error result = platform::Contained([&] { return importArchive(client, archive, camera, times, log); });
  lastOnPanic.Dismiss();
  lastSteps(client, camera, log);
  return result;
}

Error Telvora::startDownload(const ArchivePaths& archive, Cameras camera) const {
  return importCamera(*this, archive, camera, SyncClock{mock::StdClock(), kProgressEvery});
}

}  // namespace transfer
