#include "pkg/rtmp/rtmp.h"

#include <algorithm>
#include <string>

#include "pkg/base/base.h"
#include "platform/fmt.h"

namespace rtmp {

namespace {

std::vector<std::uint8_t> makeFiller() {
  std::vector<std::uint8_t> buf(HandshakeFillerSize);
  const std::string text = platform::fmt::Sprintf("random buf of rtmp handshake gen by %s", base::RtmpHandshakeMark());
  for (std::size_t pos = 0; pos < buf.size(); pos += text.size()) {
    const std::size_t n = std::min(text.size(), buf.size() - pos);
    std::copy_n(text.begin(), n, buf.begin() + static_cast<std::ptrdiff_t>(pos));
  }
  return buf;
}

}  // namespace

const std::vector<std::uint8_t>& HandshakeFiller() {
  // Never destroyed: threads may still read it while the process exits.
  static const auto* buf = new std::vector<std::uint8_t>(makeFiller());
  return *buf;
}

mivolog::LoggerPtr Log() { return mivolog::GlobalLogger(); }

namespace {

// Makes the package's values while the process starts, before the entry
// point runs.
[[maybe_unused]] const bool setUpAtStart = (HandshakeFiller(), Log(), true);

}  // namespace

}  // namespace rtmp
