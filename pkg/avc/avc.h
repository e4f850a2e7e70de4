// H.264 values: the short names of the NAL unit types and of the slice
// types, keyed by the standard's numbers (a type that is not listed has no
// entry), and the package's logger, the very same object as
// mivolog::GlobalLogger().
//
// Thread contract: the tables are made on first use, safely from any
// thread, and never change.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "pkg/utils/mivolog/mivolog.h"

namespace avc {

// nal_unit_type: 1 "SLICE", 5 "IDR", 6 "SEI", 7 "SPS", 8 "PPS", 9 "AUD",
// 12 "FD".
const std::map<std::uint8_t, std::string>& NaluTypeNames();
// slice_type 0 to 9: "P", "B", "I", "SP", "SI", then the same again.
const std::map<std::uint8_t, std::string>& SliceTypeNames();

mivolog::LoggerPtr Log();

}  // namespace avc
