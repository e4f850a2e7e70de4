// `HlsDvr`: the archive writer of one stream with its retention clean-up.
// It keeps the recorded archive of one stream on disk in the layout
// the media server reads: below <out_path>/<stream>, one hour file
// "<year>/<month>/<day>/<hour>.ts" (UTC, decimal, no leading zeros) holding
// the segments' bytes one after the other, beside it a ".txt" list of the
// start times (Unix milliseconds, one per line) at which a stretch of
// recording begins, and one index row per segment. Finished segments are
// handed over with `OnHlsMakeTs`; `CleanOld` switches to the hour file of
// the time it is given and removes the hours older than the store's depth.
// A store works on its caller's thread only: it starts no threads and has
// no timers. Its failures are logged through its logger and not returned
// by the operation that met them (only `NewHlsDvr` returns its error); the
// first failure to store a segment is kept and given by `Err`.
//
// An index row always names bytes that are in its hour file, also after a
// kill or a power loss: a segment's row is committed only after all its
// bytes, its list line and the directory entries of its files have been
// synced to disk; the clean-up's row deletion is on disk before an hour
// file goes, and it removes a file only once none of its rows is kept.
// Every commit is on disk once it returns, so the rows a store has put in
// survive a power loss. A segment whose start time already has a row is
// not written again, and a start time that already has a line in its hour
// file's list gets no second line, so a re-run of a finished import adds
// no byte to the
// archive, and the hour files of one import hold exactly their indexed
// bytes (after a kill, the bytes of the rows that were kept back stay
// unindexed in the file, and the re-run writes those segments again).
//
// Several writers may append to one stream at once (stores of one process,
// or processes): each appends to an hour file under an exclusive advisory
// lock (flock) on it and takes the segment's offset from the file's size
// under that lock, and the index serialises their transactions. A writer
// sees another's rows once they are committed: a segment that two writers
// store at nearly the same time can be written by both, and the index
// then keeps the first row, the other copy staying unindexed.
//
// Thread contract: an `HlsDvr` may be used from any number of threads:
// each public operation holds the store's one mutex for its whole run (file
// removal and index compaction in `CleanOld` included), so operations on
// one store follow one another. Stores of different streams share only
// their FileEnv, the staging layer, the logger and the directories above
// their stream directories.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/dvr/dvr_env.h"
#include "pkg/dvr/dvr_location.h"
#include "pkg/dvr/dvr_values.h"
#include "pkg/utils/mivolog/mivolog.h"
#include "pkg/utils/mock/mock.h"
#include "pkg/utils/taskpool/taskpool.h"
#include "platform/errors.h"

namespace dvr {

namespace internal {
struct hlsDvrState;
struct HlsDvrPeer;
}  // namespace internal

// The most index rows a store keeps back before it inserts them; so also
// the most rows that a process killed in the middle of an import loses
// (their bytes stay in the hour file, unindexed; a new import stores those
// segments again). The hour file is synced once per group, before the
// group's rows are committed.
constexpr std::size_t kPendingRowsLimit = 16;

// One finished segment handed to a store. Only an EventName of exactly
// "close" is acted on; StreamName is not read.
struct HlsMakeTsEvent {
  std::string EventName;
  std::string StreamName;
  // The staged segment's name in the staging layer (hls::hlsFileLayer()),
  // read through the store's FileEnv.
  std::string SegmentPath;
  // Sequence number within the stream's import, counted from 0.
  std::int64_t SeqId = 0;
  double DurationSec = 0;
  // Start time, Unix milliseconds.
  std::int64_t StartTimeMs = 0;
  // Puts a line into the timestamp list for this segment.
  bool ForceTimestamp = false;
};

// The options of NewHlsDvr. An unset Log means the package's logger; an
// unset Env the disk, DiskFileEnv().
struct DvrOption {
  mivolog::LoggerPtr Log;
  std::shared_ptr<FileEnv> Env;
};
using DvrOptionFn = std::function<void(DvrOption*)>;

class HlsDvr {
 public:
  // Inserts the rows kept back (once the hour file is synced) and closes an
  // hour file that is still open.
  ~HlsDvr();
  HlsDvr(const HlsDvr&) = delete;
  HlsDvr& operator=(const HlsDvr&) = delete;

  // Creates the stream directory and starts taking segments. Does nothing
  // when the depth is 0.
  void Start();

