// The RTP/RTCP package. Here only its start-up step and its logger: a program
// that links the package seeds the process-wide pseudo-random generator
// (std::srand) while it starts, with the current time in nanoseconds since
// the Unix epoch, and `Log()` is the package's copy of the global logger,
// the very same object as mivolog::GlobalLogger().
//
// Thread contract: the seeding runs once, before main; Log() is safe from
// any thread (see mivolog.h for the logger's own contract).
#pragma once

#include "pkg/utils/mivolog/mivolog.h"

namespace rtprtcp {

mivolog::LoggerPtr Log();

}  // namespace rtprtcp
