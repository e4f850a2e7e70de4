#include "pkg/utils/mivobits/mivobits.h"

namespace mivobits {

const platform::Error& ErrMivobits() {
  // Never destroyed: threads may still use it while the process exits.
  static const auto* err = new platform::Error(platform::Error::New("mivobits: fxxk"));
  return *err;
}

namespace {

// Makes the package's values while the process starts, before the entry
// point runs.
[[maybe_unused]] const bool setUpAtStart = (ErrMivobits(), true);

}  // namespace

}  // namespace mivobits

namespace mivobits {
namespace {

constexpr bool masksHoldLowBits() {
  for (std::size_t n = 0; n < LowBitMasks.size(); ++n) {
    if (LowBitMasks[n] != static_cast<std::uint8_t>((1u << n) - 1)) return false;
  }
  return true;
}
static_assert(masksHoldLowBits(), "entry n must have exactly the n lowest bits set");

}  // namespace
}  // namespace mivobits
