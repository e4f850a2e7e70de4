#include "pkg/httpts/httpts.h"

#include <string>

#include "pkg/base/base.h"

namespace httpts {

const std::vector<std::uint8_t>& ResponseHeader() {
  // Never destroyed: threads may still read it while the process exits.
  static const auto* header = [] {
    const std::string text = base::StreamResponseHeader(base::HttptsServerText(), "video/mp2t");
    return new std::vector<std::uint8_t>(text.begin(), text.end());
  }();
  return *header;
}

mivolog::LoggerPtr Log() { return mivolog::GlobalLogger(); }

namespace {

// Makes the package's values while the process starts, before the entry
// point runs.
[[maybe_unused]] const bool setUpAtStart = (ResponseHeader(), Log(), true);

}  // namespace

}  // namespace httpts
