// Internals of bininfo, shown to its tests.
#pragma once

#include <string>

namespace bininfo {

// The one-line form of a short status: "cleanly" when empty, else every
// "\r\n" and then every remaining "\n" replaced by " |".
std::string beauty(std::string status);

}  // namespace bininfo