  // Appends one finished segment to the current hour file and indexes it.
  // The staged segment must stay readable under SegmentPath until the call
  // returns. A stopped store with a depth other than 0 starts again; with
  // depth 0 every segment is dropped. A segment whose start time already
  // has a row (in the index, or kept back) is not written again; a debug
  // line says so.
  //
  // The segment's list line, when it gets one (the first segment of an
  // import, of an empty hour file, or a forced one), and then its bytes are
  // written to the file with the file locked, at its end as it is then,
  // before its row is kept back. The line is synced before the bytes are
  // written; when it cannot be written or synced, the segment is not
  // stored at all (no bytes, no row), so that a new import stores it with
  // its line. A start time that has a line in the list already gets no
  // second one (an import killed between a line and its segment's row left
  // it); the list is read when the open hour file gets its first line, and
  // again only when it changed meanwhile. A last line cut short is taken
  // off first. When the bytes cannot all be
  // written, the segment gets no row, and the hour file is closed and
  // forgotten: the next segment opens it again, past whatever part of the
  // failed segment reached it. A start time outside StartTimeInRange is
  // refused: no file, no row. Each of these, a segment dropped because the
  // hour file or the stream directory cannot be made or opened, a failed
  // sync or close, and a failed insert, is logged and kept for Err, naming
  // the segment.
  //
  // The writeback of the segment's bytes is started as soon as they are
  // written (EnvFile::StartWriteback), without waiting for it; that makes
  // nothing durable. Rows are put into the index in groups, one
  // transaction for up to kPendingRowsLimit segments: the group is inserted when it is full,
  // before a clean-up, before the hour file is closed (so when the store
  // stops or is destroyed). The hour file is synced first; when that
  // fails, the group's rows are not inserted. When the group's transaction
  // fails, a warning says why and its rows are inserted one by one; only a
  // row that then fails is a failure. A row is therefore in the index only
  // once one of these has happened; a failure shows in Err from then on.
  void OnHlsMakeTs(HlsMakeTsEvent event);

  // Moves a started store to the hour file of t (its calendar fields read
  // in dvrUtcLocation()); when that hour file cannot be opened, or its
  // directories synced, the failure is logged and the next segment opens
  // the file again. Only a failed sync is kept for Err: a sync that failed
  // once is not trusted to a later try. Then, of the hour files that hold a segment
  // starting at or before the threshold (the start of t's hour plus
  // extraHours, minus the depth and one hour), picks each that holds no
  // segment after the threshold (nor before 1970); deletes the index rows
  // of the picked files, then, once the deletion is on disk, removes the
  // picked files with their ".txt" and the directories this leaves empty
  // below the archive directory, and compacts the index. When the rows
  // cannot be deleted, nothing is removed; a file that cannot be removed is
  // logged and stays, unindexed: no row ever names a removed file. A file
  // kept for its later segments keeps all its rows (so a new import of its
  // segments adds nothing to it), and goes with them at a later clean-up
  // that finds all its rows old. An indexed name that does not lie below
  // the stream's directory is logged and never removed; its rows leave the
  // index. A threshold not before t's hour is logged and replaced by one
  // worked out from the depth alone. With depth 0 nothing happens.
  void CleanOld(mock::Time t, std::int64_t extraHours);

  // Inserts the rows kept back (once the hour file is synced), closes the
  // hour file and stops taking segments until the next one restarts the
  // store.
  void Stop();

  // The store's first failure to store a segment: a segment dropped, its
  // bytes or its list line not reaching its files, a failed sync or close
  // of a file, its index row not being inserted, or a clean-up that could
  // not sync the directories of the next hour file (that error names the
  // directory). Nil while there has been none; once set it stays set for
  // the life of the store (Stop and a restart keep it). A caller that hands
  // over segments checks it after each OnHlsMakeTs to learn that the
  // archive it is building is incomplete, and after Stop for the last rows.
  platform::Error Err() const;

 private:
  friend platform::Result<std::shared_ptr<HlsDvr>> NewHlsDvr(const std::string&, const std::string&, const std::string&,
                                                             mock::Duration, std::shared_ptr<taskpool::Pool>,
                                                             const std::vector<DvrOptionFn>&);
  friend struct internal::HlsDvrPeer;
  HlsDvr();

  // The store's fields, guarded by mu_.
  mutable std::mutex mu_;
  std::unique_ptr<internal::hlsDvrState> s_;
};

// Makes the store of stream streamName below outPath, with its index in
// idxPath/streamName, or beside the hour files when idxPath is empty. The
// store is not started. A stream name whose directory would not lie below
// outPath (or idxPath) is refused; an index that cannot be opened gives
// "db open failed: %w" with the index's error as the cause.
platform::Result<std::shared_ptr<HlsDvr>> NewHlsDvr(const std::string& outPath, const std::string& idxPath,
                                                    const std::string& streamName, mock::Duration depth,
                                                    std::shared_ptr<taskpool::Pool> pool,
                                                    const std::vector<DvrOptionFn>& options = {});

}  // namespace dvr
