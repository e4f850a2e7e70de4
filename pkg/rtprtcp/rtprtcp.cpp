#include "pkg/rtprtcp/rtprtcp.h"

#include <chrono>
#include <cstdlib>

namespace rtprtcp {

namespace {

bool seedRandom() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::srand(static_cast<unsigned>(ns));
  return true;
}

[[maybe_unused]] const bool seeded = seedRandom();

}  // namespace

mivolog::LoggerPtr Log() { return mivolog::GlobalLogger(); }

}  // namespace rtprtcp
