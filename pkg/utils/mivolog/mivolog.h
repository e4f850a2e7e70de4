// The levelled logger every package writes through.
//
// `Logger` offers a print-style and a printf-style call per level, an
// assertion that logs when two values differ, loggers that put fixed
// prefixes before each message (`WithPrefix`) and reconfiguration at run
// time (`Init`). One global logger exists from the start of the process
// (`GlobalLogger()`); every package's copy of it is that same object, so an
// `Init` on it reconfigures the whole program, including loggers derived by
// `WithPrefix`, which share its core.
//
// No line shows a password or a token in the clear: every message passes
// through platform::redact::Redacted on its way to the outputs.
//
// The caller of each public operation is recorded as dir/file:line; it is
// captured from the call site through the `Fmt` and `First` wrappers, so
// callers just write `log->Infof("x=%d", x)` or `log->Info("a", 1)`.
//
// Thread contract: any thread may log through any logger at any time.
// Logging takes a shared lock on the core; `Init`, `WithPrefix` and `Sync`
// take it exclusively, so no line is written half through a
// reconfiguration. Each line reaches each output in a single write.
//
// A fatal entry ends the process with status 1 (through fake::Os_Exit)
// after it has been written. A panic entry throws `PanicError` after it has
// been written, and that ends the process (platform/errors.h).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/utils/mivolog/option.h"
#include "pkg/utils/mock/mock.h"
#include "pkg/utils/mivoreflect/mivoreflect.h"
#include "platform/errors.h"
#include "platform/fmt.h"

namespace mivolog {

// Level numbers.
inline constexpr std::int8_t kLevelDebug = -1;
inline constexpr std::int8_t kLevelInfo = 0;
inline constexpr std::int8_t kLevelWarn = 1;
inline constexpr std::int8_t kLevelError = 2;
inline constexpr std::int8_t kLevelDpanic = 3;
inline constexpr std::int8_t kLevelPanic = 4;
inline constexpr std::int8_t kLevelFatal = 5;

// The failure a panic-level entry raises, after the entry is written; it
// ends the process (the rule on exceptions in platform/errors.h).
using PanicError = platform::PanicError;

// A printf-style format text together with its call site.
struct Fmt {
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  Fmt(const S& s, std::source_location loc = std::source_location::current())  // NOLINT: implicit
      : text(s), loc(loc) {}
  std::string_view text;
  std::source_location loc;
};

// The first operand of a print-style call together with its call site.
struct First {
  template <class T>
  First(const T& v, std::source_location loc = std::source_location::current())  // NOLINT: implicit
      : arg(v), loc(loc) {}
  template <class... A>
  std::string Join(const A&... rest) const {
    const platform::fmt::Arg args[] = {arg, platform::fmt::Arg(rest)...};
    return platform::fmt::Join(args);
  }
  platform::fmt::Arg arg;
  std::source_location loc;
};

class Logger;
using LoggerPtr = std::shared_ptr<Logger>;

class Logger {
 public:
  virtual ~Logger() = default;

  // The single path to the back end: prefixes the text, masks the secrets
  // it shows (platform::redact::Redacted) and writes it at `level`; a panic
  // level then throws PanicError, a fatal level ends the process. `loc` is the caller recorded in the line; there is no default,
  // so each call site passes the location it wants recorded (its own, or
  // that of its caller).
  virtual void Out(std::int8_t level, const std::string& text, std::source_location loc) = 0;
  // A copy of the current Option.
  virtual Option GetOption() = 0;
  // Applies the modifiers and rebuilds the outputs (see logger.cpp).
  virtual platform::Error InitWith(const std::vector<ModOption>& mods) = 0;
  // A new logger sharing this one's core, with `prefix` after its prefixes.
  virtual LoggerPtr WithPrefix(const std::string& prefix) = 0;
  // Flushes every output.
  virtual void Sync() = 0;

  template <class... M>
  platform::Error Init(M&&... mods) {
    return InitWith(std::vector<ModOption>{ModOption(std::forward<M>(mods))...});
  }

