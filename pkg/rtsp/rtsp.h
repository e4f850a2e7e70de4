// The RTSP package's values: its pool of UDP ports for RTP and RTCP, the
// text of the reply to OPTIONS, and its logger, the very same object as
// mivolog::GlobalLogger(). The client authentication settings are in
// server_auth_config.h.
//
// `OptionsResponseTemplate()` is a printf-style text with one %s, the place
// of the request's CSeq value:
//   platform::fmt::Sprintf(rtsp::OptionsResponseTemplate(), cseq)
//
// Thread contract: the values are made on first use, safely from any
// thread, and never change; the pool is safe to share (see mivonet.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/utils/mivolog/mivolog.h"
#include "pkg/utils/mivonet/mivonet.h"

namespace rtsp {

// The range of the package's UDP port pool.
inline constexpr std::uint16_t UdpPortMin = 30000;
inline constexpr std::uint16_t UdpPortMax = 60000;

// The pool over [UdpPortMin, UdpPortMax].
std::shared_ptr<mivonet::AvailUdpConnPool> UdpConnPool();

// "RTSP/1.0 200 OK\r\nServer: tarv0.34.1\r\nCSeq: %s\r\nPublic: ...\r\n\r\n".
const std::string& OptionsResponseTemplate();

mivolog::LoggerPtr Log();

}  // namespace rtsp
