// Replaceable process-level functions, so that code which ends the process
// can be observed. `exitFunction` ends the process at once with the given
// status (no clean-up handlers run); nothing in the program replaces it.
#pragma once

#include <functional>

namespace fake {

// The process exit used by Os_Exit.
std::function<void(int)>& exitFunction();

// Calls exitFunction() with code.
void Os_Exit(int code);

}  // namespace fake
