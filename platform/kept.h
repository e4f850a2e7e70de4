// The values kept as secret, and the search for them in a text: the part
// of masking that depends on what the run has learned. The masking rules
// (redact.cpp) say which patterns a secret gives and what a found span
// means; here they are only texts to look for.
//
// Thread contract: `Keep` and `FindKept` may be called from any thread at
// once. Patterns are kept for the life of the process. `Keep` builds
// outside the lock that `FindKept` takes and then swaps the new matchers
// in, so no search waits for a build, and a pattern kept is found by every
// `FindKept` that starts after `Keep` returns.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::redact {

// A text to look for. Where it is found, its bytes [lead, size - trail) are
// masked. A value (`whole`) counts only where it stands whole; a value in
// its shape (":password@", "token=value") counts wherever it stands.
struct Pattern {
  std::string text;
  std::uint32_t lead = 0;
  std::uint32_t trail = 0;  // 0 or 1
  bool whole = false;
  auto operator<=>(const Pattern&) const = default;
};

// A part of a text that kept patterns mask: [begin, end). value_end: where
// the value of a parameter in its shape ("token=value") that the part
// holds ends (the last such, if several); the mask runs on from there to
// where the value ends. 0 when the part holds none.
struct KeptSpan {
  std::size_t begin;
  std::size_t end;
  std::size_t value_end = 0;
};

// From now on `FindKept` looks for the patterns of batch too: the forms of
// one secret, which searches meet all at once. A pattern kept already is
// not kept again.
void Keep(std::vector<Pattern> batch);

// The parts of text that kept patterns mask, in order of their beginnings;
// they may overlap. Takes time linear in the text's length, times the
// number of matchers: at most log2 of the number of patterns kept.
std::vector<KeptSpan> FindKept(std::string_view text);

}  // namespace platform::redact
