#include "pkg/utils/fake/fake.h"

#include <cstdlib>
#include <iostream>

namespace fake {

std::function<void(int)>& exitFunction() {
  // Never destroyed: threads may still end the process during static
  // destruction.
  static auto* fn = new std::function<void(int)>([](int code) { std::_Exit(code); });
  return *fn;
}

void Os_Exit(int code) { exitFunction()(code); }

const platform::Error& ErrFakeWriter() {
  // Never destroyed: threads may still use it while the process exits.
  static const auto* err = new platform::Error(platform::Error::New("mivo.fake: a fake writer error"));
  return *err;
}

std::ostream& StdLogger() { return std::clog; }

namespace {

// Makes the package's values while the process starts, before the entry
// point runs.
[[maybe_unused]] const bool setUpAtStart = (exitFunction(), ErrFakeWriter(), StdLogger(), true);

}  // namespace

}  // namespace fake
