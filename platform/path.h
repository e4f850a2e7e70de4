// Slash-separated path texts, processed lexically: no file system is asked,
// and symbolic links are not followed.
//
// Thread contract: plain functions of their arguments.
#pragma once

#include <string>
#include <string_view>

namespace platform::path {

// The shortest path text naming the same file as p by lexical processing
// alone: repeated separators become one, "." elements go, a ".." element
// takes away the non-".." element before it (and goes at the root), and no
// separator is left at the end. An empty text gives ".".
std::string CleanPath(std::string_view p);
// a and b with one separator between them, cleaned; an empty part is
// skipped, and both empty give "".
std::string JoinPath(std::string_view a, std::string_view b);
// p without its last element, cleaned ("." when nothing is left).
std::string DirPath(std::string_view p);
// True when the cleaned path lies strictly below the cleaned base.
bool IsBelow(const std::string& base, const std::string& path);

}  // namespace platform::path
