// File helpers shared by the streaming packages. Here only its logger
// (the global logger) and its error value: `ErrNotDir()`, "requested path is not a dir", a value of this
// package's own, compared by identity.
//
// Thread contract: the value is made on first use, safely from any thread,
// and never changes.
#pragma once

#include "pkg/utils/mivolog/mivolog.h"
#include "platform/errors.h"

namespace basicfs {

// A path that was asked for as a directory is something else.
const platform::Error& ErrNotDir();

mivolog::LoggerPtr Log();

}  // namespace basicfs
