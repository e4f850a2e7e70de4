// Error values with identity.
//
// An Error is either nil (no error) or a shared, immutable value with a text
// and an optional cause. Package error values are made once and compared by
// identity: two errors are equal only when they are the same value. `Is`
// walks the cause chain. Errors are cheap to copy and safe to share between
// threads.
#pragma once

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace platform {

// An Error is [[nodiscard]]: a call whose error is dropped is a warning,
// and the build makes it an error. Drop one on purpose with (void) and say why.
class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new error with its own identity.
  static Error New(std::string text);
  // A new error whose text is `text` and whose cause is `cause`.
  static Error Wrap(std::string text, Error cause);
  // An operating-system error: "<op> <path>: <reason>" (reason from errno),
  // or "<op>: <reason>" when path is empty. Keeps the errno for callers.
  static Error Sys(const std::string& op, const std::string& path, int errnum);

  explicit operator bool() const { return impl_ != nullptr; }
  // The error's text; "<nil>" for no error.
  std::string Text() const;
  // The cause, or nil.
  Error Unwrap() const;
  // The errno this error was made from, else 0.
  int Errno() const;

  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }
  friend bool operator!=(const Error& a, const Error& b) { return a.impl_ != b.impl_; }

 private:
  struct Impl {
    std::string text;
    std::shared_ptr<const Impl> cause;
    int errnum = 0;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// True when err or any error in its cause chain is target (by identity).
bool Is(const Error& err, const Error& target);

// The reason text of an errno value, in lower case as system errors are
// usually shown ("no such file or directory").
std::string ErrnoText(int errnum);

// An operation's result together with its error. Use structured bindings:
//   auto [file, err] = layer.Create(name);
template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error err;
};

// ---- Exceptions ----
//
// Failures travel as Error values: nothing throws one across a package
// boundary. What is thrown all the same (an allocation that fails, a
// library's exception, a panic entry of the logger) follows one rule:
//
//   - A PanicError ends the process, once it has unwound the thread that
//     raised it. No code turns it into an Error or logs it away: a
//     boundary lets it through, so that every step pending on the way out
//     (a scope guard, a camera's last steps) runs. At the thread's
//     outermost step (Outermost) it ends the process, with std::terminate,
//     which names it and its message on standard error.
//   - Anything else thrown inside a boundary ends the step the boundary
//     encloses, with the error "exception <type>: <what>", or
//     "exception <type>" when it is not a std::exception; the caller logs
//     that error in the step's own line, as it logs the step's other
//     failures.
//
// A boundary is a call of Contained. The import has one around each
// camera's import, each of the camera's last steps (its creation on the
// pelorn server, its move in Telvora) and each camera an import thread
// takes on, so that one camera's fault stays its own; each import thread
// runs as an Outermost step.

// The failure a panic-level log entry raises; what() is the message,
// prefixes included.
class PanicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Inside a catch handler: the error for the exception being handled, by the
// rule above. Contained lets a PanicError through before it comes here;
// should one come all the same, the process ends here.
Error CaughtError() noexcept;

// Runs step, a callable that gives an Error, as a boundary: its own error,
// or the error for what it threw. A PanicError goes on unwinding.
template <class F>
Error Contained(F&& step) {
  try {
    return std::forward<F>(step)();
  } catch (const PanicError&) {
    throw;
  } catch (...) {
    return CaughtError();
  }
}

// Runs work, a callable, as the outermost step of its thread (a thread's
// body, or what a caller's thread runs in its place): a PanicError that
// comes out of it, the thread unwound, ends the process here.
template <class F>
void Outermost(F&& work) noexcept {
  try {
    std::forward<F>(work)();
  } catch (const PanicError&) {
    std::terminate();
  }
}

}  // namespace platform
