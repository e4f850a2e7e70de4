// A step that runs when a scope is left, on every way out (a return, an
// exception), unless it was dismissed first.
//
//   platform::ScopeExit stop([&] { store->Stop(); });
//   ...
//   stop.Dismiss();  // the step has run already, or must not
//
// Thread contract: an object of one scope, used by the thread that made it.
#pragma once

#include <utility>

namespace platform {

template <class F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F fn) : fn_(std::move(fn)) {}
  ~ScopeExit() {
    if (armed_) fn_();
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

  // From now on the step does not run.
  void Dismiss() { armed_ = false; }

 private:
  F fn_;
  bool armed_ = true;
};

}  // namespace platform
