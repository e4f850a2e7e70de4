// The log file behind the logger's file output: a writer that rotates the
// file by size. Internal to the mivolog package.
//
// The file is opened at the first write. When a line would take the file
// over its size limit, the file is renamed to a backup in the same
// directory, "<name without extension>-<BackupStamp>.<ext>" (for
// transfer.log: transfer-2026-12-14T15-13-04.123.log), and a new empty file
// with the old one's permission bits and owner takes its place. A clean-up
// thread, started at the first open, deletes all but the newest
// `max_backups` backups after the open and after each rotation.
//
// Thread contract: Write may be called from any thread at once; writes are
// serialised by the writer's own mutex and each line goes to the file in one
// write(2). The clean-up thread runs beside the writers and only deletes
// backups. The destructor must not run while a Write is in progress.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/errors.h"
#include "platform/timefmt.h"

namespace mivolog {

class RotatingFile {
 public:
  // max_size_mb: limit in megabytes of 1,048,576 bytes, 0 means 100; a
  // negative value refuses every line. max_backups: old files kept, 0 or
  // below keeps all. now: the clock for backup names (local time).
  RotatingFile(std::string filename, std::int64_t max_size_mb, std::int64_t max_backups,
               std::function<platform::timefmt::Time()> now = platform::timefmt::Clock::now);
  ~RotatingFile();  // stops and joins the clean-up thread, closes the file
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Writes one line in one write(2) call, rotating first when needed.
  // Thread-safe: writes are serialised by the writer's own mutex.
  platform::Error Write(std::string_view line);

  // Blocks until no clean-up is requested or running. For tests.
  void WaitCleanupForTest();

 private:
  platform::Error OpenExistingOrNew(std::int64_t len);
  platform::Error Rotate();
  platform::Error OpenNew();
  void RequestCleanup();
  void CleanupLoop();
  void Cleanup();

  const std::string filename_;
  const std::string head_;    // filename_ up to its last '/', "" for a bare name
  const std::string prefix_;  // base name without its extension
  const std::string ext_;     // extension with its dot, or ""
  const std::int64_t max_bytes_;
  const std::int64_t max_backups_;
  const std::function<platform::timefmt::Time()> now_;

  std::mutex mu_;  // guards fd_ and size_
  int fd_ = -1;
  std::int64_t size_ = 0;

  std::mutex cleanup_mu_;  // guards the fields below; taken after mu_
  std::condition_variable cleanup_cv_;
  bool cleanup_pending_ = false;
  bool cleanup_running_ = false;
  bool stop_ = false;
  std::thread cleanup_thread_;
};

}  // namespace mivolog
