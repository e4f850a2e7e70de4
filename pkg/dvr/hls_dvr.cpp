#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <climits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pkg/dvr/dvr.h"
#include "pkg/dvr/hls_dvr_internal.h"
#include "pkg/hls/hls.h"
#include "pkg/replicator/replicator.h"
#include "platform/fmt.h"
#include "platform/fs.h"

namespace dvr {

using platform::Error;
using platform::Result;
using platform::fmt::Errorf;

namespace chr = std::chrono;

namespace internal {

namespace {

// Opens path write-only for appending, created with bits 0644 when missing.
Result<int> openAppend(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return {-1, Error::Sys("open", path, errno)};
  return {fd, {}};
}

std::int64_t wholeHours(mock::Duration d) { return chr::duration_cast<chr::hours>(d).count(); }

std::int64_t unixSeconds(mock::Time t) { return chr::floor<chr::seconds>(t.time_since_epoch()).count(); }

// The staged bytes of a segment, read from the staging layer; the only read
// of a staged segment. The view is not changed while it is held.
Result<filesystemlayer::SharedBytes> readStaged(const std::string& name) {
  return hls::hlsFileLayer()->ReadFileShared(name);
}

// The start times, in Unix milliseconds, that a point in time holds with a
// day to spare at both ends, so that reading the time as a calendar date
// and working out hour boundaries from it cannot overflow.
constexpr std::int64_t kDayMs = 24 * 3600 * 1000LL;
constexpr std::int64_t kLatestMs =
    chr::duration_cast<chr::milliseconds>(mock::Time::duration::max()).count() - kDayMs;
constexpr std::int64_t kEarliestMs =
    chr::duration_cast<chr::milliseconds>(mock::Time::duration::min()).count() + kDayMs;

// The segment named in the errors of its hand-over.
Error segmentError(std::int64_t seqId, std::int64_t startTimeMs, const Error& cause) {
  return Errorf("segment %d starting at %d: %w", seqId, startTimeMs, cause);
}

Error segmentError(const HlsMakeTsEvent& event, const Error& cause) {
  return segmentError(event.SeqId, event.StartTimeMs, cause);
}

}  // namespace

void hlsDvrState::keep(const Error& err) {
  if (!firstErr) firstErr = err;
}

Error hlsDvrState::init() {
  auto [index, err] = NewDvrDb(dbPath);
  if (err) return Errorf("db open failed: %w", err);
  db = std::move(index);
  return {};
}

Error hlsDvrState::start() {
  if (depth == mock::Duration::zero()) return {};
  log->Infof("DVR: create dir %s\n", streamPath);
  if (Error err = dvrFileLayer()->MkdirAll(streamPath, 0755)) {
    log->Errorf("DVR: create dirs failed: %v", err);
    closeFile();
    forgetFile();
    return err;
  }
  started = true;
  log->Infof("DVR started, path %s, depth %d hours", streamPath, wholeHours(depth));
  return {};
}

void hlsDvrState::stop() {
  closeFile();
  forgetFile();
  started = false;
  log->Infof("DVR stopped");
}

void hlsDvrState::closeFile() {
  if (currentFileWriter < 0) return;
  // The rows of the file's segments go in first, once its bytes are synced.
  insertPendingRows();
  if (calls.close(currentFileWriter) != 0) {
    Error err = Error::Sys("close", JoinPath(streamPath, currentFilePath), errno);
    log->Errorf("DVR: file %s close error: %s", currentFilePath, err);
    keep(lastSeqId >= 0 ? segmentError(lastSeqId, lastStartTimeMs, err) : err);
  }
  // The descriptor is gone whatever close said.
  currentFileWriter = -1;
}

void hlsDvrState::forgetFile() {
  currentFileWriter = -1;
  currentFilePath.clear();
  unsynced = false;
  lastSeqId = -1;
}

void hlsDvrState::processSegment(const HlsMakeTsEvent& event) {
  if (!started && depth == mock::Duration::zero()) return;
  if (!StartTimeInRange(event.StartTimeMs)) {
    Error err = segmentError(event, Error::New("start time out of range"));
    log->Errorf("DVR: refuse segment: %v", err);
    keep(err);
    return;
  }
  if (!started) {
    log->Debugf("DVR not running for stream, trying to restart");
    Error err = start();
    if (!started) {
      log->Errorf("DVR: filed to start");
      keep(segmentError(event, err));
      return;
    }
  }
  auto [already, lookupErr] = stored(event.StartTimeMs);
  if (lookupErr) {
    Error err = segmentError(event, lookupErr);
    log->Errorf("DVR: look up segment failed: %v", err);
    keep(err);
    return;
  }
  if (already) {
    log->Debugf("DVR: segment %d starting at %d is stored already, not written again", event.SeqId,
                event.StartTimeMs);
    return;
  }
  if (currentFileWriter < 0) {
    if (Error err = rotateIfNeeded(dvrUtcLocation().UnixMilli(event.StartTimeMs))) {
      log->Errorf("DVR: rotate %v", err);
      keep(segmentError(event, err));
      stop();
      return;
    }
  }
  addSegment(event);
}

Result<bool> hlsDvrState::stored(std::int64_t startTimeMs) {
  if (pendingTimes.count(startTimeMs) != 0) return {true, {}};
  return db->Has(startTimeMs);
}

Error hlsDvrState::rotateIfNeeded(mock::Time t) {
  if (!started) return {};
  const CivilTime c = dvrUtcLocation().Civil(t);
  const std::string name = platform::fmt::Sprintf("%d/%d/%d/%d.ts", c.Year, c.Month, c.Day, c.Hour);
  if (name != currentFilePath) return rotate(name);
  return {};
}

Error hlsDvrState::rotate(const std::string& name) {
  closeFile();
  forgetFile();
  currentFilePath = name;
  const std::string full = JoinPath(streamPath, name);
  if (Error err = dvrFileLayer()->MkdirAll(DirPath(full), 0755)) log->Errorf("DVR: filepath errors %s", err);
  log->Debugf("DVR: opening/creating DVR file: %s", full);
  auto [fd, err] = openAppend(full);
  if (err) {
    currentFilePath.clear();
    return Errorf("open/create DVR file failed: %w", err);
  }
  // The file's entry and those of the directories above it, up to the
  // archive directory, are made durable before any row names the file.
  for (std::string dir = DirPath(full);; dir = DirPath(dir)) {
    if (Error syncErr = calls.syncDir(dir)) {
      (void)calls.close(fd);  // nothing was written to it
      currentFilePath.clear();
      return syncErr;
    }
    if (!IsBelow(basePath, dir)) break;
  }
  currentFileWriter = fd;
  return {};
}

void hlsDvrState::addSegment(const HlsMakeTsEvent& event) {
  auto [staged, readErr] = readStaged(event.SegmentPath);
  if (readErr) {
    log->Errorf("DVR: read segment to archive failed: %v", readErr);
    keep(segmentError(event, readErr));
    return;
  }
  const filesystemlayer::Bytes& data = *staged;
  auto [offset, listErr, writeErr] = appendLocked(event, data);
  if (listErr) {
    // Logged where it happened. Nothing of the segment is stored, so that a
    // new import stores it with its line; the hour file stays open.
    keep(segmentError(event, listErr));
    return;
  }
  if (writeErr) {
    Error err = segmentError(event, writeErr);
    log->Errorf("DVR: write segment failed: %s", err);
    keep(err);
    // Whatever part of the segment reached the file stays there unindexed.
    // The file is closed (the rows kept back go in first), and the next
    // segment opens it again.
    closeFile();
    forgetFile();
    return;
  }
  const auto n = static_cast<std::int64_t>(data.size());
  // Halves away from zero: 0.0025 s is 3 ms.
  const std::int64_t durationMs = std::llround(event.DurationSec * 1000);
  unsynced = true;
  lastSeqId = event.SeqId;
  lastStartTimeMs = event.StartTimeMs;
  pendingRows.push_back({event.StartTimeMs, event.SeqId, offset, n, durationMs, currentFilePath});
  pendingTimes.insert(event.StartTimeMs);
  if (pendingRows.size() >= kPendingRowsLimit) insertPendingRows();
  if (replicationClient) {
    log->Debugf("DVR: syncing segment %d to replication server", event.SeqId);
    SegmentEntry entry;
    entry.set_timestamp(event.StartTimeMs);
    entry.set_id(event.SeqId);
    entry.set_offset(offset);
    entry.set_size(n);
    entry.set_durationms(durationMs);
    entry.set_tsfilepath(currentFilePath);
    entry.set_streamname(streamName);
    replicationClient->SyncLive(std::move(entry), data);
  }
}

// Writes the segment's timestamp line, when it gets one, and then its bytes
// at the end of the open hour file, holding the file's lock: another writer
// of the stream (a second store, another process) appends under the same
// lock, so each segment begins where the file ends under it. When the line
// fails, no byte of the segment is written.
hlsDvrState::appended hlsDvrState::appendLocked(const HlsMakeTsEvent& event, const filesystemlayer::Bytes& data) {
  appended a;
  const int fd = currentFileWriter;
  const std::string full = JoinPath(streamPath, currentFilePath);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      a.writeErr = Error::Sys("lock", full, errno);
      return a;
    }
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    a.writeErr = Error::Sys("stat", full, errno);
  } else {
    a.offset = st.st_size;
    if (event.SeqId == 0 || event.ForceTimestamp || a.offset == 0) a.listErr = writeTimestamp(event);
    if (!a.listErr) {
      a.writeErr = platform::fs::WriteAll(fd, {reinterpret_cast<const char*>(data.data()), data.size()}, full);
    }
  }
  // An unlock that fails leaves the lock to the file's close.
  (void)::flock(fd, LOCK_UN);
  return a;
}

