/*
 * Turns one log entry into text lines and sends them to outputs. EncodeLine builds either a
 * console line, with time, level and caller joined by the separator before the message, or a flat
 * JSON object whose values are all strings. Backend::Log builds the entry once, encodes it for
 * each core whose minimum level it reaches, and reports write errors on standard error. Entries
 * above level 2 sync each output they went to, and level 5 then runs the fatal hook.
 */
#include "pkg/utils/mivolog/backend.h"

#include <unistd.h>

#include <cerrno>

#include "platform/fmt.h"
#include "platform/fs.h"

namespace mivolog::internal {
namespace {

// Levels run from -1 to 5; any other number maps to UNKNOWN.
const char* CapitalName(std::int8_t level) {
  switch (level) {
    case -1: return "DEBUG";
    case 0: return "INFO";
    case 1: return "WARN";
    case 2: return "ERROR";
    case 3: return "DPANIC";
    case 4: return "PANIC";
    case 5: return "FATAL";
    default: return "UNKNOWN";
  }
}

const char* ColourNumber(std::int8_t level) {
  switch (level) {
    case -1: return "35";
    case 0: return "34";
    case 1: return "33";
    default: return "31";
  }
}

// For example, level 1 with colour gives ESC[33mWARN followed by the reset ESC[0m.
std::string LevelText(const EncoderSettings& s, std::int8_t level) {
  if (s.level_form == EncoderSettings::LevelForm::kCapitalColor) {
    return std::string("\x1b[") + ColourNumber(level) + "m" + CapitalName(level) + "\x1b[0m";
  }
  return CapitalName(level);
}

// kNone gives an empty string, but EncodeLine never calls this then, since has_time is false.
std::string TimeText(const EncoderSettings& s, platform::timefmt::Time t) {
  if (s.time_form == EncoderSettings::TimeForm::kRfc3339) return platform::timefmt::Rfc3339(t);
  if (s.time_form == EncoderSettings::TimeForm::kMicro) return platform::timefmt::LocalMicro(t);
  return {};
}

void AppendJsonString(std::string& out, std::string_view v) {
  platform::fmt::AppendQuoted(out, v, platform::fmt::QuoteStyle::kJson);
}

class StdoutWriterImpl : public Writer {
 public:
  platform::Error Write(std::string_view line) override {
    return platform::fs::WriteStdout(line);
  }
  platform::Error Sync() override {
    if (::fsync(STDOUT_FILENO) != 0) return platform::Error::Sys("sync", "/dev/stdout", errno);
    return {};
  }
};

}  // namespace

// Never destroyed, so loggers can still write during exit; every call returns a copy sharing the
// one writer.
std::shared_ptr<Writer> StdoutWriter() {
  static auto* w = new std::shared_ptr<Writer>(std::make_shared<StdoutWriterImpl>());
  return *w;
}

std::string ShortCaller(const std::source_location& loc) {
  std::string_view path = loc.file_name();
  std::size_t last = path.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    std::size_t prev = path.rfind('/', last - 1);
    if (prev != std::string_view::npos) path = path.substr(prev + 1);
  }
  return std::string(path) + ":" + std::to_string(loc.line());
}

std::string EncodeLine(EncoderKind kind, const EncoderSettings& s, const Entry& e) {
  std::string out;
  out.reserve(e.message.size() + 96);
  // A part appears only when both its key and form are set, so an empty key removes it from
  // console lines too.
  bool has_level = !s.level_key.empty() && s.level_form != EncoderSettings::LevelForm::kNone;
  bool has_time = !s.time_key.empty() && s.time_form != EncoderSettings::TimeForm::kNone;
  bool has_caller = e.caller != nullptr && !s.caller_key.empty();
  if (kind == EncoderKind::kConsole) {
    bool any = false;
    auto element = [&](const std::string& text) {
      if (any) out += s.console_separator;
      out += text;
      any = true;
    };
    if (has_time) element(TimeText(s, e.time));
    if (has_level) element(LevelText(s, e.level));
    if (has_caller) element(ShortCaller(*e.caller));
    // Added only if some part was written, so a bare message starts the line.
    if (any) out += s.console_separator;
    out.append(e.message);
    out += s.line_ending;
    return out;
  }
  // JSON order is level, time, caller, message, unlike the console order.
  out += '{';
  bool first = true;
  auto member = [&](const std::string& key, std::string_view value) {
    if (!first) out += ',';
    first = false;
    AppendJsonString(out, key);
    out += ':';
    AppendJsonString(out, value);
  };
  if (has_level) member(s.level_key, LevelText(s, e.level));
  if (has_time) member(s.time_key, TimeText(s, e.time));
  if (has_caller) member(s.caller_key, ShortCaller(*e.caller));
  // An empty message key leaves the message out, so a line can be just {} and the ending.
  if (!s.message_key.empty()) member(s.message_key, e.message);
  out += '}';
  out += s.line_ending;
  return out;
}

Backend::Backend(std::vector<OutputCore> cores, bool add_caller, std::function<void()> fatal_hook)
    : cores_(std::move(cores)), add_caller_(add_caller), fatal_hook_(std::move(fatal_hook)) {}

void Backend::Log(std::int8_t level, std::string_view message, const std::source_location& loc) const {
  bool wanted = false;
  // When no core wants the entry, the clock is not read at all; the fatal hook below still runs.
  for (const auto& c : cores_) wanted = wanted || level >= c.min_level;
  if (wanted) {
    Entry e;
    e.level = level;
    e.time = platform::timefmt::Clock::now();
    e.message = message;
    e.caller = add_caller_ ? &loc : nullptr;
    for (const auto& c : cores_) {
      if (level < c.min_level) continue;
      platform::Error err = c.writer->Write(EncodeLine(c.kind, c.settings, e));
      if (err) {
        // The report bypasses the writers and goes to descriptor 2 directly; a failure there is
        // ignored.
        std::string report = platform::timefmt::LocalMicro(e.time) + " write error: " + err.Text() + "\n";
        ssize_t ignored = ::write(STDERR_FILENO, report.data(), report.size());
        (void)ignored;
      }
      // A failed sync has nowhere to be reported but the output that failed;
      // its next write reports the fault.
      if (level > 2) (void)c.writer->Sync();
    }
  }
  // Runs after every core has written and synced.
  if (level == 5 && fatal_hook_) fatal_hook_();
}

// Syncs every core, whatever the level of past entries.
void Backend::Sync() const {
  // As above: an output that cannot sync reports it at its next write.
  for (const auto& c : cores_) (void)c.writer->Sync();
}

}  // namespace mivolog::internal
