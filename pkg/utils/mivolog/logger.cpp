/*
 * Implements the levelled logger. Each logger holds a shared Core (lock, backend, option, encoder
 * settings) and its own prefix list, and WithPrefix makes new loggers over the same Core, so one
 * InitWith reconfigures all of them. InitWith applies modifiers to the core's Option under an
 * exclusive lock, validates the result against fixed tables, builds one output per destination and
 * swaps in a new Backend. Out builds the line, masks it and hands it to the Backend under a shared
 * lock. Every logger made is appended to a registry; newLogger registers a fresh logger and then
 * initialises every registered logger with the same modifiers, and any Init failure empties the
 * registry.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "pkg/utils/fake/fake.h"
#include "pkg/utils/mivolog/backend.h"
#include "pkg/utils/mivolog/logger_internal.h"
#include "pkg/utils/mivolog/mivolog.h"
#include "pkg/utils/mivolog/rotating_file.h"
#include "platform/fs.h"
#include "platform/redact.h"

namespace mivolog {
namespace {

using internal::Backend;
using internal::EncoderKind;
using internal::EncoderSettings;

// The accepted names for Option's level, format and assert behaviour. Each level name maps to the
// number an output uses as its minimum level, e.g. "warning" is 1. Lookups are exact, so "Debug"
// or "warn" is rejected.
struct Tables {
  std::map<std::string, std::int8_t> levels{{"debug", -1}, {"info", 0},  {"warning", 1}, {"error", 2},
                                            {"dpanic", 3}, {"panic", 4}, {"fatal", 5}};
  std::set<std::string> formats{"console", "json"};
  std::set<std::string> behaviors{"error", "fatal", "panic"};
};

const Tables& ValidationTables() {
  // Allocated once and never freed, so the tables are never destroyed while a caller may still use
  // them.
  static const auto* t = new Tables();
  return *t;
}

// The state a logger shares with every logger derived from it.
struct Core {
  // Taken shared by Out and GetOption and exclusively by InitWith, WithPrefix and Sync, so a line
  // is never written while the backend is being replaced.
  std::shared_mutex mu;
  // Null until the first InitWith that passes validation and the file checks. Each later success
  // replaces it, and a failure leaves the previous one writing.
  std::shared_ptr<const Backend> h;
  // Modifiers change this in place, and their changes stay even when that InitWith then fails.
  Option option;
  // Carried from one InitWith to the next: keys are set but never cleared here.
  EncoderSettings encCfg;
  EncoderKind encoder = EncoderKind::kConsole;
};

class LoggerImpl;

// Every logger made since the registry was last emptied, in making order.
class LoggersDb {
 public:
  // The registry holds a reference, so each logger lives at least until the next flush.
  void add(std::shared_ptr<LoggerImpl> l) {
    std::unique_lock lk(mu_);
    loggers_.push_back(std::move(l));
  }
  std::size_t size() {
    std::shared_lock lk(mu_);
    return loggers_.size();
  }
  // Drops only the registry's references; loggers held by callers keep working with their current
  // backend.
  void flush() {
    std::unique_lock lk(mu_);
    loggers_.clear();
  }
  // Runs only while the package's global logger is made, before other
  // threads exist; walks the list without the lock (Init flushes on failure).
  platform::Error Init(const std::vector<ModOption>& mods);

 private:
  std::shared_mutex mu_;
  std::vector<std::shared_ptr<LoggerImpl>> loggers_;
};

LoggersDb& Registry() {
  static auto* db = new LoggersDb();
  return *db;
}

// Each line goes to a RotatingFile whose size limit and backup count come from the Option given to
// InitWith. Sync reports success without further work.
class FileWriter : public internal::Writer {
 public:
  FileWriter(const Option& o) : file_(o.Filename, o.FileMaxSize, o.MaxBackups) {}
  platform::Error Write(std::string_view line) override { return file_.Write(line); }
  platform::Error Sync() override { return {}; }

 private:
  RotatingFile file_;
};

// Checks level, format and assert behaviour in that order and returns the first mismatch. For
// example, an empty level with format "xml" reports the level.
platform::Error Validate(const Option& o) {
  const Tables& t = ValidationTables();
  if (!t.levels.count(o.Level)) {
    return platform::Error::New("mivo.log:invalid log level. must be debug|info|warning|error|dpanic|panic|fatal");
  }
  if (!t.formats.count(o.LogFormat)) return platform::Error::New("mivo.log:invalid log format. must be console|json");
  if (!t.behaviors.count(o.AssertBehavior)) {
    return platform::Error::New("mivo.log:invalid assert behavior. must be error|fatal|panic");
  }
  return {};
}

class LoggerImpl : public Logger, public std::enable_shared_from_this<LoggerImpl> {
 public:
  LoggerImpl(std::shared_ptr<Core> core, std::vector<std::string> prefixs)
      : core_(std::move(core)), prefixs_(std::move(prefixs)) {}

  // Each prefix becomes "[p] " before the text, so prefixes {"12", "a"} and text "x" give "[12]
  // [a] x". Redaction runs on the joined line, so prefixes are masked too. The minimum level is
  // applied by the backend, not here, so a panic entry throws even when nothing was written; the
  // shared lock is released as the exception unwinds.
  void Out(std::int8_t level, const std::string& text, std::source_location loc) override {
    std::shared_lock lk(core_->mu);
    std::string msg;
    for (const auto& p : prefixs_) msg += "[" + p + "] ";
    msg += text;
    // Every line, whatever it quotes (URLs, peers' replies, libraries'
    // errors), shows its secrets masked, on every output.
    msg = platform::redact::Redacted(msg);
    if (core_->h) core_->h->Log(level, msg, loc);
    if (level == kLevelPanic) throw PanicError(msg);
    // With a backend, ending the process after a fatal line is left to the hook given to it in
    // InitWith; without one, the process ends here.
    if (level == kLevelFatal && !core_->h) OnWrite();
  }

  Option GetOption() override {
    std::shared_lock lk(core_->mu);
    return core_->option;
  }

  // Runs in a fixed order: modifiers, validation, encoder choice, encoder settings, outputs, then
  // the backend swap. Every failure returns before the swap and empties the registry, so the
  // previous outputs keep receiving lines.
  platform::Error InitWith(const std::vector<ModOption>& mods) override {
    std::unique_lock lk(core_->mu);
    Option& o = core_->option;
    for (const auto& m : mods) {
      if (m) m(o);
    }
    if (platform::Error err = Validate(o)) {
      Registry().flush();
      return err;
    }
    core_->encoder = o.LogFormat == "json" ? EncoderKind::kJson : EncoderKind::kConsole;
    EncoderSettings& s = core_->encCfg;
    // A false LevelFlag does not remove a key set by an earlier InitWith.
    if (o.LevelFlag) s.level_key = "level";
    // A level key kept from an earlier Init takes the form of the current
    // format too: colours belong to console lines only.
    if (!s.level_key.empty()) {
      s.level_form = o.LogFormat == "console" ? EncoderSettings::LevelForm::kCapitalColor
                                              : EncoderSettings::LevelForm::kCapital;
    }
    if (o.TimestampFlag) {
      s.time_key = "date";
      s.time_form = o.TimestampWithMsFlag ? EncoderSettings::TimeForm::kMicro : EncoderSettings::TimeForm::kRfc3339;
    }
    std::vector<internal::OutputCore> cores;
    // newCore copies the encoder and settings just computed, so they must be settled before any
    // output is built.
    if (o.IsToStdout) cores.push_back(newCore(internal::StdoutWriter()));
    if (!o.Filename.empty()) {
      std::string dir;
      std::size_t slash = o.Filename.rfind('/');
      // The directory part: "a/b/x.log" gives "a/b", "/x.log" gives "/", and a bare "x.log" leaves
      // it empty.
      if (slash != std::string::npos) dir = o.Filename.substr(0, slash == 0 ? 1 : slash);
      if (platform::Error err = platform::fs::MkdirAll(dir, 0777)) {
        Registry().flush();
        return err;
      }
      // Opened and closed at once so the file exists, empty, as soon as InitWith returns. A path
      // that cannot be opened, such as a directory, fails here rather than on the first line.
      int fd = ::open(o.Filename.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0777);
      if (fd < 0) {
        platform::Error err = platform::Error::Sys("open", o.Filename, errno);
        Registry().flush();
        return err;
      }
      ::close(fd);
      cores.push_back(newCore(std::make_shared<FileWriter>(o)));
    }
    // The weak pointer keeps the backend, which the core shares with derived loggers, from holding
    // this logger alive. Once this logger is gone, the hook still ends the process with status 1.
    std::weak_ptr<LoggerImpl> self = weak_from_this();
    core_->h = std::make_shared<const Backend>(std::move(cores), o.ShortFileFlag, [self] {
      if (auto l = self.lock()) l->OnWrite();
      else fake::Os_Exit(1);
    });
    return {};
  }

  // Copies this logger's prefixes and adds one. The new logger shares the core, so a later
  // InitWith on either reconfigures both.
  LoggerPtr WithPrefix(const std::string& prefix) override {
    std::unique_lock lk(core_->mu);
    std::vector<std::string> prefixs = prefixs_;
    prefixs.push_back(prefix);
    auto l = std::make_shared<LoggerImpl>(core_, std::move(prefixs));
    Registry().add(l);
    return l;
  }

  void Sync() override {
    std::unique_lock lk(core_->mu);
    if (core_->h) core_->h->Sync();
  }

  // The fatal hook: ends the process with status 1.
  void OnWrite() { fake::Os_Exit(1); }

 private:
  // The level is looked up only after Validate has accepted it, so at() finds it; "warning" gives
  // 1.
  internal::OutputCore newCore(std::shared_ptr<internal::Writer> w) {
    internal::OutputCore c;
    c.kind = core_->encoder;
    c.settings = core_->encCfg;
    c.writer = std::move(w);
    c.min_level = ValidationTables().levels.at(core_->option.Level);
    return c;
  }

  std::shared_ptr<Core> core_;
  std::vector<std::string> prefixs_;
};

// Every registered logger, including ones made earlier, gets the same modifiers. The first failure
// stops the walk, and that InitWith has already emptied the registry.
platform::Error LoggersDb::Init(const std::vector<ModOption>& mods) {
  std::vector<std::shared_ptr<LoggerImpl>> loggers = loggers_;
  for (const auto& l : loggers) {
    if (platform::Error err = l->InitWith(mods)) return err;
  }
  return {};
}

// The logger is registered before Init, so it is among the loggers Init reinitialises. On failure
// the caller gets a null pointer with the error.
platform::Result<LoggerPtr> newLogger(const std::vector<ModOption>& mods) {
  auto core = std::make_shared<Core>();
  auto l = std::make_shared<LoggerImpl>(core, std::vector<std::string>{});
  Registry().add(l);
  if (platform::Error err = Registry().Init(mods)) return {nullptr, err};
  return {l, {}};
}

}  // namespace

namespace internal {
platform::Result<LoggerPtr> NewLogger(const std::vector<ModOption>& mods) { return newLogger(mods); }
std::size_t RegistrySize() { return Registry().size(); }
}  // namespace internal

LoggerPtr GlobalLogger() {
  // Built on the first call. The tables and registry are made first so they exist before the
  // logger that uses them.
  static auto* global = [] {
    ValidationTables();
    Registry();
    return new LoggerPtr(newLogger({}).value);
  }();
  return *global;
}

std::shared_ptr<mock::Clock> Clock() { return mock::StdClock(); }

// number may be null when only the check is wanted.
bool LevelNumber(const std::string& name, std::int8_t* number) {
  const auto& levels = ValidationTables().levels;
  auto it = levels.find(name);
  if (it == levels.end()) return false;
  if (number) *number = it->second;
  return true;
}

}  // namespace mivolog
