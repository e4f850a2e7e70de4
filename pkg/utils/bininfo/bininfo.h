// What the build recorded about itself, fixed when the build is configured:
// the version tag, the last commit, the working tree's status, the build
// time and the tool-chain's version line.
//
// `GitStatus()` is the tree's short status with its lines joined by " |"
// ("cleanly" for a clean tree); the other texts are as recorded.
//
// Thread contract: the texts are made on first use, safely from any thread,
// and never change.
#pragma once

#include <string>

namespace bininfo {

// The version tag of the build, such as "v0.34.1".
const std::string& GitTag();
// The last commit's hash, a blank and its subject line.
const std::string& GitCommitLog();
// The working tree's short status in one line, or "cleanly".
const std::string& GitStatus();
// The build's local date and time, such as 2023.09.21.162829.
const std::string& BuildTime();
// The compiler's version line, such as "g++ (Debian 12.2.0-14) 12.2.0".
const std::string& ToolchainVersion();

}  // namespace bininfo
