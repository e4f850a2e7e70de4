// Small text helpers shared by the platform layers. Pure functions.
#pragma once

#include <string_view>

namespace platform {

// True when a and b are equal ignoring the case of ASCII letters.
bool EqualFold(std::string_view a, std::string_view b);

// True for the ASCII white-space characters: blank, tab, line feed,
// vertical tab, form feed and carriage return.
inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// True for the ASCII letters and digits.
inline bool IsAlnumAscii(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The value of an ASCII hex digit ("0"-"9", "a"-"f", "A"-"F"); -1 for any
// other byte.
inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// c with an ASCII capital made small; every other byte as it is.
inline char ToLowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace platform
