/*
 * Checks the package's values: one shared UDP pool, not the RTSP package's, over its configured
 * port range, and its error value.
 */
#include "pkg/gb28181/gb28181.h"

#include <gtest/gtest.h>

#include "pkg/rtsp/rtsp.h"

namespace gb28181 {
namespace {

TEST(Gb28181ValuesTest, OwnPoolOverTheWholeRangeAndErrorValue) {
  auto pool = UdpConnPool();
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool, UdpConnPool());
  // Each package keeps its own pool, so the two pointers differ.
  EXPECT_NE(pool, rtsp::UdpConnPool());
  EXPECT_EQ(pool->MinPort(), 30000);
  EXPECT_EQ(pool->MaxPort(), 60000);
  EXPECT_EQ(pool->LastPort(), 30000);

  EXPECT_EQ(ErrGb28181().Text(), "tarv.gb28181: fxxk");
  EXPECT_EQ(ErrGb28181(), ErrGb28181());
}

}  // namespace
}  // namespace gb28181
