// Bit helpers' values: `LowBitMasks[n]` has the n lowest bits set (n from 0
// to 8), and `ErrMivobits()` is the package's error value, compared by
// identity.
//
// Thread contract: the masks are constants; the error is made on first use,
// safely from any thread, and never changes.
#pragma once

#include <array>
#include <cstdint>

#include "platform/errors.h"

namespace mivobits {

inline constexpr std::array<std::uint8_t, 9> LowBitMasks = {0x00, 0x01, 0x03, 0x07, 0x0f, 0x1f, 0x3f, 0x7f, 0xff};

// "mivobits: fxxk"
const platform::Error& ErrMivobits();

}  // namespace mivobits
