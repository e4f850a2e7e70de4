/*
 * Path texts are handled by text alone, and every function here returns or compares the output of
 * CleanPath: JoinPath and DirPath build a text and clean it, and IsBelow cleans both sides before
 * comparing prefixes.
 */
#include "platform/path.h"

#include <vector>

namespace platform::path {

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels only a real element; unrooted "../.." keeps both, while rooted "/.." drops
      // it, giving "/".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty()) return rooted ? "/" : ".";
  std::string out;
  for (std::string_view part : parts) {
    if (rooted || !out.empty()) out += '/';
    out += part;
  }
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

std::string DirPath(std::string_view p) {
  std::size_t slash = p.rfind('/');
  // Keeping the trailing slash makes "/a" give "/" rather than "." after cleaning.
  return CleanPath(slash == std::string_view::npos ? std::string_view() : p.substr(0, slash + 1));
}

bool IsBelow(const std::string& base, const std::string& path) {
  const std::string b = CleanPath(base);
  const std::string q = CleanPath(path);
  if (b == q) return false;
  std::string_view rest = q;
  if (b == ".") {
    // A cleaned path is never empty, so front() is safe here.
    if (q.front() == '/') return false;
  } else {
    // The added slash keeps "a/bc" from counting as below "a/b", and the root needs no second
    // slash.
    const std::string prefix = b == "/" ? "/" : b + "/";
    if (!rest.starts_with(prefix)) return false;
    rest.remove_prefix(prefix.size());
  }
  // Only a base of ".." elements can be followed by one more.
  return !(rest == ".." || rest.starts_with("../"));
}

}  // namespace platform::path
