// Process-level helpers of the base package.
//
// OsExitAndWaitPressIfWindows ends the process at once with a status; on
// Linux it does nothing else (no clean-up handlers, no buffers flushed), so
// callers write what must be seen to an unbuffered descriptor first. Safe
// from any thread.
#pragma once

namespace base {

[[noreturn]] void OsExitAndWaitPressIfWindows(int code);

}  // namespace base
