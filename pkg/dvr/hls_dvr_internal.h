// The insides of the archive writer: path texts, the hour file's buffered
// writer, the directory clean-up and the store's fields. For the package's
// own sources and tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "pkg/dvr/dvr.h"
#include "platform/errors.h"

namespace replicator {
class DvrReplicator;
}  // namespace replicator

namespace dvr::internal {

// ---- path texts ----

// The shortest path text naming the same file as p by lexical processing
// alone: repeated separators become one, "." elements go, a ".." element
// takes away the non-".." element before it (and goes at the root), and no
// separator is left at the end. An empty text gives ".".
std::string CleanPath(std::string_view p);
// a and b with one separator between them, cleaned; an empty part is
// skipped, and both empty give "".
std::string JoinPath(std::string_view a, std::string_view b);
// p without its last element, cleaned ("." when nothing is left).
std::string DirPath(std::string_view p);
// True when the cleaned path lies strictly below the cleaned base.
bool IsBelow(const std::string& base, const std::string& path);

// The timestamp list beside hour file `name` of the stream below
// streamPath: every ".ts" of the name becomes ".txt".
std::string TimestampPath(const std::string& streamPath, const std::string& name);

// ---- hour file writer ----

// A buffer of 4096 bytes in front of a file descriptor it does not own.
// Bytes reach the file only when a write needs room and on Flush. The first
// failed write to the file is kept: from then on every Write and Flush
// gives that error and accepts no bytes.
class bufWriter {
 public:
  static constexpr std::size_t kSize = 4096;

  // name is the file's name in error texts.
  bufWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  bufWriter(const bufWriter&) = delete;
  bufWriter& operator=(const bufWriter&) = delete;

  // Takes data; gives how many of its bytes were accepted (buffered or
  // written), which on failure can be fewer than all.
  platform::Result<std::size_t> Write(std::span<const std::uint8_t> data);
  // Writes the buffered bytes to the file.
  platform::Error Flush();

  std::size_t Buffered() const { return n_; }

 private:
  int fd_;
  std::string name_;
  std::array<std::uint8_t, kSize> buf_{};
  std::size_t n_ = 0;
  platform::Error err_;
};

// ---- directory clean-up ----

// Removes dir when it is an empty directory, then its parent when that is
// left empty, and so on up to base, which stays. The walk also stops at
// the first directory that is not below base, and at the first that is not
// empty. base and dir are compared in cleaned form. A dir that is not a
// directory gives ErrNotDir().
platform::Error removeDirIfNeeded(const std::string& base, const std::string& dir);

// ---- the store ----

struct hlsDvrState {
  bool started = false;
  std::string streamName;
  std::string basePath;    // out_path as given
  std::string streamPath;  // out_path joined with the stream name
  std::string dbPath;      // the index directory
  // The open hour file, relative to streamPath; empty when none is open.
  std::string currentFilePath;
  int currentFileWriter = -1;  // the open hour file's descriptor, or -1
  std::unique_ptr<bufWriter> currentBufWriter;
  // Where the next segment's bytes begin in the open hour file: its size
  // when it was opened plus the bytes of every segment written to it since.
  // Between segments the writer's buffer is empty.
  std::int64_t currentFileOffset = 0;
  mock::Duration depth{0};
  std::shared_ptr<DvrDb> db;
  std::shared_ptr<taskpool::Pool> taskPool;  // kept; no operation uses it
  // When set, each stored segment is also sent to the replication service.
  std::shared_ptr<replicator::DvrReplicator> replicationClient;
  mivolog::LoggerPtr log;
  // The first failure to write a segment's bytes or its index row.
  platform::Error firstErr;
  // Rows of segments whose bytes are in their hour file, waiting to be put
  // into the index together (one transaction instead of one per segment).
  std::vector<SegmentRow> pendingRows;

  // Each runs with the store's mutex held.
  platform::Error init();
  void start();
  void stop();
  void closeFile();
  void forgetFile();
  void processSegment(const HlsMakeTsEvent& event);
  platform::Error rotateIfNeeded(mock::Time t);
  platform::Error rotate(const std::string& name);
  void addSegment(const HlsMakeTsEvent& event);
  void insertPendingRows();
  void cleanOld(mock::Time t, std::int64_t extraHours);
  mock::Time adjustDeleteThreshold(mock::Time t, std::int64_t extraHours);
  void delOldFiles(std::int64_t thresholdSeconds);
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
