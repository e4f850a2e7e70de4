#include "pkg/rtmp/rtmp.h"

#include <string>

#include <gtest/gtest.h>

#include "pkg/base/base.h"

namespace rtmp {
namespace {

TEST(HandshakeFillerTest, RepeatsTheMarkedTextToTheEnd) {
  const auto& buf = HandshakeFiller();
  ASSERT_EQ(buf.size(), 1528u);
  const std::string got(buf.begin(), buf.end());
  const std::string text = "random buf of rtmp handshake gen by tarv v0.34.1 (pelorn/tarv)";
  ASSERT_EQ(text, "random buf of rtmp handshake gen by " + base::VersionSummary());

  // Whole copies at every multiple of the text's length, then the start of
  // one more copy cut at the end.
  std::size_t pos = 0;
  for (; pos + text.size() <= got.size(); pos += text.size()) {
    ASSERT_EQ(got.compare(pos, text.size(), text), 0) << "at " << pos;
  }
  ASSERT_NE(pos, got.size()) << "1528 is no multiple of this text's length";
  EXPECT_EQ(got.substr(pos), text.substr(0, got.size() - pos));
  EXPECT_EQ(got.find('\0'), std::string::npos);
}

}  // namespace
}  // namespace rtmp
