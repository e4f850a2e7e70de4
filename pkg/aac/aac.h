// The AAC package's logger: `Log()` is the package's copy of the global
// logger, the very same object as mivolog::GlobalLogger(), so an Init of the
// global logger reconfigures it as well. The encoder itself is the C module
// in aac_encoder.h.
//
// Thread contract: safe from any thread (see mivolog.h for the logger's own
// contract).
#pragma once

#include "pkg/utils/mivolog/mivolog.h"

namespace aac {

mivolog::LoggerPtr Log();

}  // namespace aac
