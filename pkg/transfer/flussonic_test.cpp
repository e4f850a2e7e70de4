#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/transfer/test_helpers.h"
#include "pkg/transfer/ctrlapi.h"
#include "pkg/transfer/flussonic.h"
#include "platform/fmt.h"
#include "platform/testing/rawhttp.h"

namespace transfer {
namespace {

using platform::testing::RawHttpServer;
using platform::testing::RawReply;
using testing::FakePeer;
using testing::LogCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The request line of a raw request.
std::string RequestLine(const std::string& raw) { return raw.substr(0, raw.find("\r\n")); }

// The entries of a playlist as texts of their own.
std::vector<std::string> Entries(const Playlist& playlist) { return {playlist.begin(), playlist.end()}; }

TEST(FlussonicTest, Ranges) {
  LogCapture log;
  FakePeer peer;
  std::string reply;
  peer.server().Get("/7/recording_status.json", [&](const httplib::Request& req, httplib::Response& res) {
    peer.Record(req);
    res.set_content(reply, "application/json");
  });
  struct Case {
    std::string body;
    std::int64_t from;
    std::string err;  // a part of the error's text; "" for none
  };
  const Case cases[] = {
      {R"({"7":{"from":1000}})", 1000, ""},
      {R"({"7":{"from":1000,"to":2000,"depth":5},"8":{"from":1}})", 1000, ""},
      {R"({"8":{"from":1000}})", 0, ""},
      {R"({"7":{"to":2000}})", 0, ""},
      {"null", 0, ""},
      {R"({"7":{"from":"1000"}})", 0, "cannot decode string into field 7.from of type int64"},
      {R"({"7":{"from":1000.5}})", 0, "cannot decode number 1000.5 into field 7.from of type int64"},
      // The whole reply must have the shape.
      {R"({"7":{"from":1000},"8":{"to":"x"}})", 0, "cannot decode string into field 8.to of type int64"},
      {R"({"7":5})", 0, "cannot decode number into field 7 of type map[string]int64"},
      {R"([1])", 0, "cannot decode array into value of type map[string]map[string]int64"},
      {"{", 0, "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    reply = c.body;
    std::size_t mark = log.Mark();
    auto [from, err] = getRanges("7", "tk", peer.host());
    if (c.err.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_THAT(err.Text(), HasSubstr(c.err));
    }
    EXPECT_EQ(from, c.from);
    // The reply is logged before it is decoded.
    EXPECT_THAT(log.Since(mark), ElementsAre("INFO [7] ranges: " + c.body));
  }
  ASSERT_FALSE(peer.seen().empty());
  auto seen = peer.seen().back();
  EXPECT_EQ(seen.target, "/7/recording_status.json?request=ranges&token=tk");
  EXPECT_FALSE(seen.Has("Authorization"));
  EXPECT_FALSE(seen.Has("Content-Type"));
}

TEST(FlussonicTest, RangesRefused) {
  LogCapture log;
  FakePeer peer;
  peer.server().Get("/7/recording_status.json", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content(R"({"7":{"from":1}})", "application/json");
  });
  auto [from, err] = getRanges("7", "tk", peer.host());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "get recording status status 404");
  EXPECT_FALSE(platform::Is(err, errStatusCodeNot200()));
  EXPECT_EQ(from, 0);
  EXPECT_THAT(log.Lines(), IsEmpty());
}

TEST(FlussonicTest, Playlist) {
  FakePeer peer;
  std::string reply;
  peer.server().Get(R"(/7/tracks-v1a1/archive-\d+-now\.m3u8)", [&](const httplib::Request& req, httplib::Response& res) {
    peer.Record(req);
    res.set_content(reply, "application/vnd.apple.mpegurl");
  });
  struct Case {
    std::string body;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"#EXTM3U\nx-a.ts?q=1\nx-b.ts?q=2\n", {"#EXTM3U", "x-a.ts?q=1", "x-b.ts?q=2"}},
      {"#EXTM3U\r\nx-a.ts?q=1\r\nx-b.ts?q=2\r\n", {"#EXTM3U", "x-a.ts?q=1", "x-b.ts?q=2"}},
      {"  #EXT-X-KEY:A=1 B=2\t\n\n", {"#EXT-X-KEY:A=1", "B=2"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    reply = c.body;
    auto [lines, err] = getPlayList("tk", "7", peer.host(), 0);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(Entries(lines), c.lines);
    EXPECT_EQ(lines.size(), c.lines.size());
  }
  auto seen = peer.seen().back();
  EXPECT_EQ(seen.target, "/7/tracks-v1a1/archive-0-now.m3u8?token=tk");
  EXPECT_EQ(seen.Header("Authorization"), "tk");  // the token itself, no scheme word
  EXPECT_FALSE(seen.Has("Content-Type"));

  (void)getPlayList("tk", "7", peer.host(), 1704164645);  // only the request is checked
  EXPECT_EQ(peer.seen().back().target, "/7/tracks-v1a1/archive-1704164645-now.m3u8?token=tk");
}

// The first playlist of a camera lists its whole recorded range: it may be
// far longer than any other text reply, up to a bound of its own.
TEST(FlussonicTest, PlaylistUpToItsOwnBound) {
  // 65 MiB: the segment lines around a long comment entry.
  const std::string padding = "#" + std::string((65 << 20) + 1, 'p');
  const std::string body = "#EXTM3U\nx-a.ts?q=1\n" + padding + "\r\nx-b.ts?q=2\n";
  RawHttpServer whole([&](const std::string&) { return RawReply("200 OK", body); });
  auto [lines, err] = getPlayList("tk", "7", "127.0.0.1:" + std::to_string(whole.port()), 0);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(lines.size(), 4u);
  auto entry = lines.begin();
  EXPECT_EQ(*entry++, "#EXTM3U");
  EXPECT_EQ(*entry++, "x-a.ts?q=1");
  EXPECT_EQ((*entry++).size(), padding.size());
  EXPECT_EQ(*entry++, "x-b.ts?q=2");
  EXPECT_EQ(entry, lines.end());

  // Past the bound, the length alone refuses it.
  RawHttpServer over([](const std::string&) {
    return platform::fmt::Sprintf("HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n#EXTM3U\n", kPlaylistBodyLimit + 1);
  });
  auto [none, oerr] = getPlayList("tk", "7", "127.0.0.1:" + std::to_string(over.port()), 0);
  ASSERT_TRUE(oerr);
  EXPECT_EQ(oerr.Text(), "http: reading body: reply body exceeds 1073741824 bytes");
  EXPECT_TRUE(none.empty());
}

TEST(FlussonicTest, PlaylistRefusals) {
  LogCapture log;
  struct Case {
    std::string status;
    bool tokenInvalid;
  };
  const Case cases[] = {
      {"403 Forbidden", true},
      {"403 Token Expired", true},  // by code, whatever the phrase
      {"500 Internal Server Error", false},
      {"404 Not Found", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    RawHttpServer server([&](const std::string&) { return RawReply(c.status, "#EXTM3U\n"); });
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    std::size_t mark = log.Mark();
    auto [lines, err] = getPlayList("s3cr3t", "7", host, 0);
    EXPECT_TRUE(lines.empty());
    if (c.tokenInvalid) {
      EXPECT_EQ(err, errTokenInvalid());
      EXPECT_THAT(log.Since(mark), IsEmpty());
    } else {
      EXPECT_EQ(err, errStatusCodeNot200());
      EXPECT_THAT(log.Since(mark),
                  ElementsAre("WARN Url: http://" + host + "/7/tracks-v1a1/archive-0-now.m3u8?token=******",
                              "ERROR Status code: " + c.status));
    }
  }
  EXPECT_THAT(log.Text(), Not(HasSubstr("s3cr3t")));
}

TEST(FlussonicTest, Segment) {
  LogCapture log;
  const std::string bytes("\x47\x00\x11\xff", 4);
  const std::string page = "<html><body>Session expired</body></html>\n";
  struct Case {
    std::string reply;
    enum { kBytes, kTokenInvalid, kNot200, kReadFailure, kRefused } want;
    std::string refusal = "";
  };
  const Case cases[] = {
      {RawReply("200 OK", bytes), Case::kBytes},
      // A body that does not begin with the MPEG-TS sync byte is no segment;
      // its error shows at most its first 16 bytes, escaped.
      {RawReply("200 OK", ""), Case::kRefused, "segment body is not MPEG-TS: 0 bytes"},
      {RawReply("200 OK", page), Case::kRefused,
       "segment body is not MPEG-TS: 42 bytes beginning \"<html><body>Sess\""},
      {RawReply("200 OK", std::string("\x00\x47\r\n\xff\"", 6)), Case::kRefused,
       "segment body is not MPEG-TS: 6 bytes beginning \"\\x00G\\r\\n\\xff\\\"\""},
      {RawReply("403 Forbidden", "no"), Case::kTokenInvalid},
      // Only the exact status text means a refused token.
      {RawReply("403 Access Denied", "no"), Case::kNot200},
      {RawReply("403 forbidden", "no"), Case::kNot200},
      {RawReply("404 Not Found", ""), Case::kNot200},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nGG", Case::kReadFailure},
      // A segment may be longer than a text reply, up to its own bound.
      {"HTTP/1.1 200 OK\r\nContent-Length: 536870913\r\n\r\nGG", Case::kRefused,
       "reply body exceeds 536870912 bytes"},
      {RawReply("200 OK", bytes, "Content-Encoding: gzip\r\n"), Case::kRefused, "Content-Encoding \"gzip\""},
  };
  const std::string line = "x-2024/1/2/3/4/5-6.ts?q=1&token=s3cr3t";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    RawHttpServer server([&](const std::string&) { return c.reply; });
    std::vector<std::uint8_t> data;
    platform::Error err = getTs("7", line, "127.0.0.1:" + std::to_string(server.port()), data);
    switch (c.want) {
      case Case::kBytes:
        EXPECT_FALSE(err) << err.Text();
        EXPECT_EQ(std::string(data.begin(), data.end()), bytes);
        break;
      case Case::kTokenInvalid:
        EXPECT_EQ(err, errTokenInvalid());
        break;
      case Case::kNot200:
        EXPECT_EQ(err, errStatusCodeNot200());
        break;
      case Case::kReadFailure:
        EXPECT_TRUE(err);
        EXPECT_NE(err, errStatusCodeNot200());
        break;
      case Case::kRefused:
        ASSERT_TRUE(err);
        EXPECT_THAT(err.Text(), HasSubstr(c.refusal));
        EXPECT_THAT(data, IsEmpty());
        break;
    }
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The line goes out as the playlist gave it, query included.
    EXPECT_EQ(RequestLine(requests[0]), "GET /7/tracks-v1a1/" + line + " HTTP/1.1");
    EXPECT_THAT(requests[0], Not(HasSubstr("Authorization")));
  }
  EXPECT_THAT(log.Lines(), IsEmpty());
}

TEST(FlussonicTest, OutsideTextCannotChangeTheRequest) {
  LogCapture log;
  RawHttpServer server([](const std::string&) { return RawReply("200 OK", "{}"); });
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::string camera, token, target;
  };
  const Case cases[] = {
      {"7/../x?y#z", "a&b=c d+", "/7%2F..%2Fx%3Fy%23z/recording_status.json?request=ranges&token=a%26b%3Dc%20d%2B"},
      {"..", "t", "/%2E%2E/recording_status.json?request=ranges&token=t"},
      {"cam-7_x.y~", "Ab9-._~", "/cam-7_x.y~/recording_status.json?request=ranges&token=Ab9-._~"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.camera);
    const std::size_t before = server.requests().size();
    EXPECT_FALSE(getRanges(c.camera, c.token, host).err);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(RequestLine(requests.back()), "GET " + c.target + " HTTP/1.1");
  }
  // The playlist's Authorization carries the token unchanged...
  std::size_t sent = server.requests().size();
  EXPECT_FALSE(getPlayList("a&b=c d+", "7", host, 0).err);
  ASSERT_EQ(server.requests().size(), sent + 1);
  EXPECT_THAT(server.requests().back(), HasSubstr("\r\nAuthorization: a&b=c d+\r\n"));
  // ...and a token that would add header lines is not sent at all.
  sent = server.requests().size();
  auto [lines, err] = getPlayList("t\r\nX-Injected: 1", "7", host, 0);
  EXPECT_TRUE(err);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(server.requests().size(), sent);
}

// A Flussonic domain may carry a user name and password; the password may
// hold "@" and ":" as they are, or percent-encoded. Each request reaches
// the host after the last "@", with the credentials as Basic authorization
// where the request has no Authorization of its own.
TEST(FlussonicTest, DomainWithUserInformation) {
  LogCapture log;
  RawHttpServer server([](const std::string& req) {
    if (req.find(" /7/recording_status.json?") != std::string::npos) return RawReply("200 OK", R"({"7":{"from":5}})");
    if (req.find(" /7/tracks-v1a1/archive-0-now.m3u8?") != std::string::npos) {
      return RawReply("200 OK", "#EXTM3U\nx-a.ts?q=1\n");
    }
    return RawReply("200 OK", "GTS");
  });
  const std::string at = "@127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::string host, credentials;
  };
  const Case cases[] = {
      {"flus:p@ss:w0rd" + at, "flus:p@ss:w0rd"},
      {"flus:@" + at, "flus:@"},
      {"fl%40us:p%40ss%3A" + at, "fl@us:p@ss:"},
      {"flus" + at, "flus:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const std::size_t before = server.requests().size();
    auto [from, rerr] = getRanges("7", "tk", c.host);
    EXPECT_FALSE(rerr) << rerr.Text();
    EXPECT_EQ(from, 5);
    auto [lines, perr] = getPlayList("tk", "7", c.host, 0);
    EXPECT_FALSE(perr) << perr.Text();
    EXPECT_EQ(lines.size(), 2u);
    std::vector<std::uint8_t> data;
    platform::Error serr = getTs("7", "x-a.ts?q=1", c.host, data);
    EXPECT_FALSE(serr) << serr.Text();
    EXPECT_EQ(std::string(data.begin(), data.end()), "GTS");

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 3);
    const std::string basic = "\r\nAuthorization: Basic " + base64Encode(c.credentials) + "\r\n";
    EXPECT_THAT(requests[before], HasSubstr(basic));
    EXPECT_THAT(requests[before + 1], HasSubstr("\r\nAuthorization: tk\r\n"));
    EXPECT_THAT(requests[before + 1], Not(HasSubstr("Basic")));
    EXPECT_THAT(requests[before + 2], HasSubstr(basic));
    EXPECT_EQ(RequestLine(requests[before + 2]), "GET /7/tracks-v1a1/x-a.ts?q=1 HTTP/1.1");
  }

