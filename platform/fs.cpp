/*
 * Creates directory trees parent first, syncs a directory's entries, and writes whole buffers past
 * short writes. MkdirAll recurses on everything before the last slash before creating the last
 * element, so the callback sees directories outermost first. WriteStdout serialises every caller
 * through one function-local mutex around WriteAll.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace platform::fs {

// A null callback is never called, so nothing is reported.
Error MkdirAll(const std::string& given, mode_t mode) { return MkdirAll(given, mode, nullptr); }

Error MkdirAll(const std::string& given, mode_t mode, const std::function<Error(const std::string&)>& made) {
  // Trailing slashes are stripped but "/" is kept: "a/b//" becomes "a/b".
  std::string path = given;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) return {};
  struct stat st;
  // stat follows symbolic links, so a link to a directory counts as an existing directory.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::Sys("mkdir", path, ENOTDIR);
  }

  // The parent is what precedes the last element.
  std::size_t start = path.size();
  while (start > 0 && path[start - 1] != '/') --start;
  // start is 1 for "/x" (its parent is the root) and 0 for "x", so neither recurses; "a/b" gives
  // start 2 and parent "a".
  if (start > 1) {
    if (Error err = MkdirAll(path.substr(0, start - 1), mode, made)) return err;
  }

  if (::mkdir(path.c_str(), mode) != 0) {
    // errno is saved before lstat, which may overwrite it.
    int e = errno;
    // Made by someone else meanwhile, or a name such as "x/.." that mkdir
    // refuses although it is a directory.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Error::Sys("mkdir", path, e);
  }
  // The callback runs only after this process's own mkdir succeeded.
  return made ? made(path) : Error();
}

Error SyncDir(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::Sys("open", path, errno);
  Error err;
  if (::fsync(fd) != 0) err = Error::Sys("sync", path, errno);
  ::close(fd);  // read-only: nothing of it is left to fail
  return err;
}

Error WriteAll(int fd, std::string_view data, const std::string& name, std::size_t* written) {
  std::size_t done = 0;
  Error err;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      // A write cut off by a signal is retried without counting it as a failure.
      if (errno == EINTR) continue;
      err = Error::Sys("write", name, errno);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (written) *written = done;
  return err;
}

Error WriteStdout(std::string_view data) {
  static std::mutex mu;
  std::lock_guard lk(mu);
  return WriteAll(STDOUT_FILENO, data, "/dev/stdout");
}

}  // namespace platform::fs
