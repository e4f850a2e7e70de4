// The DVR archive store: the package's file-system layer and the
// per-stream segment index.
//
// `dvrFileLayer()` is the store's layer for the directories of the archive
// tree; it is a disk layer and never changes.
//
// `DvrDb` is the segment index of one stream: the SQLite file "db.sqlite"
// in the index directory, with one table `segments` that holds one row per
// archived segment (start time in Unix milliseconds as the key, sequence
// number, byte offset and size in its hour file, duration in milliseconds,
// and the hour file's name). The media server reads the same file, so the
// table is an external format. An index is opened with `NewDvrDb` and keeps
// one connection and its prepared statements for as long as it lives; its
// operations give SQLite's errors unchanged and log nothing.
//
// Thread contract:
// - `dvrFileLayer()` may be called from any thread.
// - A `DvrDb` may be used from any number of threads. Each statement is
//   prepared in a fixed number of copies (three for the reading ones, one
//   for the writing ones); a call waits while all copies of its statement
//   are in use. The one connection serves one statement at a time, so a
//   `GetFilesRange` holds it until its rows are read, and `Set`,
//   `DeleteRange` and `Optimize` follow one another.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/utils/filesystemlayer/filesystemlayer.h"
#include "platform/errors.h"

struct sqlite3;

namespace dvr {

// ---- file-system layer ----

// The store's layer: a disk layer.
const std::shared_ptr<filesystemlayer::IFileSystemLayer>& dvrFileLayer();

// ---- segment index ----

namespace internal {
struct stmtSet;
struct DvrDbPeer;
}  // namespace internal

class DvrDb {
 public:
  ~DvrDb();
  DvrDb(const DvrDb&) = delete;
  DvrDb& operator=(const DvrDb&) = delete;

  // Adds the row of one segment. A row with that timestamp already present
  // is kept as it is, and that is no failure.
  platform::Error Set(std::int64_t timestamp, std::int64_t id, std::int64_t offset, std::int64_t size,
                      std::int64_t duration, const std::string& file);

  // The hour files that hold segments starting from `from` to `to` (Unix
  // milliseconds, both included), each once, in the order SQLite gives
  // them. On any failure the list is empty, never just some of the files.
  platform::Result<std::vector<std::string>> GetFilesRange(std::int64_t from, std::int64_t to);

  // Deletes the rows starting from `from` to `to`, both included.
  platform::Error DeleteRange(std::int64_t from, std::int64_t to);

  // Rebuilds the database file, which gives the space of deleted rows back
  // to the file system, then lets SQLite refresh its query statistics.
  platform::Error Optimize();

 private:
  friend platform::Result<std::shared_ptr<DvrDb>> NewDvrDb(const std::string& path);
  friend struct internal::DvrDbPeer;

  DvrDb();

  sqlite3* db_ = nullptr;
  // Held while a statement runs on db_, from its first step to its reset.
  std::mutex conn_;
  std::unique_ptr<internal::stmtSet> st_;
};

// Opens the index in directory `path`, creating the directory with its
// missing parents (permission bits 0755), the file "db.sqlite" and the table
// when they are missing. An existing index keeps its rows.
platform::Result<std::shared_ptr<DvrDb>> NewDvrDb(const std::string& path);

}  // namespace dvr
