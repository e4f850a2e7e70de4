#include "pkg/utils/circularqueue/circularqueue.h"

namespace circularqueue {

const platform::Error& ErrCircularQueue() {
  // Never destroyed: threads may still use it while the process exits.
  static const auto* err = new platform::Error(platform::Error::New("circular queue: fxxk"));
  return *err;
}

namespace {

// Makes the package's values while the process starts, before the entry
// point runs.
[[maybe_unused]] const bool setUpAtStart = (ErrCircularQueue(), true);

}  // namespace

}  // namespace circularqueue