namespace {

// The longest line of a timestamp list: "-9223372036854775808\n".
constexpr std::size_t kLongestLine = 21;

// The list open as fd: its size and its last line, with its line feed
// ("" for an empty list). A last line cut short (no line feed: a write
// that failed part-way) is taken off the file first, so that the next line
// does not run on from it.
struct listTail {
  off_t size = 0;
  std::string last;
};

Result<listTail> readListTail(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return {{}, Error::Sys("stat", path, errno)};
  const std::size_t tailSize = std::min<std::size_t>(static_cast<std::size_t>(st.st_size), 2 * kLongestLine);
  listTail t{st.st_size, std::string(tailSize, '\0')};
  std::string& tail = t.last;
  const off_t from = t.size - static_cast<off_t>(tail.size());
  for (std::size_t got = 0; got < tail.size();) {
    const ssize_t n = ::pread(fd, tail.data() + got, tail.size() - got, from + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {{}, Error::Sys("read", path, n < 0 ? errno : EIO)};
    got += static_cast<std::size_t>(n);
  }
  if (!tail.empty() && tail.back() != '\n') {
    const std::size_t end = tail.rfind('\n');
    const std::size_t cut = end == std::string::npos ? tail.size() : tail.size() - end - 1;
    // More than a line without a line feed is no line cut short.
    if (cut >= kLongestLine) return {{t.size, {}}, {}};
    t.size -= static_cast<off_t>(cut);
    if (::ftruncate(fd, t.size) != 0) return {{}, Error::Sys("truncate", path, errno)};
    tail.resize(tail.size() - cut);
  }
  if (tail.size() >= 2) {
    const std::size_t begin = tail.rfind('\n', tail.size() - 2);
    if (begin != std::string::npos) tail.erase(0, begin + 1);
  }
  return {std::move(t), {}};
}

}  // namespace

// Appends the segment's start time to the hour file's list, unless the
// list's last line is that line already, and makes the list durable. When
// the line cannot be written or made durable, the failure is logged and
// given, and a line written is taken off again, so that it is written anew
// with its segment. A list that fails only to close holds the line on
// disk: that failure is logged and kept, and the segment is stored.
Error hlsDvrState::writeTimestamp(const HlsMakeTsEvent& event) {
  const std::string path = TimestampPath(streamPath, currentFilePath);
  log->Debugf("DVR: adding new timestamp %d to file %s", event.StartTimeMs, path);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    Error err = Error::Sys("open", path, errno);
    log->Errorf("open timestamp file failed: %v", err);
    return err;
  }
  const std::string line = std::to_string(event.StartTimeMs) + "\n";
  auto [tail, err] = readListTail(fd, path);
  const bool write = !err && tail.last != line;
  if (write) err = platform::fs::WriteAll(fd, line, path);
  if (!err && calls.datasync(fd) != 0) err = Error::Sys("sync", path, errno);
  if (!err) err = calls.syncDir(DirPath(path));
  // Best effort: a line left behind is the list's last, and is not written
  // twice.
  if (err && write) (void)::ftruncate(fd, tail.size);
  if (calls.close(fd) != 0) {
    Error closeErr = Error::Sys("close", path, errno);
    if (!err) {
      log->Errorf("write timestamp %d file %s: %v", event.StartTimeMs, path, closeErr);
      keep(segmentError(event, closeErr));
    }
  }
  if (err) log->Errorf("write timestamp %d file %s: %v", event.StartTimeMs, path, err);
  return err;
}

