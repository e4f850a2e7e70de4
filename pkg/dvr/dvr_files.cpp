#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "pkg/dvr/hls_dvr_internal.h"
#include "platform/fmt.h"

namespace dvr::internal {

using platform::Error;
using platform::Result;

std::string TimestampPath(const std::string& streamPath, const std::string& name) {
  std::string txt;
  std::size_t i = 0;
  for (std::size_t j; (j = name.find(".ts", i)) != std::string::npos; i = j + 3) {
    txt.append(name, i, j - i);
    txt += ".txt";
  }
  txt.append(name, i, std::string::npos);
  return JoinPath(streamPath, txt);
}

// ---- directory clean-up ----

namespace {

// Whether dir holds any entry.
Result<bool> hasEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return {false, Error::Sys("open", dir, errno)};
  bool any = false;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      any = true;
      break;
    }
  }
  const int readErr = any ? 0 : errno;
  ::closedir(d);
  if (readErr != 0) return {false, Error::Sys("readdirent", dir, readErr)};
  return {any, {}};
}

}  // namespace

Error removeDirIfNeeded(FileEnv& env, const std::string& base, const std::string& dir) {
  const std::string top = CleanPath(base);
  for (std::string d = dir;; d = DirPath(d)) {
    struct stat st;
    if (::stat(d.c_str(), &st) != 0) return Error::Sys("stat", d, errno);
    if (!S_ISDIR(st.st_mode)) return ErrNotDir();
    // The archive directory and whatever lies outside it are never removed.
    if (!IsBelow(top, d)) return {};
    auto [any, err] = hasEntries(d);
    if (err) return platform::fmt::Errorf("scan dir %s failed: %w", d, err);
    if (any) return {};
    if (Error rmErr = env.RemoveDir(d)) return platform::fmt::Errorf("remove dir %s failed: %w", d, rmErr);
  }
}

}  // namespace dvr::internal
