// The logger's configuration record, which is also the `log` section of the
// media server's configuration file, and the modifier type through which
// callers change it. Plain values: copy freely; no locking of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <tuple>

#include "platform/reflect.h"

namespace mivolog {

// Accepted: "debug", "info", "warning", "error", "dpanic", "panic", "fatal".
using Level = std::string;
// Accepted: "console", "json".
using Format = std::string;
// Accepted: "error", "fatal", "panic".
using AssertBehavior = std::string;

struct Option {
  mivolog::Level Level = "debug";         // minimum level written
  std::string Filename;           // log file path; empty: no log file
  Format LogFormat = "console";   // line format
  bool IsToStdout = true;         // also write lines to standard output
  std::int64_t FileMaxSize = 100; // megabytes; 0 means 100
  std::int64_t MaxBackups = 30;   // rotated files kept; 0 keeps all
  bool ShortFileFlag = true;      // record the caller
  bool TimestampFlag = true;
  bool TimestampWithMsFlag = true;
  bool LevelFlag = true;
  mivolog::AssertBehavior AssertBehavior = "error";

  static constexpr auto Fields() {
    return std::make_tuple(platform::Field("Level", "level", &Option::Level),
                           platform::Field("Filename", "filename", &Option::Filename),
                           platform::Field("LogFormat", "log_format", &Option::LogFormat),
                           platform::Field("IsToStdout", "is_to_stdout", &Option::IsToStdout),
                           platform::Field("FileMaxSize", "file_max_size", &Option::FileMaxSize),
                           platform::Field("MaxBackups", "max_backups", &Option::MaxBackups),
                           platform::Field("ShortFileFlag", "short_file_flag", &Option::ShortFileFlag),
                           platform::Field("TimestampFlag", "timestamp_flag", &Option::TimestampFlag),
                           platform::Field("TimestampWithMsFlag", "timestamp_with_ms_flag", &Option::TimestampWithMsFlag),
                           platform::Field("LevelFlag", "level_flag", &Option::LevelFlag),
                           platform::Field("AssertBehavior", "assert_behavior", &Option::AssertBehavior));
  }
};

// Changes a logger's current Option in place.
using ModOption = std::function<void(Option&)>;

}  // namespace mivolog
