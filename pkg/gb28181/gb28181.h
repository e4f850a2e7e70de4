// The GB28181 package's values: its pool of UDP ports for media streams,
// its error value (compared by identity) and its logger, the very same
// object as mivolog::GlobalLogger().
//
// Thread contract: the values are made on first use, safely from any
// thread, and never change; the pool is safe to share (see mivonet.h).
#pragma once

#include <cstdint>
#include <memory>

#include "pkg/utils/mivolog/mivolog.h"
#include "pkg/utils/mivonet/mivonet.h"
#include "platform/errors.h"

namespace gb28181 {

// The range of the package's UDP port pool.
inline constexpr std::uint16_t UdpPortMin = 30000;
inline constexpr std::uint16_t UdpPortMax = 60000;

// The pool over [UdpPortMin, UdpPortMax]; not the RTSP package's pool.
std::shared_ptr<mivonet::AvailUdpConnPool> UdpConnPool();

// "tarv.gb28181: fxxk"
const platform::Error& ErrGb28181();

mivolog::LoggerPtr Log();

}  // namespace gb28181
