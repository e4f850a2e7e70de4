// Replaceable process-level functions, so that code which ends the process
// can be observed, and the package's other values. `exitFunction` ends the
// process at once with the given status (no clean-up handlers run); nothing
// in the program replaces it. `ErrFakeWriter()` is this package's error
// value, compared by identity; `StdLogger()` is the platform's default log
// stream on standard error (std::clog), which nothing here writes to.
//
// Thread contract: the values are made on first use, safely from any
// thread, and never change; replacing `exitFunction` is for a test's main
// thread before other threads run.
#pragma once

#include <functional>
#include <ostream>

#include "platform/errors.h"

namespace fake {

// The process exit used by Os_Exit.
std::function<void(int)>& exitFunction();

// Calls exitFunction() with code.
void Os_Exit(int code);

// "mivo.fake: a fake writer error".
const platform::Error& ErrFakeWriter();

// The default log stream on standard error.
std::ostream& StdLogger();

}  // namespace fake
