#include "pkg/rtsp/rtsp.h"

#include "pkg/base/base.h"

namespace rtsp {

namespace {

struct Values {
  std::shared_ptr<mivonet::AvailUdpConnPool> pool = mivonet::NewAvailUdpConnPool(UdpPortMin, UdpPortMax);
  std::string optionsResponse = std::string("RTSP/1.0 200 OK\r\nServer: ") + base::RtspServerText() + "\r\n" +
                                "CSeq: %s\r\n" +
                                "Public: DESCRIBE, ANNOUNCE, SETUP, PLAY, PAUSE, RECORD, TEARDOWN\r\n" + "\r\n";
};

const Values& values() {
  // Never destroyed: threads may still use them while the process exits.
  static const auto* v = new Values();
  return *v;
}

}  // namespace

std::shared_ptr<mivonet::AvailUdpConnPool> UdpConnPool() { return values().pool; }

const std::string& OptionsResponseTemplate() { return values().optionsResponse; }

mivolog::LoggerPtr Log() { return mivolog::GlobalLogger(); }

namespace {

// Makes the package's values while the process starts, before the entry
// point runs.
[[maybe_unused]] const bool setUpAtStart = (values(), Log(), true);

}  // namespace

}  // namespace rtsp
