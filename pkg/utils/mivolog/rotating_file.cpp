#include "pkg/utils/mivolog/rotating_file.h"

#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>
#include <vector>

#include "platform/fmt.h"

namespace mivolog {
namespace {

using platform::Error;
using platform::fmt::Errorf;

constexpr std::int64_t kMegabyte = 1048576;
constexpr std::int64_t kDefaultMegabytes = 100;
// Length of a BackupStamp text: 2026-12-14T15-13-04.123.
constexpr std::size_t kStampLength = 23;

std::int64_t LimitBytes(std::int64_t mb) {
  if (mb == 0) mb = kDefaultMegabytes;
  // A limit beyond what 64 bits hold is as good as none.
  if (mb > std::numeric_limits<std::int64_t>::max() / kMegabyte) return std::numeric_limits<std::int64_t>::max();
  if (mb < std::numeric_limits<std::int64_t>::min() / kMegabyte) return std::numeric_limits<std::int64_t>::min();
  return mb * kMegabyte;
}

std::string Head(const std::string& filename) {
  auto slash = filename.rfind('/');
  return slash == std::string::npos ? std::string() : filename.substr(0, slash + 1);
}

std::string Base(const std::string& filename) {
  auto slash = filename.rfind('/');
  return slash == std::string::npos ? filename : filename.substr(slash + 1);
}

// The extension of a base name: from its last dot on, or "".
std::string Ext(const std::string& base) {
  auto dot = base.rfind('.');
  return dot == std::string::npos ? std::string() : base.substr(dot);
}

std::string Prefix(const std::string& base) { return base.substr(0, base.size() - Ext(base).size()); }

}  // namespace

RotatingFile::RotatingFile(std::string filename, std::int64_t max_size_mb, std::int64_t max_backups,
                           std::function<platform::timefmt::Time()> now)
    : filename_(std::move(filename)),
      head_(Head(filename_)),
      prefix_(Prefix(Base(filename_))),
      ext_(Ext(Base(filename_))),
      max_bytes_(LimitBytes(max_size_mb)),
      max_backups_(max_backups),
      now_(std::move(now)) {}

RotatingFile::~RotatingFile() {
  {
    std::lock_guard<std::mutex> lk(cleanup_mu_);
    stop_ = true;
  }
  cleanup_cv_.notify_all();
  if (cleanup_thread_.joinable()) cleanup_thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

Error RotatingFile::Write(std::string_view line) {
  std::lock_guard<std::mutex> lk(mu_);
  const auto len = static_cast<std::int64_t>(line.size());
  if (len > max_bytes_) {
    return Errorf("write length %d exceeds maximum file size %d", len, max_bytes_);
  }
  // From here on 0 <= len <= max_bytes_, so the subtractions below cannot
  // overflow.
  if (fd_ < 0) {
    if (Error err = OpenExistingOrNew(len)) return err;
  } else if (len > max_bytes_ - size_) {
    if (Error err = Rotate()) return err;
  }
  // One call writes the whole line; after a short write the rest follows,
  // so it is not dropped while success is reported.
  std::size_t written = 0;
  Error err = platform::fs::WriteAll(fd_, line, filename_, &written);
  size_ += static_cast<std::int64_t>(written);
  return err;
}

Error RotatingFile::OpenExistingOrNew(std::int64_t len) {
  struct stat st;
  if (::stat(filename_.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNew();
    return Errorf("error getting log file info: %s", Error::Sys("stat", filename_, errno));
  }
  if (len >= max_bytes_ - static_cast<std::int64_t>(st.st_size)) return Rotate();
  int fd = ::open(filename_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return Errorf("can't open new logfile: %s", Error::Sys("open", filename_, errno));
  fd_ = fd;
  size_ = st.st_size;
  RequestCleanup();
  return Error();
}

Error RotatingFile::Rotate() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  size_ = 0;
  return OpenNew();
}

// Moves an existing file aside to its backup name and creates the file anew:
// with the old file's permission bits and owner when there was one, else
// with bits 0600 in a directory made with bits 0755.
Error RotatingFile::OpenNew() {
  if (Error err = platform::fs::MkdirAll(head_, 0755)) return Errorf("can't make directories for new logfile: %s", err);
  mode_t mode = 0600;
  struct stat old;
  bool had_old = ::stat(filename_.c_str(), &old) == 0;
  if (had_old) {
    std::string backup = head_ + prefix_ + "-" + platform::timefmt::BackupStamp(now_()) + ext_;
    if (::rename(filename_.c_str(), backup.c_str()) != 0) {
      return Errorf("can't rename log file: %s", Error::Sys("rename", filename_ + " " + backup, errno));
    }
    mode = old.st_mode & 07777;
  } else if (errno != ENOENT) {
    return Errorf("error getting log file info: %s", Error::Sys("stat", filename_, errno));
  }
  int fd = ::open(filename_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return Errorf("can't open new logfile: %s", Error::Sys("open", filename_, errno));
  if (had_old) {
    // open() applied the process's umask; put the old bits back exactly.
    // When either call fails (say, the old file belonged to another user and
    // the process may not give files away), the new file keeps the process
    // as owner and at most the old bits, and writing goes on.
    (void)::fchown(fd, old.st_uid, old.st_gid);
    (void)::fchmod(fd, mode);
  }
  fd_ = fd;
  size_ = 0;
  RequestCleanup();
  return Error();
}

void RotatingFile::RequestCleanup() {
  std::lock_guard<std::mutex> lk(cleanup_mu_);
  if (!cleanup_thread_.joinable()) cleanup_thread_ = std::thread([this] { CleanupLoop(); });
  // A request that has not been taken up yet covers this one too.
  if (cleanup_pending_) return;
  cleanup_pending_ = true;
  cleanup_cv_.notify_all();
}

void RotatingFile::WaitCleanupForTest() {
  std::unique_lock<std::mutex> lk(cleanup_mu_);
  cleanup_cv_.wait(lk, [this] { return stop_ || (!cleanup_pending_ && !cleanup_running_); });
}

void RotatingFile::CleanupLoop() {
  std::unique_lock<std::mutex> lk(cleanup_mu_);
  for (;;) {
    cleanup_cv_.wait(lk, [this] { return stop_ || cleanup_pending_; });
    if (stop_) return;
    cleanup_pending_ = false;
    cleanup_running_ = true;
    lk.unlock();
    Cleanup();
    lk.lock();
    cleanup_running_ = false;
    cleanup_cv_.notify_all();
  }
}

// Deletes every backup after the newest max_backups_, ordered by the time in
// their names. Failures are ignored: the next run lists the directory again.
void RotatingFile::Cleanup() {
  if (max_backups_ <= 0) return;
  const std::string dir = head_.empty() ? std::string(".") : head_;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const std::string start = prefix_ + "-";
  std::vector<std::pair<platform::timefmt::Time, std::string>> backups;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.size() != start.size() + kStampLength + ext_.size() || !name.starts_with(start) ||
        !name.ends_with(ext_)) {
      continue;
    }
    auto t = platform::timefmt::ParseBackupStamp(name.substr(start.size(), kStampLength));
    if (!t) continue;
    struct stat st;
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    backups.emplace_back(*t, std::move(name));
  }
  ::closedir(d);
  if (backups.size() <= static_cast<std::size_t>(max_backups_)) return;
  std::sort(backups.begin(), backups.end(), [](const auto& a, const auto& b) { return a > b; });
  for (std::size_t i = static_cast<std::size_t>(max_backups_); i < backups.size(); ++i) {
    (void)::unlink((head_ + backups[i].second).c_str());
  }
}

}  // namespace mivolog
