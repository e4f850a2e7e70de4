/*
 * Hands each of the three HTTP error accessors, paired with its expected text, to the platform's
 * shared check for error values.
 */
#include "pkg/utils/mivohttp/mivohttp.h"

#include <gtest/gtest.h>

#include "platform/testing/errorvalues.h"

namespace mivohttp {
namespace {

TEST(MivohttpValuesTest, ErrorValuesHaveTheirTextsAndIdentities) {
  platform::testing::ExpectErrorValues({
      {ErrReadHeaderFailed, "mivohttp: read http header failed"},
      {ErrParseFirstLineFailed, "mivohttp: parse first line failed"},
      {ErrParamMissing, "mivohttp: param missing"},
  });
}

}  // namespace
}  // namespace mivohttp
