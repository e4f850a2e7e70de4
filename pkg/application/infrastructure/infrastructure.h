// The infrastructure package of the application: its package logger.
//
// Log() is the package's copy of the global logger, the very same object as
// mivolog::GlobalLogger(), so an Init on either reconfigures both. Safe from
// any thread (see mivolog.h for the logger's own contract).
#pragma once

#include "pkg/utils/mivolog/mivolog.h"

namespace infrastructure {

mivolog::LoggerPtr Log();

}  // namespace infrastructure
