#include "pkg/httpflv/httpflv.h"

#include <string>

#include "pkg/base/base.h"

namespace httpflv {

const std::vector<std::uint8_t>& ResponseHeader() {
  // Never destroyed: threads may still read it while the process exits.
  static const auto* header = [] {
    const std::string text = std::string("HTTP/1.1 200 OK\r\nServer: ") + base::HttpflvServerText() + "\r\n" +
                             "Cache-Control: no-cache\r\n" +
                             "Content-Type: video/x-flv\r\n" +
                             "Connection: close\r\n" +
                             "Expires: -1\r\n" +
                             "Pragma: no-cache\r\n" +
                             "Access-Control-Allow-Credentials: true\r\n" +
                             "Access-Control-Allow-Origin: *\r\n" +
                             "\r\n";
    return new std::vector<std::uint8_t>(text.begin(), text.end());
  }();
  return *header;
}

std::shared_ptr<mock::Clock> Clock() { return mock::StdClock(); }

mivolog::LoggerPtr Log() { return mivolog::GlobalLogger(); }

}  // namespace httpflv
