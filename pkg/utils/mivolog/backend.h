// The logger's back end: line encoders (console and JSON), output cores
// with a minimum level each, and the back end that hands one entry to every
// core in order. Internal to the mivolog package.
//
// Thread contract: a Backend is immutable after construction; Log and Sync
// may be called from any thread at once. Writers serialise themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "platform/timefmt.h"

namespace mivolog::internal {

struct EncoderSettings {
  enum class LevelForm { kNone, kCapital, kCapitalColor };
  enum class TimeForm { kNone, kMicro, kRfc3339 };
  std::string message_key = "msg";
  std::string level_key;  // empty: no level in lines
  std::string time_key;   // empty: no time in lines
  std::string caller_key = "caller";
  LevelForm level_form = LevelForm::kNone;
  TimeForm time_form = TimeForm::kNone;
  std::string line_ending = "\n";
  std::string console_separator = "\t";
};

enum class EncoderKind { kConsole, kJson };

// Where an output core's lines go. Write gets one whole line.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual platform::Error Write(std::string_view line) = 0;
  virtual platform::Error Sync() = 0;
};

// Standard output, written with one write(2) per line.
std::shared_ptr<Writer> StdoutWriter();

struct OutputCore {
  EncoderKind kind = EncoderKind::kConsole;
  EncoderSettings settings;
  std::shared_ptr<Writer> writer;
  std::int8_t min_level = -1;
};

struct Entry {
  std::int8_t level = 0;
  platform::timefmt::Time time;
  std::string_view message;
  const std::source_location* caller = nullptr;  // null: no caller recorded
};

// "dir/file:line" of a source location.
std::string ShortCaller(const std::source_location& loc);

// One encoded line, line ending included.
std::string EncodeLine(EncoderKind kind, const EncoderSettings& settings, const Entry& entry);

class Backend {
 public:
  // fatal_hook runs after a fatal entry has been written (or dropped).
  Backend(std::vector<OutputCore> cores, bool add_caller, std::function<void()> fatal_hook);

  // Writes the entry to every core whose minimum level it reaches; write
  // failures are reported on standard error. Entries above error level
  // flush the outputs; a fatal entry then runs the fatal hook.
  void Log(std::int8_t level, std::string_view message, const std::source_location& loc) const;
  void Sync() const;

 private:
  std::vector<OutputCore> cores_;
  bool add_caller_;
  std::function<void()> fatal_hook_;
};

}  // namespace mivolog::internal
