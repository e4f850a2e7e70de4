#include "pkg/rtprtcp/rtprtcp.h"

#include "pkg/base/base.h"

namespace rtprtcp {

namespace {

// The process-wide generator is seeded while the program starts.
[[maybe_unused]] const bool seeded = base::SeedRandomFromClock();

}  // namespace

mivolog::LoggerPtr Log() { return mivolog::GlobalLogger(); }

}  // namespace rtprtcp
