#include "pkg/utils/bininfo/bininfo.h"

#include <cctype>
#include <string>

#include <gtest/gtest.h>

#include "pkg/utils/bininfo/bininfo_internal.h"

namespace bininfo {
namespace {

// True when s has the form of pattern, in which 'd' stands for a digit.
bool hasForm(const std::string& s, const std::string& pattern) {
  if (s.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool ok = pattern[i] == 'd' ? std::isdigit(static_cast<unsigned char>(s[i])) != 0 : s[i] == pattern[i];
    if (!ok) return false;
  }
  return true;
}

TEST(BeautyTest, JoinsStatusLines) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", "cleanly"},
      {"one line", " M pkg/base/base.cpp", " M pkg/base/base.cpp"},
      {"two lines", " M build/debian/changelog\n M build/debian/control",
       " M build/debian/changelog | M build/debian/control"},
      {"crlf is one break", "A a\r\nB b", "A a |B b"},
      {"lone cr stays", "A a\rB b\nC c", "A a\rB b |C c"},
      {"trailing break", "?? x\n", "?? x |"},
      {"cr before crlf", "a\r\r\nb", "a\r |b"},
  };
  for (const auto& c : cases) EXPECT_EQ(beauty(c.in), c.want) << c.name;
}

TEST(BuildInfoTest, RecordedTextsHaveTheirForms) {
  EXPECT_TRUE(hasForm(BuildTime(), "dddd.dd.dd.dddddd")) << BuildTime();
  // Whatever the tree looked like, the status is one line and never empty.
  EXPECT_FALSE(GitStatus().empty());
  EXPECT_EQ(GitStatus().find('\n'), std::string::npos) << GitStatus();
  EXPECT_FALSE(GitTag().empty());
  EXPECT_FALSE(ToolchainVersion().empty());
  EXPECT_EQ(ToolchainVersion().find('\n'), std::string::npos);
}

}  // namespace
}  // namespace bininfo
