/*
 * Carries every FileEnv and EnvFile call to the operating system. diskEnv::OpenAppend wraps each
 * opened descriptor in a diskFile, which owns that descriptor until Close or destruction.
 * Directory creation and removal go through dvrFileLayer(), except a MkdirAll given a callback,
 * which goes to platform::fs. Staged segments are read through hls::hlsFileLayer(). SyncDirsUpTo
 * climbs from a directory toward a top directory, syncing each level.
 */
#include "pkg/dvr/dvr_env.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "pkg/hls/hls.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace dvr {

using platform::Error;
using platform::Result;

namespace {

// A file of the disk, open as one descriptor until Close.
class diskFile final : public EnvFile {
 public:
  diskFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // Close sets fd_ to -1, so a file already closed is not closed a second time here.
  ~diskFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  const std::string& Path() const override { return path_; }

  Error Lock() override {
    // flock is retried when a signal interrupts the wait, so only a real failure ends Lock.
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) return Error::Sys("lock", path_, errno);
    }
    return {};
  }

  void Unlock() override { (void)::flock(fd_, LOCK_UN); }

  Result<std::int64_t> Size() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return {0, Error::Sys("stat", path_, errno)};
    return {static_cast<std::int64_t>(st.st_size), {}};
  }

  Error ReadAt(std::int64_t offset, std::span<char> buf) override {
    // pread may return fewer bytes than asked, so reading goes on at offset+got until buf is full.
    // A return of 0 means the file ended first and is reported as EIO. For example, ReadAt(90, 20
    // bytes) on a 100-byte file gets 10 bytes, then 0, and fails.
    for (std::size_t got = 0; got < buf.size();) {
      const ssize_t n = ::pread(fd_, buf.data() + got, buf.size() - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Error::Sys("read", path_, n < 0 ? errno : EIO);
      got += static_cast<std::size_t>(n);
    }
    return {};
  }

  Error Append(std::string_view data) override { return platform::fs::WriteAll(fd_, data, path_); }

  Error Truncate(std::int64_t size) override {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return Error::Sys("truncate", path_, errno);
    return {};
  }

  void StartWriteback(std::int64_t offset, std::int64_t size) override {
    // Without the wait flags this only queues the pages for writeback: it
    // neither waits for them nor takes a write error that Sync must report.
    (void)::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
  }

  Error Sync() override {
    if (::fdatasync(fd_) != 0) return Error::Sys("sync", path_, errno);
    return {};
  }

  Error Close() override {
    // The descriptor is gone whatever close says.
    const int rc = ::close(std::exchange(fd_, -1));
    if (rc != 0) return Error::Sys("close", path_, errno);
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

class diskEnv final : public FileEnv {
 public:
  Result<std::unique_ptr<EnvFile>> OpenAppend(const std::string& path, bool readable) override {
    const int access = readable ? O_RDWR : O_WRONLY;
    // With O_APPEND every write lands at the current end of the file. The offsets that ReadAt uses
    // do not move where Append writes.
    const int fd = ::open(path.c_str(), access | O_CREAT | O_APPEND | O_CLOEXEC, kFileMode);
    if (fd < 0) return {nullptr, Error::Sys("open", path, errno)};
    return {std::make_unique<diskFile>(fd, path), {}};
  }

  Error MkdirAll(const std::string& path, std::uint32_t perm,
                 const std::function<Error(const std::string& made)>& made) override {
    // Only platform::fs::MkdirAll reports each directory it makes, so the layer is used only when
    // no callback needs those reports.
    if (!made) return dvrFileLayer()->MkdirAll(path, perm);
    return platform::fs::MkdirAll(path, static_cast<mode_t>(perm), made);
  }

  Error SyncDir(const std::string& dir) override { return platform::fs::SyncDir(dir); }

  Error Unlink(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return Error::Sys("remove", path, errno);
    return {};
  }

  Error RemoveDir(const std::string& dir) override { return dvrFileLayer()->Remove(dir); }

  Result<filesystemlayer::SharedBytes> ReadStaged(const std::string& name) override {
    return hls::hlsFileLayer()->ReadFileShared(name);
  }

  Result<bool> IsDir(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return {false, Error::Sys("stat", path, errno)};
    return {S_ISDIR(st.st_mode), {}};
  }

  Result<bool> HasEntries(const std::string& dir) override {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return {false, Error::Sys("open", dir, errno)};
    bool any = false;
    // readdir returns null both at the end of the listing and on an error, so errno is cleared
    // first and read afterwards to tell the two apart.
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
        any = true;
        break;
      }
    }
    // Once an entry has been found, any errno left by readdir is ignored.
    const int readErr = any ? 0 : errno;
    ::closedir(d);
    if (readErr != 0) return {false, Error::Sys("readdirent", dir, readErr)};
    return {any, {}};
  }

  Error CanWrite(const std::string& path) override {
    // As the process is, with its effective user and capabilities.
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return Error::Sys("access", path, errno);
    return {};
  }
};

}  // namespace

// The package values are never destroyed: threads may still use them while
// the process exits.

const std::shared_ptr<FileEnv>& DiskFileEnv() {
  static const auto* env = new std::shared_ptr<FileEnv>(std::make_shared<diskEnv>());
  return *env;
}

const std::shared_ptr<filesystemlayer::IFileSystemLayer>& dvrFileLayer() {
  static const auto* layer =
      new std::shared_ptr<filesystemlayer::IFileSystemLayer>(std::make_shared<filesystemlayer::FslDisk>());
  return *layer;
}

Error SyncDirsUpTo(FileEnv& env, const std::string& dir, const std::string& top) {
  // Each pass syncs d and then moves to its parent. The walk stops after the first d that IsBelow
  // does not place below top. For example, dir idx/a/cam with top idx syncs idx/a/cam, idx/a and
  // then idx.
  for (std::string d = dir;; d = platform::path::DirPath(d)) {
    if (Error err = env.SyncDir(d)) return err;
    if (!platform::path::IsBelow(top, d)) return {};
  }
}

}  // namespace dvr
