#include "platform/fs.h"

#include <sys/stat.h>

#include <cerrno>

namespace platform::fs {

Error MkdirAll(const std::string& given, mode_t mode) {
  std::string path = given;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) return {};
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::Sys("mkdir", path, ENOTDIR);
  }

  // The parent is what precedes the last element.
  std::size_t start = path.size();
  while (start > 0 && path[start - 1] != '/') --start;
  if (start > 1) {
    if (Error err = MkdirAll(path.substr(0, start - 1), mode)) return err;
  }

  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // Made by someone else meanwhile, or a name such as "x/.." that mkdir
    // refuses although it is a directory.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Error::Sys("mkdir", path, e);
  }
  return {};
}

}  // namespace platform::fs
