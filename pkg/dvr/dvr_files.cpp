#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "pkg/dvr/hls_dvr_internal.h"
#include "platform/fmt.h"
#include "platform/fs.h"

namespace dvr::internal {

using platform::Error;
using platform::Result;

// ---- path texts ----

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty()) return rooted ? "/" : ".";
  std::string out;
  for (std::string_view part : parts) {
    if (rooted || !out.empty()) out += '/';
    out += part;
  }
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

std::string DirPath(std::string_view p) {
  std::size_t slash = p.rfind('/');
  return CleanPath(slash == std::string_view::npos ? std::string_view() : p.substr(0, slash + 1));
}

bool IsBelow(const std::string& base, const std::string& path) {
  const std::string b = CleanPath(base);
  const std::string q = CleanPath(path);
  if (b == q) return false;
  std::string_view rest = q;
  if (b == ".") {
    if (q.front() == '/') return false;
  } else {
    const std::string prefix = b == "/" ? "/" : b + "/";
    if (!rest.starts_with(prefix)) return false;
    rest.remove_prefix(prefix.size());
  }
  // Only a base of ".." elements can be followed by one more.
  return !(rest == ".." || rest.starts_with("../"));
}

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

Error removeDirIfNeeded(const std::string& base, const std::string& dir) {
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
    if (Error rmErr = dvrFileLayer()->Remove(d)) return platform::fmt::Errorf("remove dir %s failed: %w", d, rmErr);
  }
}

}  // namespace dvr::internal
