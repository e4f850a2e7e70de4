#include "platform/redact.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace platform::redact {
namespace {

// The secrets kept by these tests are kept for the whole test program:
// every value here is one no other test writes.

TEST(RedactTest, Shapes) {
  AddSecret("kn-tok-5b1");
  AddSecret("kn tok/+7");
  AddSecret("Bearer kn-tok-5b1");
  AddSecret("abc");  // too short to look for
  const std::pair<std::string, std::string> cases[] = {
      // Passwords of user information, up to the last "@".
      {"http://u:p@h:80/x?token=", "http://u:******@h:80/x?token="},
      {"rtsp://admin:a/b@h/x", "rtsp://admin:******@h/x"},
      {"rtsp://admin:a#b@h/x", "rtsp://admin:******@h/x"},
      {"rtsp://admin:a?b@h/x", "rtsp://admin:******@h/x"},
      {"rtsp://admin:a@b@h/x", "rtsp://admin:******@h/x"},
      {"rtsp://admin:a:b@h/x", "rtsp://admin:******@h/x"},
      {"rtsp://admin@h/x", "rtsp://admin@h/x"},
      {"rtsp://admin:@h/x", "rtsp://admin:@h/x"},
      {"http://[::1]:80/x", "http://[::1]:80/x"},
      // In running text, each URL up to white space or a quote.
      {"Get \"http://u:p1@h/a\": see 'socks5://v:p2@h2:1080' and [rtsp://w:p/3@h3/c] too",
       "Get \"http://u:******@h/a\": see 'socks5://v:******@h2:1080' and [rtsp://w:******@h3/c] too"},
      // A whole text that is an authority or a URL without a scheme.
      {"fl:pw@h:8080", "fl:******@h:8080"},
      {"fl:p/w@h:8080/path", "fl:******@h:8080/path"},
      {"h:8080", "h:8080"},
      {"Server:fl:pw@h:8080 and more", "Server:fl:pw@h:8080 and more"},
      // Parameters whose names say secret, in any case, anywhere.
      {"http://h/7/x.json?request=ranges&token=abc", "http://h/7/x.json?request=ranges&token=******"},
      {"http://h/7/a.m3u8?token=abc#f", "http://h/7/a.m3u8?token=******#f"},
      {"rtsp://h/live?user=admin&password=x/y%26z&ch=1", "rtsp://h/live?user=admin&password=******&ch=1"},
      {"rtsp://h/live?PASSWD=a&Pass=b&pwd=c&Key=d&SECRET=e&auth=f&Signature=g",
       "rtsp://h/live?PASSWD=******&Pass=******&pwd=******&Key=******&SECRET=******&auth=******&Signature=******"},
      {"s3://b/o?X-Amz-Signature=ab&api_key=cd&session.token=ef",
       "s3://b/o?X-Amz-Signature=******&api_key=******&session.token=******"},
      {"500 Error for token=abc (retry)", "500 Error for token=****** (retry)"},
      {"{\"detail\":\"token=abc\"}", "{\"detail\":\"token=******\"}"},
      {"not a url ?token=t", "not a url ?token=******"},
      // Names that only hold one of the words stay.
      {"http://u@h/x?tokens=1&xtoken=2&keys=3&author=4&bypass=5", "http://u@h/x?tokens=1&xtoken=2&keys=3&author=4&bypass=5"},
      {"http://127.0.0.1/api/ctrl/stream", "http://127.0.0.1/api/ctrl/stream"},
      // A value masked before keeps what follows it.
      {"{Stream:rtsp://h/x?password=******}", "{Stream:rtsp://h/x?password=******}"},
      // Values kept as secrets, wherever they stand; a longer one goes whole.
      {"401 Unauthorized (kn-tok-5b1)", "401 Unauthorized (******)"},
      {"kn-tok-5b1kn-tok-5b1", "******"},
      {"401 Unauthorized (Bearer kn-tok-5b1)", "401 Unauthorized (******)"},
      {"echo: kn tok/+7.", "echo: ******."},
      {"abc stays", "abc stays"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(Redacted(in), want);
    EXPECT_EQ(Redacted(want), want);
  }
}

TEST(RedactTest, SecretsOfAUrlAreKnownEverywhere) {
  AddSecretsOf("rtsp://cam:su-pw/7@10.0.0.9/live?user=cam&password=su-qp%2B8&ch=1");
  AddSecretsOf("fl:su-fl-pw9@fl.example:8080");
  AddSecretsOf("rtsp://h/x?token=");  // nothing to keep
  const std::string text = Redacted("401 su-pw/7 or su-qp%2B8, not su-fl-pw9; user cam, ch=1");
  EXPECT_EQ(text, "401 ****** or ******, not ******; user cam, ch=1");
}

// Secrets may be kept while other threads mask lines.
TEST(RedactTest, KeepingAndMaskingAtOnce) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        const std::string secret = "cc-" + std::to_string(t) + "-" + std::to_string(i) + "-q";
        AddSecret(secret);
        EXPECT_EQ(Redacted("[" + secret + "]"), "[******]");
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace platform::redact
