// `FileEnv`: the one file interface through which the archive store
// reaches the disk. A store is given one in its options (`DvrOption::Env`)
// and does all its own file access through it: it opens, locks, reads,
// appends to, truncates, syncs and closes its hour files and lists as
// `EnvFile`s, starts the writeback of what it appended, creates, syncs,
// reads and removes the directories of the archive tree, unlinks files,
// reads the staged segments it is handed, and syncs the directory of its
// index and asks whether the index may be written. The index's database
// file itself is SQLite's to reach. The default, `DiskFileEnv()`, passes
// every call to the operating system (directories are made and removed
// through `dvrFileLayer()`, staged segments read through
// hls::hlsFileLayer()); tests give one that records calls or makes them
// fail, any of them.
//
// Every failure is an operating-system error naming the operation and the
// path ("sync /out/cam/2024/3/5/7.ts: input/output error").
//
// Thread contract:
// - `DiskFileEnv()` and `dvrFileLayer()` are made on first use, never
//   change and may be used from any thread.
// - A store calls its FileEnv with the store's mutex held, so one FileEnv
//   given to several stores is called from as many threads at once; the
//   disk's keeps no state.
// - An `EnvFile` is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "pkg/utils/filesystemlayer/filesystemlayer.h"
#include "platform/errors.h"

namespace dvr {

// The permission bits of the files the store creates (hour files and
// lists) and of its directories, before the process's file-creation mask.
inline constexpr std::uint32_t kFileMode = 0644;
inline constexpr std::uint32_t kDirMode = 0755;

// An open file of the archive tree, for appending.
class EnvFile {
 public:
  EnvFile() = default;
  // Closes the file when Close was not called, ignoring the outcome.
  virtual ~EnvFile() = default;
  EnvFile(const EnvFile&) = delete;
  EnvFile& operator=(const EnvFile&) = delete;

  // The path the file was opened with; named in its errors.
  virtual const std::string& Path() const = 0;
  // Waits for an exclusive advisory lock (flock(2)) on the file.
  virtual platform::Error Lock() = 0;
  // Gives the lock up; a lock that cannot be given up goes with the close.
  virtual void Unlock() = 0;
  // The file's size in bytes.
  virtual platform::Result<std::int64_t> Size() = 0;
  // Reads buf.size() bytes from offset; fewer is an error.
  virtual platform::Error ReadAt(std::int64_t offset, std::span<char> buf) = 0;
  // Writes all of data at the file's end.
  virtual platform::Error Append(std::string_view data) = 0;
  virtual platform::Error Truncate(std::int64_t size) = 0;
  // Starts the writeback of the size bytes from offset (sync_file_range(2)
  // with SYNC_FILE_RANGE_WRITE) and returns without waiting for it, so that
  // a later Sync finds them mostly on disk. It makes nothing durable, and
  // a failure is left for Sync to tell: a file system that cannot do it
  // is no fault.
  virtual void StartWriteback(std::int64_t offset, std::int64_t size) = 0;
  // Makes the file's bytes durable (fdatasync(2)).
  virtual platform::Error Sync() = 0;
  // Closes the file, whatever it gives; called at most once.
  virtual platform::Error Close() = 0;
};

class FileEnv {
 public:
  virtual ~FileEnv() = default;

  // Opens path for appending, created with kFileMode when missing; for
  // reading too when readable is true.
  virtual platform::Result<std::unique_ptr<EnvFile>> OpenAppend(const std::string& path, bool readable) = 0;
  // Creates the directory path and every missing parent with perm; an
  // existing directory is success. When made is set, it is called right
  // after each directory this creates, outermost first, and an error it
  // gives ends MkdirAll with that error.
  virtual platform::Error MkdirAll(const std::string& path, std::uint32_t perm,
                                   const std::function<platform::Error(const std::string& made)>& made = {}) = 0;
  // Makes the entries of directory dir durable.
  virtual platform::Error SyncDir(const std::string& dir) = 0;
  // Removes the file path ("remove <path>: ..."); a directory is refused.
  virtual platform::Error Unlink(const std::string& path) = 0;
  // Removes the empty directory dir.
  virtual platform::Error RemoveDir(const std::string& dir) = 0;
  // The bytes of a staged segment, by its name in the staging layer. The
  // view is not changed while it is held.
  virtual platform::Result<filesystemlayer::SharedBytes> ReadStaged(const std::string& name) = 0;
  // Whether path is a directory ("stat <path>: ..." when it cannot be
  // looked at).
  virtual platform::Result<bool> IsDir(const std::string& path) = 0;
  // Whether directory dir holds any entry ("open <dir>: ...",
  // "readdirent <dir>: ...").
  virtual platform::Result<bool> HasEntries(const std::string& dir) = 0;
  // Nil when the process may write path: a file's bytes, or a directory's
  // entries; else why it may not ("access <path>: read-only file system").
  virtual platform::Error CanWrite(const std::string& path) = 0;
};

// Makes the entries of dir, and of each directory above it up to and
// including top, durable through env, innermost first: the one way the
// store makes a file or directory it created survive a power loss. A dir
// not below top is synced alone. The first failure ends it.
platform::Error SyncDirsUpTo(FileEnv& env, const std::string& dir, const std::string& top);

// The disk: every call goes to the operating system.
const std::shared_ptr<FileEnv>& DiskFileEnv();

// The store's layer for the directories of the archive tree: a disk layer.
// DiskFileEnv() makes and removes directories through it.
const std::shared_ptr<filesystemlayer::IFileSystemLayer>& dvrFileLayer();

}  // namespace dvr