Error hlsDvrState::syncFile() {
  if (currentFileWriter < 0 || !unsynced) return {};
  // One attempt: after a failed sync the file's state is unknown, and the
  // rows that waited for it are dropped.
  unsynced = false;
  if (calls.datasync(currentFileWriter) != 0) return Error::Sys("sync", JoinPath(streamPath, currentFilePath), errno);
  return {};
}

// Puts the rows kept back into the index, in one transaction, once the
// bytes they name are synced. When the sync fails, no row goes in. When
// the transaction fails, nothing of it stays and each row is tried on its
// own, so that the rows that can be inserted are, and each failure names
// its segment.
void hlsDvrState::insertPendingRows() {
  if (pendingRows.empty()) return;
  if (Error syncErr = syncFile()) {
    log->Errorf("DVR: file %s sync error: %s", currentFilePath, syncErr);
    const SegmentRow& first = pendingRows.front();
    keep(segmentError(first.id, first.timestamp, syncErr));
  } else if (Error groupErr = db->SetAll(pendingRows)) {
    log->Warnf("DVR: inserting the rows of segments %d to %d together failed, inserting them one by one: %v",
               pendingRows.front().id, pendingRows.back().id, groupErr);
    for (const SegmentRow& r : pendingRows) {
      if (Error setErr = db->Set(r.timestamp, r.id, r.offset, r.size, r.duration, r.file)) {
        Error err = segmentError(r.id, r.timestamp, setErr);
        log->Errorf("DVR: write segment index failed: %v", err);
        keep(err);
      }
    }
  }
  pendingRows.clear();
  pendingTimes.clear();
}

