#include "pkg/rtsp/rtsp.h"

#include <gtest/gtest.h>

#include "platform/fmt.h"

namespace rtsp {
namespace {

TEST(OptionsResponseTest, TemplateFilledWithCSeq) {
  EXPECT_EQ(platform::fmt::Sprintf(OptionsResponseTemplate(), "3"),
            "RTSP/1.0 200 OK\r\n"
            "Server: tarv0.34.1\r\n"
            "CSeq: 3\r\n"
            "Public: DESCRIBE, ANNOUNCE, SETUP, PLAY, PAUSE, RECORD, TEARDOWN\r\n"
            "\r\n");
}

TEST(UdpConnPoolTest, OnePoolOverTheWholeRange) {
  auto pool = UdpConnPool();
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool, UdpConnPool());
  EXPECT_EQ(pool->MinPort(), 30000);
  EXPECT_EQ(pool->MaxPort(), 60000);
  EXPECT_EQ(pool->LastPort(), 30000);
}

}  // namespace
}  // namespace rtsp
