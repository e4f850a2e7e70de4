#include "pkg/router/router.h"

namespace router {

namespace {

struct Values {
  platform::Error patternExists = platform::Error::New("the pattern has already been created");
  platform::Error patternsDiffer = platform::Error::New("patterns are different");
};

const Values& values() {
  // Never destroyed: threads may still use them while the process exits.
  static const auto* v = new Values();
  return *v;
}

}  // namespace

const platform::Error& ErrPatternExists() { return values().patternExists; }
const platform::Error& ErrPatternsDiffer() { return values().patternsDiffer; }

namespace {

// Makes the package's values while the process starts, before the entry
// point runs.
[[maybe_unused]] const bool setUpAtStart = (values(), true);

}  // namespace

}  // namespace router