  // Where a request fails, its error shows no part of the password.
  const std::string closed = "flus:p@ss:w0rd@127.0.0.1:" + std::to_string(testing::ClosedPort());
  std::vector<std::uint8_t> data;
  const platform::Error errs[] = {getRanges("7", "tk", closed).err, getPlayList("tk", "7", closed, 0).err,
                                  getTs("7", "x-a.ts?q=1", closed, data)};
  for (const auto& err : errs) {
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Text(), HasSubstr("http://flus:******@127.0.0.1:"));
    EXPECT_THAT(err.Text(), Not(HasSubstr("ss:w0rd")));
  }
  EXPECT_THAT(log.Text(), Not(HasSubstr("w0rd")));
}

TEST(FlussonicTest, FailuresMaskTheToken) {
  LogCapture log;
  const std::string closed = "127.0.0.1:" + std::to_string(testing::ClosedPort());
  const platform::Error errs[] = {
      getRanges("7", "s3cr3t", closed).err,
      getPlayList("s3cr3t", "7", closed, 0).err,
      getRanges("7", "s3cr3t", "bad host").err,
  };
  for (const auto& err : errs) {
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Text(), HasSubstr("token=******"));
    EXPECT_THAT(err.Text(), Not(HasSubstr("s3cr3t")));
  }
  EXPECT_THAT(errs[0].Text(), HasSubstr("Get \"http://" + closed + "/7/recording_status.json?request=ranges&token=******\": "));
  // Only the request that could not be built is logged, here.
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(
                            "ERROR Error new request: parse \"http://bad host/7/recording_status.json"
                            "?request=ranges&token=******\": "));
}

