/*
 * Hands the error accessor, with its expected text, to the platform's shared check for error
 * values.
 */
#include "pkg/utils/mivobits/mivobits.h"

#include <gtest/gtest.h>

#include "platform/testing/errorvalues.h"

namespace mivobits {
namespace {

TEST(MivobitsValuesTest, ErrorValuesHaveTheirTextsAndIdentities) {
  platform::testing::ExpectErrorValues({
      {ErrMivobits, "mivobits: fxxk"},
  });
}

}  // namespace
}  // namespace mivobits
