// The insides of the archive writer: path texts, the directory clean-up
// and the store's fields. For the package's own sources and tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pkg/dvr/dvr_db.h"
#include "pkg/dvr/dvr_env.h"
#include "pkg/dvr/hls_dvr.h"
#include "platform/errors.h"
#include "platform/path.h"

namespace replicator {
class DvrReplicator;
}  // namespace replicator

namespace dvr::internal {

// ---- path texts ----

// The path texts of platform/path.h.
using platform::path::CleanPath;
using platform::path::DirPath;
using platform::path::IsBelow;
using platform::path::JoinPath;

// The timestamp list beside hour file `name` of the stream below
// streamPath: every ".ts" of the name becomes ".txt".
std::string TimestampPath(const std::string& streamPath, const std::string& name);

// ---- directory clean-up ----

// Removes dir when it is an empty directory, then its parent when that is
// left empty, and so on up to base, which stays. The walk also stops at
// the first directory that is not below base, and at the first that is not
// empty. base and dir are compared in cleaned form. A dir that is not a
// directory gives ErrNotDir(). Directories are looked at, read and removed
// through env.
platform::Error removeDirIfNeeded(FileEnv& env, const std::string& base, const std::string& dir);

// ---- the store ----

struct hlsDvrState {
  bool started = false;
  std::string streamName;
  std::string basePath;    // out_path as given
  std::string streamPath;  // out_path joined with the stream name
  std::string dbPath;      // the index directory
  // The open hour file, relative to streamPath; empty when none is open.
  std::string currentFilePath;
  std::unique_ptr<EnvFile> hourFile;  // the open hour file, or null
  // The open hour file's list as last read or written: its size and the
  // start times it has lines for. Read (read set) when the hour file gets
  // its first line.
  struct listState {
    bool read = false;
    std::int64_t size = 0;
    std::set<std::int64_t> times;
  };
  listState list;
  // Bytes were written to the open hour file since it was last synced.
  bool unsynced = false;
  // The last segment written to the open hour file, named in the errors of
  // closing it; SeqId -1 when none was.
  std::int64_t lastSeqId = -1;
  std::int64_t lastStartTimeMs = 0;
  mock::Duration depth{0};
  std::shared_ptr<DvrDb> db;
  std::shared_ptr<taskpool::Pool> taskPool;  // kept; no operation uses it
  // When set, each stored segment is also sent to the replication service.
  std::shared_ptr<replicator::DvrReplicator> replicationClient;
  mivolog::LoggerPtr log;
  // Every file access of the store goes through it.
  std::shared_ptr<FileEnv> env;
  // The first failure to store a segment.
  platform::Error firstErr;
  // Rows of segments whose bytes are in the open hour file, waiting to be
  // put into the index together (one transaction instead of one per
  // segment), and their start times. Only the open hour file's segments are
  // ever kept back: the rows go in before the file is closed.
  std::vector<SegmentRow> pendingRows;
  std::set<std::int64_t> pendingTimes;

  // Each runs with the store's mutex held.
  platform::Error init();
  platform::Error start();
  void stop();
  void closeFile();
  void processSegment(const HlsMakeTsEvent& event);
  platform::Result<bool> stored(std::int64_t startTimeMs);
  // Why the store could not move to an hour file: it could not be opened
  // (nothing of it changed), or the entries that lead to it could not be
  // synced (syncFailed; a sync that failed is not trusted to a later one).
  struct rotation {
    platform::Error err;
    bool syncFailed = false;
  };
  rotation rotateIfNeeded(mock::Time t);
  rotation rotate(const std::string& name);
  void addSegment(const HlsMakeTsEvent& event);
  // What appendLocked did: the offset of the segment's bytes, or why its
  // list line failed (nothing of the segment was written then), or why its
  // bytes did not all reach the file.
  struct appended {
    std::int64_t offset = 0;
    platform::Error listErr;
    platform::Error writeErr;
  };
  appended appendLocked(const HlsMakeTsEvent& event, const filesystemlayer::Bytes& data);
  platform::Error writeTimestamp(const HlsMakeTsEvent& event);
  platform::Error writeListLine(EnvFile& file, std::int64_t startMs);
  platform::Error readList(EnvFile& file);
  platform::Error syncFile();
  void insertPendingRows();
  void keep(const platform::Error& err);
  void cleanOld(mock::Time t, std::int64_t extraHours);
  mock::Time adjustDeleteThreshold(mock::Time t, std::int64_t extraHours);
  void delOldFiles(std::int64_t thresholdSeconds);
  std::vector<std::string> removableFiles(std::int64_t limitMs);
  std::set<std::string> removeFiles(const std::vector<std::string>& names);
  void removeEmptiedDirs(const std::set<std::string>& dirs);
};

// Access to the insides of an HlsDvr, for the package's tests.
struct HlsDvrPeer {
  // Inserts the rows the store keeps back, as a clean-up or Stop does
  // first, without doing anything else.
  static void InsertPendingRows(HlsDvr& store);
  // The store's index.
  static DvrDb& Index(HlsDvr& store);
};

}  // namespace dvr::internal
