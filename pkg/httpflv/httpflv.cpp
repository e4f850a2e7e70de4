#include "pkg/httpflv/httpflv.h"

#include <string>

#include "pkg/base/base.h"

namespace httpflv {

const std::vector<std::uint8_t>& ResponseHeader() {
  // Never destroyed: threads may still read it while the process exits.
  static const auto* header = [] {
    const std::string text = base::StreamResponseHeader(base::HttpflvServerText(), "video/x-flv");
    return new std::vector<std::uint8_t>(text.begin(), text.end());
  }();
  return *header;
}

std::shared_ptr<mock::Clock> Clock() { return mock::StdClock(); }

mivolog::LoggerPtr Log() { return mivolog::GlobalLogger(); }

namespace {

// Makes the package's values while the process starts, before the entry
// point runs.
[[maybe_unused]] const bool setUpAtStart = (ResponseHeader(), Clock(), Log(), true);

}  // namespace

}  // namespace httpflv
