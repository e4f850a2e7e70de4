/*
 * Checks that the FLV response header is exactly the expected status line and header lines, ending
 * in the blank line.
 */
#include "pkg/httpflv/httpflv.h"

#include <string>

#include <gtest/gtest.h>

namespace httpflv {
namespace {

TEST(ResponseHeaderTest, WholeHeaderEndingInAnEmptyLine) {
  const auto& bytes = ResponseHeader();
  // Comparing one whole string means any missing, extra or reordered line, or a lost CRLF, fails.
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
            "HTTP/1.1 200 OK\r\n"
            "Server: tarv0.34.1\r\n"
            "Cache-Control: no-cache\r\n"
            "Content-Type: video/x-flv\r\n"
            "Connection: close\r\n"
            "Expires: -1\r\n"
            "Pragma: no-cache\r\n"
            "Access-Control-Allow-Credentials: true\r\n"
            "Access-Control-Allow-Origin: *\r\n"
            "\r\n");
}

}  // namespace
}  // namespace httpflv
