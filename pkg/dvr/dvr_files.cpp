/*
 * Turns hour-file names into the paths of their timestamp lists, and removes directories left
 * empty below an archive base. The clean-up walks upward from a directory, removing each empty
 * level, and stops at the first non-empty one, at the base, or outside it.
 */
#include <string>

#include "pkg/dvr/hls_dvr_internal.h"
#include "platform/fmt.h"

namespace dvr::internal {

using platform::Error;
using platform::Result;

std::string TimestampPath(const std::string& streamPath, const std::string& name) {
  std::string txt;
  std::size_t i = 0;
  // Every ".ts" in name becomes ".txt", while streamPath is joined afterwards and never rewritten.
  // For example, "2024/3/5/7.ts" becomes "2024/3/5/7.txt".
  for (std::size_t j; (j = name.find(".ts", i)) != std::string::npos; i = j + 3) {
    txt.append(name, i, j - i);
    txt += ".txt";
  }
  txt.append(name, i, std::string::npos);
  return JoinPath(streamPath, txt);
}

// ---- directory clean-up ----

Error removeDirIfNeeded(FileEnv& env, const std::string& base, const std::string& dir) {
  const std::string top = CleanPath(base);
  // Each step moves to the parent. Only a stat failure, a non-directory, or a failed scan or
  // removal returns an error, and the stat error is returned unwrapped.
  for (std::string d = dir;; d = DirPath(d)) {
    auto [isDir, statErr] = env.IsDir(d);
    if (statErr) return statErr;
    if (!isDir) return ErrNotDir();
    // The archive directory and whatever lies outside it are never removed.
    if (!IsBelow(top, d)) return {};
    auto [any, err] = env.HasEntries(d);
    if (err) return platform::fmt::Errorf("scan dir %s failed: %w", d, err);
    if (any) return {};
    if (Error rmErr = env.RemoveDir(d)) return platform::fmt::Errorf("remove dir %s failed: %w", d, rmErr);
  }
}

}  // namespace dvr::internal