// ---- retention ----

void hlsDvrState::cleanOld(mock::Time t, std::int64_t extraHours) {
  if (!db) return;
  // The clean-up works on the index as it is: every stored segment in it.
  insertPendingRows();
  // A failure is kept: when it was a sync, the next segment's opening of
  // the file may well succeed without the entry being on disk.
  if (Error err = rotateIfNeeded(t)) {
    log->Errorf("DVR clean: %v", err);
    keep(err);
  }
  if (depth == mock::Duration::zero()) return;
  const mock::Time threshold = adjustDeleteThreshold(t, extraHours);
  log->Debugf("DVR clean: removing files older than %v", dvrUtcLocation().Format(threshold));
  delOldFiles(unixSeconds(threshold));
}

mock::Time hlsDvrState::adjustDeleteThreshold(mock::Time t, std::int64_t extraHours) {
  const mock::Time now = chr::floor<chr::hours>(t);
  const mock::Time threshold = now + chr::hours(extraHours) - depth - chr::hours(1);
  const Location& utc = dvrUtcLocation();
  log->Debugf("DVR clean: current time: %v, calculated delete theshold: %v", utc.Format(now), utc.Format(threshold));
  if (unixSeconds(threshold) < unixSeconds(now)) return chr::floor<chr::hours>(threshold);
  log->Warnf("DVR clean: delete threshold %v greater then the current time %v, decreasing", utc.Format(threshold),
             utc.Format(now));
  // now + whole hours of the depth - depth - 1h lies less than two hours
  // before now, so this round always ends above.
  return adjustDeleteThreshold(now, wholeHours(depth));
}

void hlsDvrState::delOldFiles(std::int64_t thresholdSeconds) {
  const std::int64_t limit = thresholdSeconds * 1000;
  auto [files, listErr] = db->GetFilesRange(0, limit);
  if (listErr) log->Errorf("DVR clean: get indexed files list error: %v", listErr);
  if (files.empty()) return;
  // A file that still holds a segment the clean-up keeps stays, with all
  // its rows: one starting after the threshold, or before 1970 (such rows
  // never leave the index). A row of a kept file that left would have its
  // segment written into the file again by the next import.
  std::set<std::string> kept;
  for (const auto& [from, to] : {std::pair{limit + 1, INT64_MAX}, std::pair{INT64_MIN, std::int64_t{-1}}}) {
    auto [names, keptErr] = db->GetFilesRange(from, to);
    if (keptErr) {
      log->Errorf("DVR clean: get indexed files list error: %v", keptErr);
      return;
    }
    kept.insert(names.begin(), names.end());
  }
  std::vector<std::string> removable;
  for (const std::string& name : files) {
    if (kept.count(name) != 0) {
      log->Debugf("DVR clean: keeping file %s, it holds segments that stay", name);
    } else {
      removable.push_back(name);
    }
  }
  if (removable.empty()) return;
  log->Debugf("DVR clean: files to remove %v", removable);

  // The rows go first, and are on disk before any file goes: whatever
  // happens after, a power loss included, no row is left naming a file that
  // is gone. When they cannot be deleted, nothing is removed and the next
  // clean-up tries again; when the deletion went in but could not be made
  // durable, the files stay, unindexed. Every row of these files lies in
  // the range.
  log->Debugf("DVR clean: cleaning db");
  if (Error err = db->DeleteFileRows(0, limit, removable)) {
    log->Errorf("DVR clean: delete from db failed: %v", err);
    return;
  }

  // The index no longer names these files, so each is tried even after
  // another could not be removed; one that cannot stays, unindexed.
  std::set<std::string> dirs;
  for (const std::string& name : removable) {
    const std::string full = JoinPath(streamPath, name);
    const std::string txt = TimestampPath(streamPath, name);
    if (!IsBelow(streamPath, full) || !IsBelow(streamPath, txt)) {
      log->Errorf("DVR clean: skip file %q: not below the stream directory %s", name, streamPath);
      continue;
    }
    log->Debugf("DVR clean: removing file %s", name);
    if (::unlink(txt.c_str()) != 0) {
      log->Errorf("DVR clean: clean txt file failed %s: %v", txt, Error::Sys("remove", txt, errno));
    }
    if (::unlink(full.c_str()) != 0 && errno != ENOENT) {
      log->Errorf("DVR clean: failed to remove file %s: %v", full, Error::Sys("remove", full, errno));
      continue;
    }
    dirs.insert(DirPath(full));
  }
  for (const std::string& dir : dirs) {
    log->Debugf("DVR clean: scan dir %s for emty", dir);
    if (Error err = removeDirIfNeeded(basePath, dir)) log->Errorf("DVR clean: clean empty dirs failed: %v", err);
  }
  if (Error err = db->Optimize()) log->Errorf("DVR clean: optimize db failed: %v", err);
}

