/*
 * Checks the auth package's fixed values: the three action names by number, and the error values'
 * texts and identities.
 */
#include "pkg/auth/auth.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "platform/testing/errorvalues.h"

namespace auth {
namespace {

TEST(AuthValuesTest, ActionNames) {
  const std::map<Action, std::string> want = {{0, "live"}, {1, "archive"}, {2, "api"}};
  EXPECT_EQ(ActionNames(), want);
  // Action is a signed byte, so -1 is a key that could exist, yet neither it nor 3 may have a
  // name.
  EXPECT_EQ(ActionNames().count(3), 0u);
  EXPECT_EQ(ActionNames().count(-1), 0u);
}

TEST(AuthValuesTest, ErrorValuesHaveTheirTextsAndIdentities) {
  platform::testing::ExpectErrorValues({
      {ErrForbidden, "forbidden access"},
      {ErrBackendNotFound, "specified backend not found"},
      {ErrInvalidQueryString, "url auth backend: invalid query string"},
  });
}

}  // namespace
}  // namespace auth
