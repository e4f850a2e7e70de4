// Error values with identity.
//
// An Error is either nil (no error) or a shared, immutable value with a text
// and an optional cause. Package error values are made once and compared by
// identity: two errors are equal only when they are the same value. `Is`
// walks the cause chain. Errors are cheap to copy and safe to share between
// threads.
#pragma once

#include <memory>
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

}  // namespace platform
