// Time texts in the forms that log lines, file names and messages use.
// Every function reads the machine's local time zone (or UTC where named)
// and is safe to call from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace platform::timefmt {

using Clock = std::chrono::system_clock;
using Time = Clock::time_point;

// Local time as 2026/12/14 15:13:04.123456 (six fractional digits).
std::string LocalMicro(Time t);
// Local time as RFC 3339 with whole seconds: 2026-12-14T15:13:04+03:00, or
// ...Z when the local zone is UTC.
std::string Rfc3339(Time t);
// Local time as used in rotated log-file names: 2026-12-14T15-13-04.123.
std::string BackupStamp(Time t);
// Reads a BackupStamp text back (local time); nullopt when it is not one.
std::optional<Time> ParseBackupStamp(const std::string& text);
// UTC as 2024-03-04 06:00:00 +0000 UTC; a fraction of a second follows the
// seconds only when it is not zero, without trailing zeros (06:00:00.5).
std::string UtcLong(Time t);

}  // namespace platform::timefmt