  // Logs when expected and actual differ (mivoreflect::Equal), at the level
  // the assert behaviour gives.
  template <class E, class A>
  void Assert(const E& expected, const A& actual, std::initializer_list<std::string_view> extInfo = {},
              std::source_location loc = std::source_location::current()) {
    if (mivoreflect::Equal(expected, actual)) return;
    std::string msg;
    if (extInfo.size() > 0) {
      std::vector<std::string_view> ext(extInfo);
      msg = platform::fmt::Sprintf("assert failed. excepted=%+v, but actual=%+v, extInfo=%s", expected, actual, ext);
    } else {
      msg = platform::fmt::Sprintf("assert failed. excepted=%+v, but actual=%+v", expected, actual);
    }
    std::string behavior = GetOption().AssertBehavior;
    if (behavior == "error") Out(kLevelError, msg, loc);
    else if (behavior == "fatal") Out(kLevelFatal, msg, loc);
    else if (behavior == "panic") Out(kLevelPanic, msg, loc);
  }

#define MIVOLOG_LEVEL_OPS(Name, level)                                             \
  template <class... A>                                                            \
  void Name(First first, const A&... rest) {                                       \
    Out(level, first.Join(rest...), first.loc);                                    \
  }                                                                                \
  void Name(std::source_location loc = std::source_location::current()) {         \
    Out(level, std::string(), loc);                                                \
  }
#define MIVOLOG_LEVEL_OPS_F(Name, level)                                           \
  template <class... A>                                                            \
  void Name(Fmt f, const A&... a) {                                                \
    Out(level, platform::fmt::Sprintf(f.text, a...), f.loc);                       \
  }

  MIVOLOG_LEVEL_OPS(Debug, kLevelDebug)
  MIVOLOG_LEVEL_OPS_F(Debugf, kLevelDebug)
  MIVOLOG_LEVEL_OPS(Info, kLevelInfo)
  MIVOLOG_LEVEL_OPS_F(Infof, kLevelInfo)
  MIVOLOG_LEVEL_OPS(Print, kLevelInfo)
  MIVOLOG_LEVEL_OPS_F(Printf, kLevelInfo)
  MIVOLOG_LEVEL_OPS(Println, kLevelInfo)
  MIVOLOG_LEVEL_OPS(Warn, kLevelWarn)
  MIVOLOG_LEVEL_OPS_F(Warnf, kLevelWarn)
  MIVOLOG_LEVEL_OPS_F(Warningf, kLevelWarn)
  MIVOLOG_LEVEL_OPS(Error, kLevelError)
  MIVOLOG_LEVEL_OPS_F(Errorf, kLevelError)
  MIVOLOG_LEVEL_OPS(Panic, kLevelPanic)
  MIVOLOG_LEVEL_OPS_F(Panicf, kLevelPanic)
  MIVOLOG_LEVEL_OPS(Panicln, kLevelPanic)
  MIVOLOG_LEVEL_OPS(Fatal, kLevelFatal)
  MIVOLOG_LEVEL_OPS_F(Fatalf, kLevelFatal)
  MIVOLOG_LEVEL_OPS(Fatalln, kLevelFatal)
#undef MIVOLOG_LEVEL_OPS
#undef MIVOLOG_LEVEL_OPS_F
};

// The global logger. Made on first use with the package default Option
// (console lines on standard output, minimum level debug); never destroyed.
LoggerPtr GlobalLogger();

// Print-style text at info (Info) or error (Error) level on the global logger.
template <class... A>
void Info(First first, const A&... rest) {
  GlobalLogger()->Out(kLevelInfo, first.Join(rest...), first.loc);
}
template <class... A>
void Error(First first, const A&... rest) {
  GlobalLogger()->Out(kLevelError, first.Join(rest...), first.loc);
}

// The package's clock: the standard clock.
std::shared_ptr<mock::Clock> Clock();

// The level number of a level name; false when the name is not accepted.
bool LevelNumber(const std::string& name, std::int8_t* number);

}  // namespace mivolog
