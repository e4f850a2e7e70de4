// `DvrDb`: the segment index of one stream, the SQLite file "db.sqlite" in
// the index directory, with one table `segments` that holds one row per
// archived segment (start time in Unix milliseconds as the key, sequence
// number, byte offset and size in its hour file, duration in milliseconds,
// and the hour file's name). The media server reads the same file, so the
// table is an external format. An index is opened with `NewDvrDb` and keeps
// one connection and its prepared statements for as long as it lives; its
// operations give SQLite's errors unchanged (with the operating system's
// reason added when it refused a file: "unable to open database file: too
// many open files") and log nothing. The connection keeps its rollback
// journal in a file beside the index and syncs the journal, the index and,
// after the journal's removal, its directory (journal_mode=DELETE,
// synchronous=EXTRA), and does not memory-map the file: a statement that
// fails part-way (a full disk) is rolled back and is an error rather than
// a signal, every commit is on disk once it returns, and a commit cut
// short by a kill or a power loss is rolled back by whoever opens the
// index next, so the file stays sound. An index that can only be opened
// for reading (a read-only mount, a file without write permission), or
// whose journal cannot be made (a directory that cannot be written), is
// refused when it is opened.
//
// Thread contract: a `DvrDb` may be used from any number of threads. Each
// statement is prepared in a fixed number of copies (three for the reading
// ones, one for the writing ones); a call waits while all copies of its
// statement are in use. The one connection serves one statement at a time,
// so a `GetFilesRange` holds it until its rows are read, and the writing
// calls and `Optimize` follow one another.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/dvr/dvr_env.h"
#include "platform/errors.h"

struct sqlite3;

namespace dvr {

namespace internal {
struct stmtSet;
struct DvrDbPeer;
}  // namespace internal

// One segment's row of the index.
struct SegmentRow {
  std::int64_t timestamp = 0;  // start time, Unix milliseconds
  std::int64_t id = 0;         // the segment's sequence number
  std::int64_t offset = 0;     // where its bytes begin in the hour file
  std::int64_t size = 0;       // how many bytes it has there
  std::int64_t duration = 0;   // milliseconds
  std::string file;            // the hour file, relative to the stream's directory
};

class DvrDb {
 public:
  ~DvrDb();
  DvrDb(const DvrDb&) = delete;
  DvrDb& operator=(const DvrDb&) = delete;

  // Adds the row of one segment. A row with that timestamp already present
  // is kept as it is, and that is no failure.
  platform::Error Set(std::int64_t timestamp, std::int64_t id, std::int64_t offset, std::int64_t size,
                      std::int64_t duration, const std::string& file);

  // Adds the rows in one transaction, each as Set does: all of them, or on
  // a failure none, and the index is left as it was.
  platform::Error SetAll(const std::vector<SegmentRow>& rows);

  // Whether a row with this timestamp is in the index.
  platform::Result<bool> Has(std::int64_t timestamp);

  // The hour files that hold segments starting from `from` to `to` (Unix
  // milliseconds, both included), each once, in the order SQLite gives
  // them. On any failure the list is empty, never just some of the files.
  platform::Result<std::vector<std::string>> GetFilesRange(std::int64_t from, std::int64_t to);

  // Deletes the rows starting from `from` to `to`, both included. On
  // success the deletion is on disk: a power loss does not bring the rows
  // back.
  platform::Error DeleteRange(std::int64_t from, std::int64_t to);

  // Deletes the rows starting from `from` to `to` (both included) whose
  // hour file is one of files, in one transaction: all of them, or on a
  // failure none. On success the deletion is on disk.
  platform::Error DeleteFileRows(std::int64_t from, std::int64_t to, const std::vector<std::string>& files);

  // Rebuilds the database file, which gives the space of deleted rows back
  // to the file system, then lets SQLite refresh its query statistics.
  platform::Error Optimize();

 private:
  friend platform::Result<std::shared_ptr<DvrDb>> NewDvrDb(const std::string& path, FileEnv& env);
  friend struct internal::DvrDbPeer;

  DvrDb();

  sqlite3* db_ = nullptr;
  // Held while a statement runs on db_, from its first step to its reset.
  std::mutex conn_;
  std::unique_ptr<internal::stmtSet> st_;
};

// Opens the index in directory `path`, creating the directory with its
// missing parents (permission bits kDirMode), the file "db.sqlite" and the
// table when they are missing; the directories made and the file's entry
// are made durable through env. An existing index keeps its rows. An index
// that SQLite can open for reading only is refused with "attempt to write a
// readonly database" and the system's reason: "... /idx/cam/db.sqlite:
// read-only file system"; one whose directory cannot be written (SQLite
// cannot make its rollback journal there) with "cannot make the rollback
// journal beside /idx/cam/db.sqlite: attempt to write a readonly database:
// permission denied".
platform::Result<std::shared_ptr<DvrDb>> NewDvrDb(const std::string& path, FileEnv& env = *DiskFileEnv());

}  // namespace dvr
