#include "pkg/dvr/hls_dvr.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <charconv>
#include <cmath>
#include <climits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/dvr/dvr_db.h"
#include "pkg/dvr/hls_dvr_internal.h"
#include "pkg/replicator/replicator.h"
#include "platform/fmt.h"

namespace dvr {

using platform::Error;
using platform::Result;
using platform::fmt::Errorf;

namespace chr = std::chrono;

namespace internal {

namespace {

std::int64_t wholeHours(mock::Duration d) { return chr::duration_cast<chr::hours>(d).count(); }

std::int64_t unixSeconds(mock::Time t) { return chr::floor<chr::seconds>(t.time_since_epoch()).count(); }

// The start times that a point in time holds with a day to spare at both
// ends, so that reading the time as a calendar date and working out hour
// boundaries from it cannot overflow.
constexpr TimeRange kStartTimes = ArchiveTimeRange(kDayMs);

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
  auto [index, err] = NewDvrDb(dbPath, *env);
  if (err) return Errorf("db open failed: %w", err);
  db = std::move(index);
  return {};
}

Error hlsDvrState::start() {
  if (depth == mock::Duration::zero()) return {};
  log->Infof("DVR: create dir %s\n", streamPath);
  if (Error err = env->MkdirAll(streamPath, kDirMode)) {
    log->Errorf("DVR: create dirs failed: %v", err);
    closeFile();
    return err;
  }
  started = true;
  log->Infof("DVR started, path %s, depth %d hours", streamPath, wholeHours(depth));
  return {};
}

void hlsDvrState::stop() {
  closeFile();
  started = false;
  log->Infof("DVR stopped");
}

// Closes the open hour file, if any, and forgets it: the next segment
// opens its hour file anew.
void hlsDvrState::closeFile() {
  if (hourFile) {
    // The rows of the file's segments go in first, once its bytes are synced.
    insertPendingRows();
    // The file is closed whatever Close says.
    if (Error err = std::exchange(hourFile, nullptr)->Close()) {
      log->Errorf("DVR: file %s close error: %s", currentFilePath, err);
      keep(lastSeqId >= 0 ? segmentError(lastSeqId, lastStartTimeMs, err) : err);
    }
  }
  currentFilePath.clear();
  list = {};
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
  if (!hourFile) {
    if (Error err = rotateIfNeeded(dvrUtcLocation().UnixMilli(event.StartTimeMs)).err) {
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

hlsDvrState::rotation hlsDvrState::rotateIfNeeded(mock::Time t) {
  if (!started) return {};
  const CivilTime c = dvrUtcLocation().Civil(t);
  const std::string name = platform::fmt::Sprintf("%d/%d/%d/%d.ts", c.Year, c.Month, c.Day, c.Hour);
  if (name != currentFilePath) return rotate(name);
  return {};
}

hlsDvrState::rotation hlsDvrState::rotate(const std::string& name) {
  closeFile();
  const std::string full = JoinPath(streamPath, name);
  if (Error err = env->MkdirAll(DirPath(full), kDirMode)) log->Errorf("DVR: filepath errors %s", err);
  log->Debugf("DVR: opening/creating DVR file: %s", full);
  auto [file, err] = env->OpenAppend(full, false);
  if (err) return {Errorf("open/create DVR file failed: %w", err), false};
  // The file's entry and those of the directories above it, up to the
  // archive directory, are made durable before any row names the file.
  if (Error syncErr = SyncDirsUpTo(*env, DirPath(full), basePath)) {
    (void)file->Close();  // nothing was written to it
    return {syncErr, true};
  }
  hourFile = std::move(file);
  currentFilePath = name;
  return {};
}

void hlsDvrState::addSegment(const HlsMakeTsEvent& event) {
  auto [staged, readErr] = env->ReadStaged(event.SegmentPath);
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
  EnvFile& file = *hourFile;
  if ((a.writeErr = file.Lock())) return a;
  auto [size, sizeErr] = file.Size();
  if (sizeErr) {
    a.writeErr = sizeErr;
  } else {
    a.offset = size;
    if (event.SeqId == 0 || event.ForceTimestamp || a.offset == 0) a.listErr = writeTimestamp(event);
    if (!a.listErr) a.writeErr = file.Append({reinterpret_cast<const char*>(data.data()), data.size()});
    // The disk takes the bytes while the next segment downloads; the
    // group's sync, before its rows are committed, then has little left
    // to wait for.
    if (!a.listErr && !a.writeErr) file.StartWriteback(a.offset, static_cast<std::int64_t>(data.size()));
  }
  // An unlock that fails leaves the lock to the file's close.
  file.Unlock();
  return a;
}

namespace {

// The longest line of a timestamp list: "-9223372036854775808\n".
constexpr std::size_t kLongestLine = 21;

// The start time a list line gives, without its line feed; none for a
// line that is no decimal number.
std::optional<std::int64_t> lineTime(std::string_view line) {
  std::int64_t ms = 0;
  const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), ms);
  if (ec != std::errc() || end != line.data() + line.size()) return std::nullopt;
  return ms;
}

}  // namespace

// Reads the whole list open as file into list: its size and the start
// times of its lines. A last line cut short (no line feed: a write that
// failed part-way) is taken off the file first, so that the next line does
// not run on from it; more than a line without a line feed is no line cut
// short, and stays.
Error hlsDvrState::readList(EnvFile& file) {
  list = {};
  auto [size, sizeErr] = file.Size();
  if (sizeErr) return sizeErr;
  std::string text(static_cast<std::size_t>(size), '\0');
  if (Error err = file.ReadAt(0, text)) return err;
  const std::size_t end = text.rfind('\n') + 1;  // 0 when there is no line feed
  if (const std::size_t cut = text.size() - end; cut > 0 && cut < kLongestLine) {
    if (Error err = file.Truncate(static_cast<std::int64_t>(end))) return err;
    size = static_cast<std::int64_t>(end);
  }
  for (std::size_t pos = 0, nl; pos < end; pos = nl + 1) {
    nl = text.find('\n', pos);
    if (auto ms = lineTime(std::string_view(text).substr(pos, nl - pos))) list.times.insert(*ms);
  }
  list.size = size;
  list.read = true;
  return {};
}

// Appends the segment's start time to the hour file's list, unless the
// list has a line for it already, and makes the list durable. When the
// line cannot be written or made durable, the failure is logged and given,
// and a line written is taken off again, so that it is written anew with
// its segment. A list that fails only to close holds the line on disk:
// that failure is logged and kept, and the segment is stored.
Error hlsDvrState::writeTimestamp(const HlsMakeTsEvent& event) {
  const std::string path = TimestampPath(streamPath, currentFilePath);
  log->Debugf("DVR: adding new timestamp %d to file %s", event.StartTimeMs, path);
  auto [file, openErr] = env->OpenAppend(path, true);
  if (openErr) {
    log->Errorf("open timestamp file failed: %v", openErr);
    return openErr;
  }
  Error err = writeListLine(*file, event.StartTimeMs);
  if (Error closeErr = file->Close()) {
    if (!err) {
      log->Errorf("write timestamp %d file %s: %v", event.StartTimeMs, path, closeErr);
      keep(segmentError(event, closeErr));
    }
  }
  if (err) log->Errorf("write timestamp %d file %s: %v", event.StartTimeMs, path, err);
  return err;
}

// Appends the line of startMs to the list unless the list holds one
// already, and makes the list and its entry durable. The list is read when
// the open hour file gets its first line, and again only when it has
// changed in between (another writer) or a write of it failed. When the
// line cannot be made durable, it is taken off again (best effort: the
// list is read anew before the next line, so a line left behind is not
// written twice).
Error hlsDvrState::writeListLine(EnvFile& file, std::int64_t startMs) {
  Error err;
  if (auto [size, sizeErr] = file.Size(); sizeErr) {
    err = sizeErr;
  } else if (!list.read || size != list.size) {
    err = readList(file);
  }
  const std::int64_t before = list.size;
  const bool write = !err && list.times.count(startMs) == 0;
  if (write) {
    const std::string line = std::to_string(startMs) + "\n";
    err = file.Append(line);
    list.size += static_cast<std::int64_t>(line.size());
    list.times.insert(startMs);
  }
  if (!err) err = file.Sync();
  if (!err) err = env->SyncDir(DirPath(file.Path()));
  if (err) {
    if (write) (void)file.Truncate(before);
    list = {};
  }
  return err;
}

Error hlsDvrState::syncFile() {
  if (!hourFile || !unsynced) return {};
  // One attempt: after a failed sync the file's state is unknown, and the
  // rows that waited for it are dropped.
  unsynced = false;
  return hourFile->Sync();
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
  // No segment is lost when the next hour file cannot be opened: the next
  // segment opens it again. A failed sync is kept, as that opening may
  // well succeed without the entries being on disk.
  if (auto [err, syncFailed] = rotateIfNeeded(t); err) {
    log->Errorf("DVR clean: %v", err);
    if (syncFailed) keep(err);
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
  const std::vector<std::string> removable = removableFiles(limit);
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
  removeEmptiedDirs(removeFiles(removable));
  if (Error err = db->Optimize()) log->Errorf("DVR clean: optimize db failed: %v", err);
}

// The indexed hour files that hold a segment starting from 1970 up to
// limitMs and none the clean-up keeps: none starting after limitMs, nor
// before 1970 (such rows never leave the index). A file that holds a
// segment that stays is kept with all its rows: a row of a kept file that
// left would have its segment written into the file again by the next
// import. None when the index cannot tell.
std::vector<std::string> hlsDvrState::removableFiles(std::int64_t limitMs) {
  auto [files, listErr] = db->GetFilesRange(0, limitMs);
  if (listErr) log->Errorf("DVR clean: get indexed files list error: %v", listErr);
  if (files.empty()) return {};
  std::set<std::string> kept;
  for (const auto& [from, to] : {std::pair{limitMs + 1, INT64_MAX}, std::pair{INT64_MIN, std::int64_t{-1}}}) {
    auto [names, keptErr] = db->GetFilesRange(from, to);
    if (keptErr) {
      log->Errorf("DVR clean: get indexed files list error: %v", keptErr);
      return {};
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
  return removable;
}

// Removes the hour files and their lists, which the index no longer names:
// each is tried even after another could not be removed, and one that
// cannot stays, unindexed. Gives the directories that held the files.
std::set<std::string> hlsDvrState::removeFiles(const std::vector<std::string>& names) {
  std::set<std::string> dirs;
  for (const std::string& name : names) {
    const std::string full = JoinPath(streamPath, name);
    const std::string txt = TimestampPath(streamPath, name);
    if (!IsBelow(streamPath, full) || !IsBelow(streamPath, txt)) {
      log->Errorf("DVR clean: skip file %q: not below the stream directory %s", name, streamPath);
      continue;
    }
    log->Debugf("DVR clean: removing file %s", name);
    if (Error err = env->Unlink(txt)) log->Errorf("DVR clean: clean txt file failed %s: %v", txt, err);
    if (Error err = env->Unlink(full); err && err.Errno() != ENOENT) {
      log->Errorf("DVR clean: failed to remove file %s: %v", full, err);
      continue;
    }
    dirs.insert(DirPath(full));
  }
  return dirs;
}

// Removes each of dirs that is left empty, with the parents this empties,
// up to the archive directory.
void hlsDvrState::removeEmptiedDirs(const std::set<std::string>& dirs) {
  for (const std::string& dir : dirs) {
    log->Debugf("DVR clean: scan dir %s for emty", dir);
    if (Error err = removeDirIfNeeded(*env, basePath, dir)) log->Errorf("DVR clean: clean empty dirs failed: %v", err);
  }
}

void HlsDvrPeer::InsertPendingRows(HlsDvr& store) {
  std::lock_guard lock(store.mu_);
  store.s_->insertPendingRows();
}

DvrDb& HlsDvrPeer::Index(HlsDvr& store) {
  std::lock_guard lock(store.mu_);
  return *store.s_->db;
}

}  // namespace internal

// ---- public operations ----

bool StartTimeInRange(std::int64_t ms) { return internal::kStartTimes.Holds(ms); }

HlsDvr::HlsDvr() : s_(std::make_unique<internal::hlsDvrState>()) {}

HlsDvr::~HlsDvr() {
  std::lock_guard lock(mu_);
  s_->closeFile();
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
  if (!opt.Env) opt.Env = DiskFileEnv();

  std::shared_ptr<HlsDvr> store(new HlsDvr());
  internal::hlsDvrState& s = *store->s_;
  s.basePath = outPath;
  s.streamPath = internal::JoinPath(outPath, streamName);
  s.streamName = streamName;
  s.depth = depth;
  s.taskPool = std::move(pool);
  s.log = std::move(opt.Log);
  s.env = std::move(opt.Env);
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
