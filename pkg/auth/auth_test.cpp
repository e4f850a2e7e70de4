#include "pkg/auth/auth.h"

#include <cstddef>
#include <iterator>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace auth {
namespace {

TEST(AuthValuesTest, ActionNames) {
  const std::map<Action, std::string> want = {{0, "live"}, {1, "archive"}, {2, "api"}};
  EXPECT_EQ(ActionNames(), want);
  EXPECT_EQ(ActionNames().count(3), 0u);
  EXPECT_EQ(ActionNames().count(-1), 0u);
}

TEST(AuthValuesTest, ErrorValuesHaveTheirTextsAndIdentities) {
  using Get = const platform::Error& (*)();
  const struct {
    Get get;
    const char* text;
  } all[] = {
      {ErrForbidden, "forbidden access"},
      {ErrBackendNotFound, "specified backend not found"},
      {ErrInvalidQueryString, "url auth backend: invalid query string"},
  };
  for (std::size_t i = 0; i < std::size(all); ++i) {
    EXPECT_EQ(all[i].get().Text(), all[i].text);
    EXPECT_EQ(all[i].get(), all[i].get()) << all[i].text;
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(all[i].get(), all[j].get()) << all[i].text;
  }
}

}  // namespace
}  // namespace auth
