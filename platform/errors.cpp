/*
 * Builds Error values as shared, immutable records of a text, an optional cause and an errno, and
 * turns a caught exception into an Error. New, Wrap and Sys each allocate a fresh record, so every
 * call gives a new identity even for equal texts. Unwrap and Is then walk the chain of cause
 * pointers. CaughtError must run inside a catch handler, because it rethrows the exception being
 * handled to learn its type.
 */
#include "platform/errors.h"

#include <cxxabi.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <typeinfo>

namespace platform {

Error Error::New(std::string text) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  return Error(std::move(impl));
}

Error Error::Wrap(std::string text, Error cause) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  // Only the cause's record is kept, not a copy. A nil cause leaves the pointer null, so Unwrap of
  // the result gives nil.
  impl->cause = std::move(cause.impl_);
  return Error(std::move(impl));
}

Error Error::Sys(const std::string& op, const std::string& path, int errnum) {
  auto impl = std::make_shared<Impl>();
  impl->text = path.empty() ? op + ": " + ErrnoText(errnum) : op + " " + path + ": " + ErrnoText(errnum);
  impl->errnum = errnum;
  return Error(std::move(impl));
}

std::string Error::Text() const { return impl_ ? impl_->text : std::string("<nil>"); }

Error Error::Unwrap() const { return impl_ ? Error(impl_->cause) : Error(); }

int Error::Errno() const { return impl_ ? impl_->errnum : 0; }

bool Is(const Error& err, const Error& target) {
  for (Error e = err; e; e = e.Unwrap()) {
    if (e == target) return true;
  }
  // Reached only when the chain has no match. The loop never compares against nil, so a nil target
  // matches only a nil err.
  return !err && !target;
}

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* s = strerror_r(errnum, buf, sizeof buf);
  std::string text(s);
  // Only the first byte is lowered, so "No such file or directory" becomes "no such file or
  // directory".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

namespace {

// The name of the type of the exception being handled.
std::string caughtType() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "unknown";
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                              std::free);
  // Falls back to the mangled name when demangling fails.
  return status == 0 && name ? std::string(name.get()) : std::string(type->name());
}

}  // namespace

Error CaughtError() noexcept {
  try {
    // Rethrows the exception now being handled. Outside a handler this calls std::terminate.
    throw;
  } catch (const PanicError&) {
    std::terminate();
  } catch (const std::exception& e) {
    return Error::New("exception " + caughtType() + ": " + e.what());
  } catch (...) {
    return Error::New("exception " + caughtType());
  }
}

}  // namespace platform
