#include "pkg/httpts/httpts.h"

#include <string>

#include "pkg/base/base.h"

namespace httpts {

const std::vector<std::uint8_t>& ResponseHeader() {
  // Never destroyed: threads may still read it while the process exits.
  static const auto* header = [] {
    const std::string text = std::string("HTTP/1.1 200 OK\r\nServer: ") + base::HttptsServerText() + "\r\n" +
                             "Cache-Control: no-cache\r\n" +
                             "Content-Type: video/mp2t\r\n" +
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

mivolog::LoggerPtr Log() { return mivolog::GlobalLogger(); }

}  // namespace httpts
