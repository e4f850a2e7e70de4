// A test seam of the HTTP client (platform/http.h): shorter time limits, so
// that tests of stalled and slow peers end in seconds.
//
// Thread contract: call it while no request is running.
#pragma once

#include <chrono>

namespace platform::http {

// Sets the time allowed to make a connection and the window over which a
// request must move at least 1 KiB per second on average (1 KiB times its
// seconds), in place of 30 s and 120 s, for the requests that start
// afterwards. The window is counted in whole seconds, at least 1.
void SetTimeLimitsForTest(std::chrono::milliseconds connect, std::chrono::seconds slow);

}  // namespace platform::http