TEST(ParsePlaylistTest, Lines) {
  // 2026-01-01 00:00:00 UTC.
  constexpr std::int64_t kNow = 1767225600;
  constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::string line;
    std::string name = "";  // the cases that give a reason name no segment
    std::int64_t start = 0;
    double duration = 0;
    std::int64_t now = kNow;
    std::string reason = "";  // a part of the error's text; "" for none
  };
  const std::string ahead = "more than an hour after the current time";
  const std::string outside = "outside the archive's time range";
  const std::string badDuration = "is not a number of seconds from 0 whose milliseconds fit in 64 bits";
  const std::string dotElement = "has a \".\" or \"..\" element";
  const Case cases[] = {
      {"x-2024/1/2/3/4/5-6.ts?token=SECRET", "2024/1/2/3/4/5-6.ts", 1704164645, 6},
      // The first "." ends the number.
      {"x-2024/1/2/3/4/5-6.5.ts?token=SECRET", "2024/1/2/3/4/5-6.5.ts", 1704164645, 6},
      {"-2024/1/2/3/4/5-1e1.ts?", "2024/1/2/3/4/5-1e1.ts", 1704164645, 10},
      {"pre_fix-2024/13/1/0/0/0-3.ts?a-b.c", "2024/13/1/0/0/0-3.ts", 1735689600, 3},
      {"x-2024/xx/1/0/0/0-2.ts?token=SECRET", "2024/xx/1/0/0/0-2.ts", 1701388800, 2},
      {.line = "x-2024/1/2/3/4/5-6.ts", .reason = "has no \"?\""},
      {.line = "x?token=SECRET-2024/1/2/3/4/5-6.ts", .reason = "its first \"-\" after its \"?\""},
      {.line = "x-2024/1/2/3/4/5-6?token=SECRET", .reason = "has no \".\""},
      // name without "-"
      {.line = "x-2024/1/2/3/4/5_6.ts?token=SECRET", .reason = "has no \"-\" before its first \".\""},
      // name's "-" after its "."
      {.line = "x-2024.1/2/3/4/5-6.ts?token=SECRET", .reason = "has no \"-\" before its first \".\""},
      // no prefix: the name is "6.ts"
      {.line = "2024/1/2/3/4/5-6.ts?token=SECRET", .reason = "segment name \"6.ts\" has no \"-\""},
      {.line = "x-2024/1/2/3/4/5-abc.ts?token=SECRET", .reason = "parse duration \"abc\": invalid syntax"},
      {.line = "x-2024/1/2/3/4/5-.ts?token=SECRET", .reason = "parse duration \"\": invalid syntax"},
      // five date-time fields
      {.line = "x-2024/1/2/3/4-6.ts?token=SECRET", .reason = "fewer than six fields"},
      {.line = "?token=SECRET", .reason = "segment name \"\" has no \".\""},
      // Up to an hour after now, and no later.
      {"x-2026/1/1/1/0/0-6.ts?token=SECRET", "2026/1/1/1/0/0-6.ts", kNow + 3600, 6},
      {.line = "x-2026/1/1/1/0/1-6.ts?token=SECRET", .reason = ahead},
      {.line = "x-2100/1/1/0/0/0-6.ts?token=SECRET", .reason = ahead},
      {.line = "x-2024/1/2/3/4/5-6.ts?token=SECRET", .now = 1704164645 - 3601, .reason = ahead},
      // The days of the store's nanosecond time, whatever the current time.
      {"x-1677/9/22/0/0/0-6.ts?token=SECRET", "1677/9/22/0/0/0-6.ts", -9223286400, 6},
      {.line = "x-1677/9/21/23/59/59-6.ts?token=SECRET", .reason = outside},
      {"x-2262/4/10/23/59/59-6.ts?token=SECRET", "2262/4/10/23/59/59-6.ts", 9223286399, 6, kNever},
      {.line = "x-2262/4/11/0/0/0-6.ts?token=SECRET", .now = kNever, .reason = outside},
      {.line = "x-1000000000/1/1/0/0/0-6.ts?token=SECRET", .now = kNever, .reason = outside},
      // Durations: at least 0, and milliseconds that the index's 64-bit
      // integer holds.
      {"x-2024/1/2/3/4/5-0.ts?token=SECRET", "2024/1/2/3/4/5-0.ts", 1704164645, 0},
      {"x-2024/1/2/3/4/5-9223372036854774.ts?token=SECRET", "2024/1/2/3/4/5-9223372036854774.ts", 1704164645,
       9223372036854774},
      {.line = "x-2024/1/2/3/4/5-9223372036854776.ts?token=SECRET", .reason = badDuration},
      {.line = "x-2024/1/2/3/4/5-1e308.ts?token=SECRET", .reason = badDuration},
      {.line = "x-2024/1/2/3/4/5--6.ts?token=SECRET", .reason = badDuration},
      {.line = "x-2024/1/2/3/4/5-nan.ts?token=SECRET", .reason = badDuration},
      {.line = "x-2024/1/2/3/4/5-inf.ts?token=SECRET", .reason = badDuration},
      {.line = "x-2024/1/2/3/4/5--infinity.ts?token=SECRET", .reason = badDuration},
      // No "." or ".." element before the "?"; dots elsewhere are plain text.
      {.line = "../x-2024/1/2/3/4/5-6.ts?token=SECRET", .reason = dotElement},
      {.line = "./x-2024/1/2/3/4/5-6.ts?token=SECRET", .reason = dotElement},
      {.line = "a/../x-2024/1/2/3/4/5-6.ts?token=SECRET", .reason = dotElement},
      {.line = "x-2024/1/2/3/4/5-6.ts/./y?token=SECRET", .reason = dotElement},
      {.line = "x-2024/1/2/3/4/5-6.ts/..?token=SECRET", .reason = dotElement},
      {.line = "x-2024/1/2/3/4/5-6.ts/.?token=SECRET", .reason = dotElement},
      {"x..y/...-2024/1/2/3/4/5-6.ts?a=/../b", "2024/1/2/3/4/5-6.ts", 1704164645, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto [entry, err] = parsePlaylist(c.line, c.now);
    if (!c.reason.empty()) {
      EXPECT_THAT(err.Text(), HasSubstr(c.reason));
      EXPECT_THAT(err.Text(), Not(HasSubstr("SECRET")));
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(entry.Name, c.name);
    EXPECT_EQ(entry.StartTime, c.start);
    EXPECT_EQ(entry.Duration, c.duration);
  }
}

TEST(ParsePlaylistTest, Timestamps) {
  struct Case {
    std::string text;
    std::int64_t want;
    std::string err = "";  // a part of the error's text; "" for none
  };
  const Case cases[] = {
      {"2024/1/2/3/4/5", 1704164645},
      {"2024/01/02/03/04/05/extra/9", 1704164645},
      {"2024/13/1/0/0/0", 1735689600},  // month 13: January next year
      {"2024/3/0/0/0/0", 1709164800},  // day 0: the last of February
      {"2024/1/1/0/0/60", 1704067260},  // second 60: the next minute
      {"2024/2/29/24/0/0", 1709251200},
      {"2024/xx/1/0/0/0", 1701388800},  // a bad field counts as 0
      {"+2024/-1/1/0/0/0", 1698796800},
      {"2024/+-1/1/0/0/0", 1701388800},
      {"1970/1/1/0/0/-1", -1},
      {"99999999999999999999/1/1/0/0/0", -62167219200},  // beyond 64 bits: 0
      {"2024/1/2/3/4", 0, "fewer than six fields"},
      {"", 0, "fewer than six fields"},
      {"9223372036854775807/1/1/0/0/0", 0, "is out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [t, err] = parseTimestamp(c.text);
    if (!c.err.empty()) {
      EXPECT_THAT(err.Text(), HasSubstr(c.err));
      continue;
    }
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(t, c.want);
  }
}

}  // namespace
}  // namespace transfer
