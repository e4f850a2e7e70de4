// Small text helpers shared by the platform layers. Pure functions.
#pragma once

#include <string_view>

namespace platform {

// True when a and b are equal ignoring the case of ASCII letters.
bool EqualFold(std::string_view a, std::string_view b);

// True for the ASCII white-space characters: blank, tab, line feed,
// vertical tab, form feed and carriage return.
inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace platform