void HlsDvrPeer::InsertPendingRows(HlsDvr& store) {
  std::lock_guard lock(store.mu_);
  store.s_->insertPendingRows();
}

DvrDb& HlsDvrPeer::Index(HlsDvr& store) {
  std::lock_guard lock(store.mu_);
  return *store.s_->db;
}

void HlsDvrPeer::SetFileCalls(HlsDvr& store, fileCalls calls) {
  std::lock_guard lock(store.mu_);
  store.s_->calls = std::move(calls);
}

}  // namespace internal

// ---- public operations ----

bool StartTimeInRange(std::int64_t ms) { return ms >= internal::kEarliestMs && ms <= internal::kLatestMs; }

HlsDvr::HlsDvr() : s_(std::make_unique<internal::hlsDvrState>()) {}

HlsDvr::~HlsDvr() {
  std::lock_guard lock(mu_);
  s_->closeFile();
  s_->forgetFile();
}

void HlsDvr::Start() {
  std::lock_guard lock(mu_);
  // A failure is logged; the store stays stopped.
  (void)s_->start();
}

void HlsDvr::OnHlsMakeTs(HlsMakeTsEvent event) {
  if (event.EventName != "close") return;
  std::lock_guard lock(mu_);
  s_->processSegment(event);
}

void HlsDvr::CleanOld(mock::Time t, std::int64_t extraHours) {
  std::lock_guard lock(mu_);
  s_->cleanOld(t, extraHours);
}

void HlsDvr::Stop() {
  std::lock_guard lock(mu_);
  s_->stop();
}

Error HlsDvr::Err() const {
  std::lock_guard lock(mu_);
  return s_->firstErr;
}

Result<std::shared_ptr<HlsDvr>> NewHlsDvr(const std::string& outPath, const std::string& idxPath,
                                          const std::string& streamName, mock::Duration depth,
                                          std::shared_ptr<taskpool::Pool> pool,
                                          const std::vector<DvrOptionFn>& options) {
  DvrOption opt;
  for (const auto& apply : options) apply(&opt);
  if (!opt.Log) opt.Log = Log();

  std::shared_ptr<HlsDvr> store(new HlsDvr());
  internal::hlsDvrState& s = *store->s_;
  s.basePath = outPath;
  s.streamPath = internal::JoinPath(outPath, streamName);
  s.streamName = streamName;
  s.depth = depth;
  s.taskPool = std::move(pool);
  s.log = std::move(opt.Log);
  s.dbPath = idxPath.empty() ? s.streamPath : internal::JoinPath(idxPath, streamName);

  // Each stream keeps its tree and its index in a directory of its own
  // below the configured ones; the clean-up relies on that.
  if (!internal::IsBelow(outPath, s.streamPath) || (!idxPath.empty() && !internal::IsBelow(idxPath, s.dbPath))) {
    return {nullptr, Errorf("invalid stream name %q", streamName)};
  }

  std::lock_guard lock(store->mu_);
  if (Error err = s.init()) return {nullptr, err};
  return {std::move(store), {}};
}

}  // namespace dvr
