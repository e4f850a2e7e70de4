#include "pkg/utils/mivohttp/mivohttp.h"

namespace mivohttp {

namespace {

struct Values {
  platform::Error readHeaderFailed = platform::Error::New("mivohttp: read http header failed");
  platform::Error parseFirstLineFailed = platform::Error::New("mivohttp: parse first line failed");
  platform::Error paramMissing = platform::Error::New("mivohttp: param missing");
};

const Values& values() {
  // Never destroyed: threads may still use them while the process exits.
  static const auto* v = new Values();
  return *v;
}

}  // namespace

const platform::Error& ErrReadHeaderFailed() { return values().readHeaderFailed; }
const platform::Error& ErrParseFirstLineFailed() { return values().parseFirstLineFailed; }
const platform::Error& ErrParamMissing() { return values().paramMissing; }

namespace {

// Makes the package's values while the process starts, before the entry
// point runs.
[[maybe_unused]] const bool setUpAtStart = (values(), true);

}  // namespace

}  // namespace mivohttp
