/*
 * Checks that ErrFakeWriter keeps its text and its identity across calls.
 */
#include "pkg/utils/fake/fake.h"

#include <gtest/gtest.h>

#include "platform/testing/errorvalues.h"

namespace fake {
namespace {

TEST(FakeValuesTest, ErrorValuesHaveTheirTextsAndIdentities) {
  platform::testing::ExpectErrorValues({
      {ErrFakeWriter, "mivo.fake: a fake writer error"},
  });
}

}  // namespace
}  // namespace fake
