// H.265 values: the names of the NAL unit types, keyed by the standard's
// nal_unit_type (24 entries; 10 to 15, 24 to 31, 36 to 38 and 41 and above
// have none), and the package's logger, the very same object as
// mivolog::GlobalLogger().
//
// Thread contract: the table is made on first use, safely from any thread,
// and never changes.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "pkg/utils/mivolog/mivolog.h"

namespace hevc {

const std::map<std::uint8_t, std::string>& NaluTypeNames();

mivolog::LoggerPtr Log();

}  // namespace hevc
