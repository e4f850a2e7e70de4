// The HTTP-TS package's values: the header of its HTTP responses to
// subscribers, and the package's logger, the very same object as
// mivolog::GlobalLogger().
//
// `ResponseHeader()` holds the bytes of the status line and header lines of
// a "200 OK" reply with "Server: tarv0.34.1" and "Content-Type: video/mp2t",
// up to and including the empty line that ends the header.
//
// Thread contract: the values are made on first use, safely from any
// thread, and never change.
#pragma once

#include <cstdint>
#include <vector>

#include "pkg/utils/mivolog/mivolog.h"

namespace httpts {

const std::vector<std::uint8_t>& ResponseHeader();

mivolog::LoggerPtr Log();

}  // namespace httpts
