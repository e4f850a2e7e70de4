/*
 * Holds the build's recorded texts in one never-destroyed Values object, made by values() at
 * startup through setUpAtStart or on its first call, and returns references to its fields. Only
 * the status text is reshaped, by beauty joining its lines with " |" through replaceAll.
 */
#include "pkg/utils/bininfo/bininfo.h"

#include <string_view>

#include "bininfo_build.h"
#include "pkg/utils/bininfo/bininfo_internal.h"

namespace bininfo {

namespace {

// Copies the text between matches, with to in place of each match, and resumes the search past the
// match, so replaced text is never scanned again.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

struct Values {
  std::string gitTag = BININFO_GIT_TAG;
  std::string gitCommitLog = BININFO_GIT_COMMIT_LOG;
  std::string gitStatus = beauty(BININFO_GIT_STATUS);
  std::string buildTime = BININFO_BUILD_TIME;
  std::string toolchainVersion = BININFO_TOOLCHAIN_VERSION;
};

const Values& values() {
  // Never destroyed: threads may still read them while the process exits.
  static const auto* v = new Values();
  return *v;
}

}  // namespace

std::string beauty(std::string status) {
  if (status.empty()) return "cleanly";
  // "\r\n" goes first: "A a\r\nB b" becomes "A a |B b", while the reverse order would give "A a\r
  // |B b".
  replaceAll(status, "\r\n", " |");
  replaceAll(status, "\n", " |");
  return status;
}

const std::string& GitTag() { return values().gitTag; }
const std::string& GitCommitLog() { return values().gitCommitLog; }
const std::string& GitStatus() { return values().gitStatus; }
const std::string& BuildTime() { return values().buildTime; }
const std::string& ToolchainVersion() { return values().toolchainVersion; }

namespace {

// Makes the package's values while the process starts, before the entry
// point runs.
[[maybe_unused]] const bool setUpAtStart = (values(), true);

}  // namespace

}  // namespace bininfo
