// The RTMP package's values: the filler of the handshake's random part and
// the package's logger, the very same object as mivolog::GlobalLogger().
//
// `HandshakeFiller()` is 1528 bytes of the text "random buf of rtmp
// handshake gen by " followed by base::RtmpHandshakeMark(), written again
// and again from the first byte on; the last copy is cut at the end.
//
// Thread contract: the filler is made on first use, safely from any
// thread, and never changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pkg/utils/mivolog/mivolog.h"

namespace rtmp {

inline constexpr std::size_t HandshakeFillerSize = 1528;

const std::vector<std::uint8_t>& HandshakeFiller();

mivolog::LoggerPtr Log();

}  // namespace rtmp
