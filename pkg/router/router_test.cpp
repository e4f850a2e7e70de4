#include "pkg/router/router.h"

#include <gtest/gtest.h>

#include "platform/testing/errorvalues.h"

namespace router {
namespace {

TEST(RouterValuesTest, ErrorValuesHaveTheirTextsAndIdentities) {
  platform::testing::ExpectErrorValues({
      {ErrPatternExists, "the pattern has already been created"},
      {ErrPatternsDiffer, "patterns are different"},
  });
}

}  // namespace
}  // namespace router
