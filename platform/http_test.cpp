#include "platform/http.h"

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testing/rawhttp.h"

namespace platform::http {
namespace {

using platform::testing::RawHttpServer;
using platform::testing::RawReply;
using ::testing::HasSubstr;
using ::testing::Not;

// A loopback port with nothing listening on it.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

Result<Reply> Send(std::string method, std::string url, std::optional<std::string> body, Headers headers = {}) {
  auto [req, err] = NewRequest(std::move(method), std::move(url), std::move(body));
  if (err) return {{}, err};
  for (const auto& [k, v] : headers) req.SetHeader(k, v);
  return Do(req);
}

TEST(HttpTest, RequestGoesOutAsBuilt) {
  RawHttpServer server([](const std::string&) { return RawReply("200 OK", ""); });
  struct Case {
    std::string method;
    std::optional<std::string> body;
    Headers headers;
    std::vector<std::string> present, absent;
  };
  const Case cases[] = {
      {"POST",
       std::string(2000, 'b'),  // large enough that libcurl would ask for 100-continue
       {{"Authorization", "Bearer abc"}, {"Content-Type", "application/json"}},
       {"POST /p/q?x=1&y=2 HTTP/1.1\r\n", "\r\nAuthorization: Bearer abc\r\n",
        "\r\nContent-Type: application/json\r\n", "\r\nContent-Length: 2000\r\n", "\r\n\r\n" + std::string(2000, 'b')},
       {"Expect:"}},
      {"GET", std::nullopt, {}, {"GET /p/q?x=1&y=2 HTTP/1.1\r\n"}, {"Content-Type", "Content-Length", "Authorization"}},
      // No body and no type of the caller's: libcurl's form type stays out.
      {"POST", std::nullopt, {}, {"POST /p/q?x=1&y=2 HTTP/1.1\r\n", "\r\nContent-Length: 0\r\n"}, {"Content-Type"}},
      {"PUT", std::string("{}"), {}, {"PUT /p/q?x=1&y=2 HTTP/1.1\r\n", "\r\n\r\n{}"}, {"Content-Type"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto [reply, err] = Send(c.method, server.url("/p/q?x=1&y=2"), c.body, c.headers);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(reply.StatusCode, 200);
    std::string got = server.requests().back();
    for (const auto& p : c.present) EXPECT_THAT(got, HasSubstr(p));
    for (const auto& a : c.absent) EXPECT_THAT(got, Not(HasSubstr(a)));
  }
}

TEST(HttpTest, ReplyStatusHeadersAndBody) {
  struct Case {
    std::string raw;
    int code;
    std::string status, body, type;
  };
  const Case cases[] = {
      {RawReply("200 OK", "hello", "Content-Type: text/plain\r\n"), 200, "200 OK", "hello", "text/plain"},
      // The reason phrase is kept exactly as the server wrote it.
      {RawReply("403 Access Denied", "no"), 403, "403 Access Denied", "no", ""},
      {RawReply("403 forbidden", ""), 403, "403 forbidden", "", ""},
      {RawReply("404", ""), 404, "404", "", ""},
      {RawReply("403 Forbidden ", ""), 403, "403 Forbidden ", "", ""},
      // An interim reply gives way to the final one.
      {"HTTP/1.1 100 Continue\r\nX-A: 1\r\n\r\n" + RawReply("201 Created", "c", "Content-Type: a/b\r\n"), 201,
       "201 Created", "c", "a/b"},
      {"HTTP/1.1 200 OK\r\nContent-Type: text/x\r\nConnection: close\r\n\r\nuntil close", 200, "200 OK",
       "until close", "text/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    RawHttpServer server([&](const std::string&) { return c.raw; });
    auto [reply, err] = Send("GET", server.url("/"), std::nullopt);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(reply.StatusCode, c.code);
    EXPECT_EQ(reply.Status, c.status);
    EXPECT_EQ(HeaderValue(reply.Header, "content-type"), c.type);
    EXPECT_EQ(HeaderValue(reply.Header, "X-A"), "");
    auto [body, berr] = reply.Body.ReadAll();
    EXPECT_FALSE(berr) << berr.Text();
    EXPECT_EQ(body, c.body);
  }
}

TEST(HttpTest, BodyCutShortFailsOnRead) {
  RawHttpServer server([](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc"); });
  auto [reply, err] = Send("GET", server.url("/seg.ts"), std::nullopt);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(reply.Status, "200 OK");
  auto [body, berr] = reply.Body.ReadAll();
  EXPECT_TRUE(berr);
  EXPECT_THAT(berr.Text(), HasSubstr("http: reading body: "));
  EXPECT_EQ(body, "abc");
}

TEST(HttpTest, BodyReadOnceAndNotAfterClose) {
  Body body("abc", {});
  EXPECT_EQ(body.ReadAll().value, "abc");
  EXPECT_EQ(body.ReadAll().value, "");
  body.Close();
  body.Close();
  auto [rest, err] = body.ReadAll();
  EXPECT_EQ(err.Text(), "http: read on closed response body");
}

TEST(HttpTest, FailuresNameTheRequestWithSecretsMasked) {
  RawHttpServer silent([](const std::string&) { return std::string(); });  // closes without a reply
  const std::string closed = "http://127.0.0.1:" + std::to_string(ClosedPort());
  const std::string nothing = silent.url("/a?token=s3cret");
  struct Case {
    std::string method, url;
    Headers headers;
    std::string prefix;
  };
  const Case cases[] = {
      {"GET", closed + "/a?token=s3cret&b=1", {}, "Get \"" + closed + "/a?token=******&b=1\": "},
      {"POST", nothing, {}, "Post \"" + silent.url("/a?token=******") + "\": "},
      {"GET", "ftp://u:pw@127.0.0.1/x?token=s3cret", {}, "Get \"ftp://u:******@127.0.0.1/x?token=******\": unsupported protocol scheme \"ftp\""},
      {"GET", nothing, {{"Authorization", "s3cret\r\nX-Evil: 1"}}, "http: invalid header field value for \"Authorization\""},
      {"GET", nothing, {{"Bad Name", "v"}}, "http: invalid header field name \"Bad Name\""},
      {"GE T", nothing, {}, "http: invalid method \"GE T\""},
      {"GET", "http://bad host/a?token=s3cret", {}, "parse \"http://bad host/a?token=******\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    auto [reply, err] = Send(c.method, c.url, std::string("body"), c.headers);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text().substr(0, c.prefix.size()), c.prefix) << err.Text();
    EXPECT_THAT(err.Text(), Not(HasSubstr("s3cret")));
    EXPECT_THAT(err.Text(), Not(HasSubstr("pw")));
  }
  // Only the one well-formed request to it reached the silent server.
  EXPECT_EQ(silent.requests().size(), 1u);
}

TEST(HttpTest, Redacted) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://h/7/x.json?request=ranges&token=abc", "http://h/7/x.json?request=ranges&token=******"},
      {"http://h/7/a.m3u8?token=abc#f", "http://h/7/a.m3u8?token=******#f"},
      {"http://u:p@h:80/x?token=", "http://u:******@h:80/x?token="},
      {"http://u@h/x?tokens=1&xtoken=2", "http://u@h/x?tokens=1&xtoken=2"},
      {"http://127.0.0.1/api/ctrl/stream", "http://127.0.0.1/api/ctrl/stream"},
      {"not a url ?token=t", "not a url ?token=******"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Redacted(in), want);
}

TEST(HttpTest, ConnectionsAreReused) {
  RawHttpServer server([](const std::string&) { return RawReply("200 OK", "x"); }, /*keep_alive=*/true);
  for (int i = 0; i < 5; ++i) {
    auto [reply, err] = Send(i % 2 ? "POST" : "GET", server.url("/r"), std::nullopt);
    ASSERT_FALSE(err) << err.Text();
  }
  EXPECT_EQ(server.requests().size(), 5u);
  EXPECT_EQ(server.connections(), 1);
}

TEST(HttpTest, ConcurrentRequestsShareTheClient) {
  RawHttpServer server([](const std::string& req) { return RawReply("200 OK", req.substr(0, req.find(' ', 4))); },
                       /*keep_alive=*/true);
  constexpr int kThreads = 8, kEach = 20;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        auto [reply, err] = Send("GET", server.url(path), std::nullopt);
        if (!err && reply.Body.ReadAll().value == "GET " + path) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), kThreads * kEach);
  EXPECT_LE(server.connections(), kThreads);
}

}  // namespace
}  // namespace platform::http
