#include "platform/kept.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace platform::redact {
namespace {

// The kept patterns are the process's, shared with the other tests. Each
// pattern here holds a byte that no UTF-8 text has (0xf5 to 0xff), one of
// its own group's, so that no other test's text holds it, and a group's
// texts hold none of the other groups' patterns.

using Spans = std::vector<std::tuple<std::size_t, std::size_t, std::size_t>>;

Spans Found(std::string_view text) {
  Spans out;
  for (const KeptSpan& s : FindKept(text)) out.emplace_back(s.begin, s.end, s.value_end);
  return out;
}

bool Alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// What patterns kept in one batch mask in text, found the slow way: at each
// end, every pattern is tried; the widest shape of each trail and the
// longest value that stands whole there count, and a span that reaches an
// earlier one takes it in.
Spans Plain(const std::vector<Pattern>& patterns, std::string_view text) {
  Spans spans;
  auto add = [&](std::size_t begin, std::size_t end, std::size_t value_end) {
    while (!spans.empty() && begin <= std::get<1>(spans.back())) {
      begin = std::min(begin, std::get<0>(spans.back()));
      end = std::max(end, std::get<1>(spans.back()));
      value_end = std::max(value_end, std::get<2>(spans.back()));
      spans.pop_back();
    }
    spans.emplace_back(begin, end, value_end);
  };
  const std::size_t n = text.size();
  for (std::size_t end = 1; end <= n; ++end) {
    std::size_t back[2] = {0, 0}, whole = 0;
    for (const Pattern& p : patterns) {
      const std::size_t size = p.text.size();
      if (size == 0 || size > end || text.substr(end - size, size) != p.text) continue;
      const std::size_t begin = end - size;
      if (p.whole) {
        const bool left = begin == 0 || !Alnum(text[begin - 1]) || !Alnum(text[begin]);
        const bool right = end == n || !Alnum(text[end]) || !Alnum(text[end - 1]);
        if (left && right) whole = std::max(whole, size);
      } else if (size > p.lead + p.trail) {
        back[p.trail] = std::max(back[p.trail], size - p.lead);
      }
    }
    if (back[1] > 0) add(end - back[1], end - 1, 0);
    if (back[0] > 0) add(end - back[0], end, end);
    if (whole > 0) add(end - whole, end, 0);
  }
  return spans;
}

// A group of patterns kept in one batch, and texts made of them.
struct Group {
  const char* name;
  std::string letters;  // letters and digits, and bytes that are none
  std::string own;      // its bytes from 0xf5 up: one in each pattern
  std::size_t patterns;
  std::size_t longest;
};

// Patterns of the group's bytes, many sharing their starts and ends, some
// sharing a text with another of another kind.
std::vector<Pattern> PatternsOf(const Group& g, std::mt19937& random) {
  const std::string bytes = g.letters + g.own;
  std::vector<Pattern> out;
  while (out.size() < g.patterns) {
    std::string text(1 + random() % g.longest, ' ');
    for (char& c : text) c = bytes[random() % bytes.size()];
    if (text.find_first_of(g.own) == std::string::npos) text[random() % text.size()] = g.own[random() % g.own.size()];
    const auto size = static_cast<std::uint32_t>(text.size());
    out.push_back({text, random() % 3 == 0 ? static_cast<std::uint32_t>(random() % (size + 2)) : 0,
                   static_cast<std::uint32_t>(random() % 2), random() % 2 == 0});
    if (random() % 4 == 0) {  // the same text, of the other kind
      Pattern other = out.back();
      other.whole = !other.whole;
      out.push_back(other);
    }
    if (random() % 3 == 0) {  // a longer one with the same start
      Pattern longer = out.back();
      longer.text += bytes[random() % bytes.size()];
      out.push_back(longer);
    }
  }
  return out;
}

std::string TextOf(const Group& g, const std::vector<Pattern>& patterns, std::mt19937& random) {
  const std::string bytes = g.letters + g.own;
  std::string text;
  for (std::size_t k = 1 + random() % 30; k > 0; --k) {
    const std::string& p = patterns[random() % patterns.size()].text;
    switch (random() % 3) {
      case 0: text += p; break;
      case 1: {
        const std::size_t from = random() % p.size();
        text += p.substr(from, 1 + random() % (p.size() - from));
        break;
      }
      default: text += bytes[random() % bytes.size()];
    }
  }
  return text;
}

// Over groups of patterns that share starts and ends, sit inside each other,
// share a text as a whole value and as a shape, or give a node many
// children: each is found as the slow search finds it, when it is kept, and
// again after later batches have merged it into larger matchers.
TEST(KeptTest, FoundAsAPlainSearchFindsThem) {
  const Group groups[] = {
      {"two letters and a blank", "ab ", "\xf5", 60, 10},
      {"runs much alike", "a", "\xf6", 40, 40},
      {"many children", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-", "\xf7\xf8", 300, 6},
      {"all bytes for a word", "c1-", "\xf9\xfa\xfb", 120, 8},
      {"few and long", "abc.", "\xfc", 8, 300},
  };
  std::mt19937 random(41);
  std::vector<std::vector<Pattern>> kept;
  auto check = [&](std::size_t g) {
    SCOPED_TRACE(groups[g].name);
    for (int round = 0; round < 300 && !HasFailure(); ++round) {
      const std::string text = TextOf(groups[g], kept[g], random);
      EXPECT_EQ(Found(text), Plain(kept[g], text)) << testing::PrintToString(text);
    }
  };
  for (std::size_t g = 0; g < std::size(groups); ++g) {
    kept.push_back(PatternsOf(groups[g], random));
    Keep(kept.back());
    check(g);
  }
  for (std::size_t g = 0; g < std::size(groups); ++g) check(g);
}

// A pattern kept already is not kept again, whatever batch brings it
// (kept twice, in two matchers, it would be found twice: so it would be
// after one of two keepings in a row, wherever the levels stand), and one
// that differs from a kept one only in its kind or its lead is new.
TEST(KeptTest, KeptOnce) {
  const Pattern value{"\xfd-kept-once", 0, 0, true};
  const std::string text = "x \xfd-kept-once y";
  for (const std::vector<Pattern>& batch : {std::vector<Pattern>{value}, {value, value}, {value}}) {
    Keep(batch);
    EXPECT_EQ(Found(text), (Spans{{2, 13, 0}}));
  }
  Keep({value, {value.text, 0, 0, false}});
  const Spans found = Found(text);
  EXPECT_TRUE(std::any_of(found.begin(), found.end(), [](const auto& s) { return std::get<2>(s) == 13; }));

  const std::string led = "x \xfe-lead-kept y";
  Keep({{"\xfe-lead-kept", 4, 0, false}});
  ASSERT_FALSE(Found(led).empty());
  EXPECT_EQ(std::get<0>(Found(led).front()), 6u);
  Keep({{"\xfe-lead-kept", 1, 0, false}});
  EXPECT_EQ(std::get<0>(Found(led).front()), 3u);
}

}  // namespace
}  // namespace platform::redact
