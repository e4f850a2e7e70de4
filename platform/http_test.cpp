#include "platform/http.h"
#include "platform/testing/http_limits.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testing/rawhttp.h"

// An allocation of at least kFailingAllocation bytes fails while the
// thread's failBigAllocations is set: the way an out-of-memory reply body
// shows in a callback. The sanitizers bring an operator new of their own,
// so this is done in plain builds only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HTTP_TEST_FAILS_ALLOCATIONS 0
#else
#define HTTP_TEST_FAILS_ALLOCATIONS 1
namespace {
constexpr std::size_t kFailingAllocation = 1 << 20;
thread_local bool failBigAllocations = false;
}  // namespace
// Never inlined: where g++ sees the malloc inside a new and the free inside
// a delete, it takes the pair for a mismatch (-Wmismatched-new-delete).
[[gnu::noinline]] void* operator new(std::size_t n) {
  if (failBigAllocations && n >= kFailingAllocation) throw std::bad_alloc();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace platform::http {
namespace {

using platform::testing::RawHttpServer;
using platform::testing::RawReply;
using platform::testing::RawStream;
using ::testing::ContainsRegex;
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

// A loopback listener that never accepts. With room in its queue the
// kernel makes connections to it that nobody reads or answers; with its
// queue full (no backlog, one connection of its own waiting) a new
// connection is never made. Closing it resets what waits in its queue.
class Unanswered {
 public:
  explicit Unanswered(bool queue_full) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, queue_full ? 0 : 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (queue_full) {
      filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ::connect(filler_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
  }
  ~Unanswered() { Close(); }
  void Close() {
    if (filler_ >= 0) ::close(filler_);
    if (fd_ >= 0) ::close(fd_);
    filler_ = fd_ = -1;
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  int fd_ = -1, filler_ = -1, port_ = 0;
};

// This process's descriptors of connections to 127.0.0.1:port: the
// client's side, whose peer is that port.
int OpenConnectionsTo(int port) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == port) {
      ++n;
    }
  }
  return n;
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
      // Nothing of the request before reaches this one on the same thread.
      {"GET", std::nullopt, {}, {"GET /p/q?x=1&y=2 HTTP/1.1\r\n"}, {"PUT", "Content-Length", "{}"}},
      {"HEAD", std::nullopt, {{"Authorization", "Bearer abc"}}, {"HEAD /p/q?x=1&y=2 HTTP/1.1\r\n"}, {}},
      {"GET", std::nullopt, {}, {"GET /p/q?x=1&y=2 HTTP/1.1\r\n"}, {"HEAD", "Authorization"}},
      // Nothing is decoded, so nothing but identity is asked for.
      {"GET", std::nullopt, {{"Accept-Encoding", "gzip"}}, {"GET /p/q?x=1&y=2 HTTP/1.1\r\n"}, {"gzip"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto [reply, err] = Send(c.method, server.url("/p/q?x=1&y=2"), c.body, c.headers);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(reply.StatusCode, 200);
    EXPECT_EQ(reply.Body.ReadAll().value, "");
    std::string got = server.requests().back();
    EXPECT_THAT(got, HasSubstr("\r\nAccept-Encoding: identity\r\n"));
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

// The user information of a URL reaches the peer as Basic authorization,
// split at the authority's last "@" and its first ":", percent-decoded;
// an "@" outside the authority is no user information.
TEST(HttpTest, UserInformationGoesApart) {
  RawHttpServer server([](const std::string&) { return RawReply("200 OK", "x"); });
  const std::string hostport = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::string url;
    std::string authorization;  // "": none
    std::string target;
    Headers headers = {};
  };
  const Case cases[] = {
      // "op:p@ss:w0rd", "op:p@ss", "op:@", "op:", "o@p:a:b" in Base64.
      {"http://op:p@ss:w0rd@" + hostport + "/a", "Basic b3A6cEBzczp3MHJk", "/a"},
      {"http://op:p%40ss@" + hostport + "/a?b=1", "Basic b3A6cEBzcw==", "/a?b=1"},
      {"http://op:@@" + hostport, "Basic b3A6QA==", "/"},
      {"http://op@" + hostport + "/a", "Basic b3A6", "/a"},
      {"http://o%40p:a:b@" + hostport + "/a", "Basic b0BwOmE6Yg==", "/a"},
      {"http://" + hostport + "/a?mail=a@b", "", "/a?mail=a@b"},
      {"http://" + hostport + "#x@y", "", "/"},
      // The caller's own Authorization goes instead.
      {"http://op:p@ss@" + hostport + "/a", "tk", "/a", {{"Authorization", "tk"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto [reply, err] = Send("GET", c.url, std::nullopt, c.headers);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(reply.Body.ReadAll().value, "x");
    const std::string got = server.requests().back();
    EXPECT_EQ(got.substr(0, got.find("\r\n")), "GET " + c.target + " HTTP/1.1");
    EXPECT_THAT(got, HasSubstr("\r\nHost: " + hostport + "\r\n"));
    if (c.authorization.empty()) {
      EXPECT_THAT(got, Not(HasSubstr("Authorization")));
    } else {
      EXPECT_THAT(got, HasSubstr("\r\nAuthorization: " + c.authorization + "\r\n"));
      EXPECT_EQ(got.find("Authorization"), got.rfind("Authorization"));
    }
  }
  // A failure shows none of such a password.
  auto [reply, err] = Send("GET", "http://op:p@ss:w0rd@127.0.0.1:" + std::to_string(ClosedPort()) + "/a", std::nullopt);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("Get \"http://op:******@127.0.0.1:"));
  EXPECT_THAT(err.Text(), Not(HasSubstr("ss:w0rd")));
}

TEST(HttpTest, ConnectionsAreReusedByTheirOwnThreadOnly) {
  RawHttpServer server([](const std::string&) { return RawReply("200 OK", "x"); }, /*keep_alive=*/true);
  auto three = [&] {
    for (int i = 0; i < 3; ++i) {
      auto [reply, err] = Send("GET", server.url("/r"), std::nullopt);
      ASSERT_FALSE(err) << err.Text();
    }
  };
  three();
  EXPECT_EQ(server.connections(), 1);
  // Another thread, with this one idle, opens a connection of its own.
  std::thread(three).join();
  three();
  EXPECT_EQ(server.requests().size(), 9u);
  EXPECT_EQ(server.connections(), 2);
}

// A peer that reads a request on a kept connection and then closes it
// must get a request other than GET once: it may have acted on it.
TEST(HttpTest, OtherMethodsGoOnAFreshConnection) {
  const std::pair<std::string, std::string> methods[] = {{"POST", "Post"}, {"PUT", "Put"}, {"DELETE", "Delete"}};
  for (const auto& [method, op] : methods) {
    SCOPED_TRACE(method);
    RawHttpServer server(
        [](const std::string& req) { return req.rfind("GET ", 0) == 0 ? RawReply("200 OK", "x") : std::string(); },
        /*keep_alive=*/true);
    ASSERT_FALSE(Send("GET", server.url("/warm"), std::nullopt).err);
    auto [reply, err] = Send(method, server.url("/create"), std::string("{}"));
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Text(), HasSubstr(op + " \"" + server.url("/create") + "\": "));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].substr(0, method.size() + 8), method + " /create");
    EXPECT_EQ(server.connections(), 2);
    // GETs still go on the kept connection.
    ASSERT_FALSE(Send("GET", server.url("/again"), std::nullopt).err);
    EXPECT_EQ(server.connections(), 2);
  }
}

// Peers that stall: the connection is never made, the request is never
// answered, the body stops halfway. Each ends with its reason once the
// (shortened) limit has passed: libcurl's time-out for the connection, the
// bytes moved over the window for the rest. A request still running after
// the watchdog's bound has its peer closed under it and fails the case. The
// fixture shortens the limits for every request of its tests, the
// connection's below the window's as they are in earnest.
class HttpStallTest : public ::testing::Test {
 protected:
  void SetUp() override { SetTimeLimitsForTest(std::chrono::milliseconds(500), std::chrono::seconds(1)); }
  void TearDown() override { SetTimeLimitsForTest(std::chrono::seconds(30), std::chrono::seconds(120)); }
};

TEST_F(HttpStallTest, StalledPeersFailTheRequest) {
  Unanswered never_connects(/*queue_full=*/true);
  Unanswered never_answers(/*queue_full=*/false);
  auto mid_body = std::make_unique<RawHttpServer>(
      [](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc"); },
      /*keep_alive=*/true);
  struct Case {
    std::string name, url;
    std::function<void()> close_peer;
    bool reply_arrives;  // the failure comes with the body
    std::string reason;
  };
  const Case cases[] = {
      {"never connects", never_connects.url("/a?token=s3cret"), [&] { never_connects.Close(); }, false,
       "[Tt]ime(d)? ?out|Timeout"},
      {"never answers", never_answers.url("/a?token=s3cret"), [&] { never_answers.Close(); }, false,
       ": moved 0 bytes in the last 1 s$"},
      {"stops mid-body", mid_body->url("/seg.ts"), [&] { mid_body.reset(); }, true,
       "^http: reading body: moved [0-9]+ bytes in the last 1 s$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sent = std::async(std::launch::async, [&] { return Send("GET", c.url, std::nullopt); });
    if (sent.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      c.close_peer();
      ADD_FAILURE() << "request still running after 30 s";
    }
    auto [reply, err] = sent.get();
    std::string text;
    if (c.reply_arrives) {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(reply.StatusCode, 200);
      auto [body, berr] = reply.Body.ReadAll();
      EXPECT_EQ(body, "abc");
      text = berr.Text();
      EXPECT_EQ(text.substr(0, 20), "http: reading body: ");
    } else {
      text = err.Text();
      EXPECT_EQ(text.substr(0, 6 + c.url.size()), "Get \"" + Redacted(c.url) + "\"") << text;
    }
    EXPECT_THAT(text, ContainsRegex(c.reason));
    EXPECT_THAT(text, Not(HasSubstr("s3cret")));
  }
}

// Replies that would keep a request going or hold memory without end, and
// what each leaves behind: a refused body keeps none of its bytes, and only
// a GET leaves its connection open for the next request.
TEST_F(HttpStallTest, RepliesOutOfBoundsFailTheirBody) {
  // A chunked body of 128 MiB, twice the default bound, as fast as the
  // client reads.
  auto endless = [](const std::string&, RawStream& out) {
    if (!out.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'e') + "\r\n";
    for (int i = 0; i < 2048; ++i) {
      if (!out.Send(chunk)) return;
    }
    (void)out.Send("0\r\n\r\n");  // the client may have gone
  };
  // One byte every 0.9 s: more than nothing, far less than 1 KiB/s.
  auto drip = [](const std::string&, RawStream& out) {
    if (!out.Send("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n")) return;
    for (int i = 0; i < 40; ++i) {
      if (!out.Pause(std::chrono::milliseconds(900)) || !out.Send("d")) return;
    }
  };
  auto replies = [](std::string raw) {
    return [raw] { return std::make_unique<RawHttpServer>([raw](const std::string&) { return raw; }, true); };
  };
  auto streams = [](RawHttpServer::Streamer s) { return [s] { return std::make_unique<RawHttpServer>(s); }; };
  const std::string gzip("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x4b\x04\x00\x43\xbe\xb7\xe8\x01\x00\x00\x00", 21);
  constexpr std::uint64_t kSegment = std::uint64_t{512} << 20;
  struct Case {
    std::string name, method;
    std::function<std::unique_ptr<RawHttpServer>()> peer;
    std::uint64_t limit;  // 0: the default bound
    bool into_bytes;      // received into a byte buffer, as segments are
    int status;
    std::string fails_with;           // "": the body reads whole
    std::optional<std::string> body;  // what it holds, where that is fixed
    int kept;                         // connections to the peer left open
  };
  const Case cases[] = {
      {"endless chunked text", "GET", streams(endless), 0, false, 200, "reply body exceeds 67108864 bytes", "", 0},
      {"endless chunked bytes", "GET", streams(endless), 1 << 20, true, 200, "reply body exceeds 1048576 bytes", "", 0},
      {"Content-Length over the bound", "GET",
       replies("HTTP/1.1 200 OK\r\nContent-Length: 536870913\r\n\r\nabc"), kSegment, true, 200,
       "reply body exceeds 536870912 bytes", "", 0},
      {"Content-Length past 64 bits", "GET",
       replies("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\nabc"), 0, false, 200,
       "reply body exceeds 67108864 bytes", "", 0},
      {"dripping peer", "GET", streams(drip), 0, false, 200, "bytes in the last 1 s", std::nullopt, 0},
      {"unasked gzip", "GET", replies(RawReply("200 OK", gzip, "Content-Encoding: gzip\r\n")), kSegment, true, 200,
       "reply has Content-Encoding \"gzip\", which was not asked for", "", 0},
      {"unasked br on a refusal", "GET", replies(RawReply("403 Forbidden", "x", "content-encoding: BR\r\n")), 0,
       false, 403, "Content-Encoding \"BR\"", "", 0},
      {"identity", "GET", replies(RawReply("200 OK", "plain", "Content-Encoding: identity\r\n")), 0, true, 200, "",
       "plain", 1},
      {"POST", "POST", replies(RawReply("201 Created", "{}")), 0, false, 201, "", "{}", 0},
      {"HEAD of a large body", "HEAD", replies("HTTP/1.1 200 OK\r\nContent-Length: 999999999999\r\n\r\n"), 0,
       false, 200, "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the dripping peer is about the speed floor. The others move their
    // bytes as fast as the machine lets them, which under a sanitizer on a
    // busy machine can pause longer than the 1-s window.
    const bool aboutSpeed = c.fails_with.find("in the last") != std::string::npos;
    SetTimeLimitsForTest(std::chrono::milliseconds(500), std::chrono::seconds(aboutSpeed ? 1 : 60));
    std::unique_ptr<RawHttpServer> peer = c.peer();
    const int port = peer->port();
    struct Outcome {
      Error err;
      int status = 0;
      std::string body;
      Error body_err;
      int open = -1;
    };
    // The connection cache is the thread's: count before the thread ends.
    auto sent = std::async(std::launch::async, [&] {
      Outcome o;
      auto [req, err] = NewRequest(c.method, peer->url("/x"), std::nullopt);
      if (err) {
        o.err = err;
        return o;
      }
      if (c.limit != 0) req.BodyLimit = c.limit;
      std::vector<std::uint8_t> bytes(100, 'z');  // old bytes that must not show
      auto [reply, derr] = c.into_bytes ? Do(req, bytes) : Do(req);
      o.err = derr;
      o.open = OpenConnectionsTo(port);
      o.status = reply.StatusCode;
      auto [text, berr] = reply.Body.ReadAll();
      o.body = c.into_bytes ? std::string(bytes.begin(), bytes.end()) + text : text;
      o.body_err = berr;
      return o;
    });
    if (sent.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      peer.reset();
      ADD_FAILURE() << "request still running after 60 s";
    }
    Outcome o = sent.get();
    ASSERT_FALSE(o.err) << o.err.Text();
    EXPECT_EQ(o.status, c.status);
    if (c.fails_with.empty()) {
      EXPECT_FALSE(o.body_err) << o.body_err.Text();
    } else {
      EXPECT_EQ(o.body_err.Text().substr(0, 20), "http: reading body: ");
      EXPECT_THAT(o.body_err.Text(), HasSubstr(c.fails_with));
    }
    if (c.body) {
      // Bodies run to 64 MiB here: say how they differ, not what they hold.
      EXPECT_TRUE(o.body == *c.body) << "body of " << o.body.size() << " bytes, want " << c.body->size()
                                     << " bytes beginning " << c.body->substr(0, 16);
    }
    EXPECT_EQ(o.open, c.kept);
  }
}

// The floor is a sum over a sliding window: bursts that come often enough
// to keep a short-term rate up, but bring less than 1 KiB a second over the
// window, do not keep the request going; a steady trickle above the floor
// does.
TEST_F(HttpStallTest, SpeedFloorOverTheWindow) {
  struct Case {
    std::string name;
    long window;                      // seconds
    std::size_t piece;                // bytes sent at once
    std::chrono::milliseconds every;  // between the pieces
    int pieces;
    bool cut;  // the request fails
  };
  const Case cases[] = {
      // 7 KiB every 5 s over an 8-s window: as much as 14 KiB in one window,
      // as little as 7 KiB in the next.
      {"bursts", 8, 7 << 10, std::chrono::milliseconds(5000), 4, true},
      // 300 bytes every 0.1 s: 3000 bytes in every second.
      {"trickle above the floor", 2, 300, std::chrono::milliseconds(100), 30, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetTimeLimitsForTest(std::chrono::milliseconds(500), std::chrono::seconds(c.window));
    RawHttpServer peer([&](const std::string&, RawStream& out) {
      const std::string piece(c.piece, 'b');
      if (!out.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(c.piece * c.pieces) + "\r\n\r\n")) return;
      for (int i = 0; i < c.pieces; ++i) {
        if ((i > 0 && !out.Pause(c.every)) || !out.Send(piece)) return;
      }
    });
    const auto start = std::chrono::steady_clock::now();
    auto sent = std::async(std::launch::async, [&] { return Send("GET", peer.url("/seg.ts"), std::nullopt); });
    ASSERT_EQ(sent.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto [reply, err] = sent.get();
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(reply.StatusCode, 200);
    auto [body, berr] = reply.Body.ReadAll();
    if (c.cut) {
      EXPECT_THAT(berr.Text(), ContainsRegex("^http: reading body: moved [0-9]+ bytes in the last " +
                                             std::to_string(c.window) + " s$"));
      EXPECT_LT(body.size(), c.piece * c.pieces);
      // Cut in the first window that holds one burst only.
      EXPECT_LT(took, std::chrono::seconds(c.window + 3));
    } else {
      EXPECT_FALSE(berr) << berr.Text();
      EXPECT_EQ(body.size(), c.piece * c.pieces);
    }
  }
}

// With no descriptor left for a connection, the failure says so rather
// than "Couldn't connect to server", on a thread that has sent a request
// before and on a new one. Neither thread keeps a connection (that the
// client could close to make room): the one request before is a POST.
TEST_F(HttpStallTest, WantOfDescriptorsSaysSo) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan's vptr check opens a pipe to probe memory, and with no descriptor
  // left it reports every object it checks as invalid.
  GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
  RawHttpServer server([](const std::string&) { return RawReply("200 OK", "x"); });
  const std::string url = server.url("/a");

  // Leaves no descriptor free until it goes.
  struct Exhausted {
    rlimit saved{};
    std::vector<int> fds;
    Exhausted() {
      ::getrlimit(RLIMIT_NOFILE, &saved);
      rlimit low = saved;
      low.rlim_cur = static_cast<rlim_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                       std::filesystem::directory_iterator{}) +
                                         8);
      ::setrlimit(RLIMIT_NOFILE, &low);
      for (rlim_t i = 0; i < low.rlim_cur; ++i) {
        const int fd = ::dup(0);
        if (fd < 0) break;
        fds.push_back(fd);
      }
    }
    ~Exhausted() {
      for (int fd : fds) ::close(fd);
      ::setrlimit(RLIMIT_NOFILE, &saved);
    }
  };
  std::promise<void> warm, exhausted;
  Error used_thread, new_thread;
  std::thread used([&] {
    Error before = Send("POST", url, std::string("{}")).err;
    warm.set_value();
    exhausted.get_future().wait();
    used_thread = before ? before : Send("GET", url, std::nullopt).err;
  });
  warm.get_future().wait();
  {
    Exhausted none_left;
    EXPECT_LT(::dup(0), 0);
    exhausted.set_value();
    used.join();
    std::thread([&] { new_thread = Send("GET", url, std::nullopt).err; }).join();
  }
  for (const Error& e : {used_thread, new_thread}) {
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Text(), "Get \"" + url + "\": socket: too many open files");
  }
  EXPECT_FALSE(Send("GET", url, std::nullopt).err);
}

// A body's Content-Length reserves no more than its first 32 MiB: the
// rest grows as the bytes arrive, past the first 32 MiB in blocks joined
// at the end, and comes out whole and in order, in room for no more than
// its size when it is longer than a block. A peer that announces a body
// near the bound and sends a few bytes costs no more than a block. The same
// holds for a body received into raw bytes.
TEST(HttpTest, BodyGrowsAsItArrives) {
  // Bytes that differ from place to place, so that a block out of order
  // shows.
  auto pattern = [](std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 65536) % 26);
    return s;
  };
  constexpr std::size_t kBlock = std::size_t{32} << 20;
  constexpr std::uint64_t kLimit = std::uint64_t{128} << 20;
  const std::string big = pattern(1000000);
  const std::string huge = pattern((40 << 20) + 1);
  const std::string longer = pattern((70 << 20) + 12345);
  const std::string few = pattern(1000);
  const std::string unsized = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
  const std::string lying =
      "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(kLimit - 1) + "\r\n\r\n";
  struct Case {
    std::string name, raw;
    const std::string& body;  // the bytes that arrive
    bool whole;               // false: the peer closes before the length it gave
    std::size_t room;         // the most capacity the body may take
  };
  const Case cases[] = {
      {"length given", RawReply("200 OK", big), big, true, big.size()},
      {"length given, 40 MiB", RawReply("200 OK", huge), huge, true, huge.size()},
      {"no length", unsized + big, big, true, 2 * big.size()},
      {"no length, 70 MiB", unsized + longer, longer, true, longer.size()},
      {"length near the bound, few bytes", lying + few, few, false, kBlock},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpServer server([&](const std::string&) { return c.raw; });
    auto [req, rerr] = NewRequest("GET", server.url("/seg.ts"), std::nullopt);
    ASSERT_FALSE(rerr) << rerr.Text();
    req.BodyLimit = kLimit;
    auto [reply, err] = Do(req);
    ASSERT_FALSE(err) << err.Text();
    auto [body, berr] = reply.Body.ReadAll();
    EXPECT_EQ(bool(berr), !c.whole) << berr.Text();
    EXPECT_TRUE(body == c.body);
    EXPECT_LE(body.capacity(), c.room);

    std::vector<std::uint8_t> bytes;
    auto [raw, derr] = Do(req, bytes);
    ASSERT_FALSE(derr) << derr.Text();
    EXPECT_EQ(bool(raw.Body.ReadAll().err), !c.whole);
    EXPECT_TRUE(std::string(bytes.begin(), bytes.end()) == c.body);
    EXPECT_LE(bytes.capacity(), c.room);
  }
}

TEST(HttpTest, BodyReceivedIntoRawBytes) {
  const std::string segment(300000, 's');
  RawHttpServer server([&](const std::string& req) { return RawReply("200 OK", req.find("/small") != std::string::npos ? "ab" : segment); },
                       /*keep_alive=*/true);
  auto [req, err] = NewRequest("GET", server.url("/seg.ts"), std::nullopt);
  ASSERT_FALSE(err) << err.Text();
  std::vector<std::uint8_t> bytes(400000, 'z');  // old bytes that must not show
  const std::uint8_t* storage = bytes.data();
  for (const char* path : {"/seg.ts", "/seg.ts", "/small", "/seg.ts"}) {
    auto [r, rerr] = NewRequest("GET", server.url(path), std::nullopt);
    ASSERT_FALSE(rerr) << rerr.Text();
    auto [reply, derr] = Do(r, bytes);
    ASSERT_FALSE(derr) << derr.Text();
    auto [rest, berr] = reply.Body.ReadAll();
    ASSERT_FALSE(berr) << berr.Text();
    EXPECT_EQ(rest, "") << path;
    const std::string want = std::string(path) == "/small" ? "ab" : segment;
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), want) << path;
    EXPECT_EQ(bytes.data(), storage) << path;
  }
}

// What a callback throws while a reply arrives (here: the room for its body
// cannot be had) comes out of Do, and the thread's next request works.
TEST(HttpTest, ExceptionInAReplyLeavesTheThreadsHandleFit) {
#if !HTTP_TEST_FAILS_ALLOCATIONS
  GTEST_SKIP() << "allocation failures are made in plain builds only";
#else
  const std::string segment(2 * kFailingAllocation, 's');
  RawHttpServer server([&](const std::string&) { return RawReply("200 OK", segment); }, /*keep_alive=*/true);
  auto [req, err] = NewRequest("GET", server.url("/seg.ts"), std::nullopt);
  ASSERT_FALSE(err) << err.Text();
  std::vector<std::uint8_t> bytes;
  failBigAllocations = true;
  EXPECT_THROW((void)Do(req, bytes), std::bad_alloc);
  failBigAllocations = false;
  auto [reply, derr] = Do(req, bytes);
  ASSERT_FALSE(derr) << derr.Text();
  auto [rest, berr] = reply.Body.ReadAll();
  EXPECT_FALSE(berr) << berr.Text();
  EXPECT_EQ(bytes.size(), segment.size());
#endif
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
