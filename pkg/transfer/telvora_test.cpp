#include <functional>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/transfer/test_helpers.h"
#include "pkg/transfer/flussonic.h"
#include "pkg/transfer/telvora.h"
#include "platform/fmt.h"
#include "platform/testing/rawhttp.h"

namespace transfer {
namespace {

using platform::Error;
using testing::FakePeer;
using testing::LogCapture;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char* kPassword = "s3cret-pass";

class TelvoraTest : public ::testing::Test {
 protected:
  TelvoraTest() { client_ = Telvora{peer_.url("/api/v0/"), "operator", kPassword, "", "42", -1}; }

  // Answers path with a fixed status and body, recording each request.
  void Route(const std::string& path, int status, const std::string& body) {
    peer_.server().Post(path, [this, status, body](const httplib::Request& req, httplib::Response& res) {
      peer_.Record(req);
      res.status = status;
      res.set_content(body, "application/json");
    });
  }

  // Serves the camera list on peer: answer(n, res) answers page n, and
  // each request is recorded. Gives a copy of the client that asks peer.
  Telvora ListOn(FakePeer& peer, std::function<void(int, httplib::Response&)> answer) {
    peer.server().Post("/api/v0/cameras/", [&peer, answer](const httplib::Request& req, httplib::Response& res) {
      peer.Record(req);
      answer(nlohmann::json::parse(req.body).at("page").get<int>(), res);
    });
    Telvora t = client_;
    t.BaseUrl = peer.url("/api/v0/");
    return t;
  }

  // The page numbers peer was asked for, in order.
  static std::vector<int> AskedPages(const FakePeer& peer) {
    std::vector<int> asked;
    for (const auto& s : peer.seen()) asked.push_back(nlohmann::json::parse(s.body).at("page").get<int>());
    return asked;
  }

  // Serves the camera list on the fixture's peer: pages[n] answers page n;
  // a page not listed gets 404.
  void ServePages(std::map<int, std::string> pages) {
    client_ = ListOn(peer_, [pages](int n, httplib::Response& res) {
      auto it = pages.find(n);
      if (it == pages.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/json");
    });
  }

  LogCapture log_;
  FakePeer peer_;
  Telvora client_;
};

// The package's two error values reach their callers as themselves, with
// their texts: a refused login gives "status code is not equal to 200", a
// segment that Flussonic refuses "token invalid". Callers know them by
// identity: an error of the same text from elsewhere is neither.
TEST_F(TelvoraTest, PackageErrorsComeAsThemselves) {
  Route("/api/v0/auth/", 401, "{}");
  const Error refused = client_.getTokenAuth().err;
  EXPECT_EQ(refused, errStatusCodeNot200());
  EXPECT_EQ(refused.Text(), "status code is not equal to 200");

  platform::testing::RawHttpServer flussonic(
      [](const std::string&) { return platform::testing::RawReply("403 Forbidden", "no"); });
  std::vector<std::uint8_t> data;
  const Error token = getTs("7", "x-a.ts?q=1", "127.0.0.1:" + std::to_string(flussonic.port()), data);
  EXPECT_EQ(token, errTokenInvalid());
  EXPECT_EQ(token.Text(), "token invalid");
  EXPECT_FALSE(platform::Is(Error::New("token invalid"), errTokenInvalid()));
  EXPECT_FALSE(platform::Is(Error::New("status code is not equal to 200"), errStatusCodeNot200()));
}

TEST_F(TelvoraTest, RequestHeadersFollowMethodAndAuthorization) {
  auto record = [this](const httplib::Request& req, httplib::Response&) { peer_.Record(req); };
  peer_.server().Get("/r", record);
  peer_.server().Post("/r", record);
  struct Case {
    std::string method, authorization;
    std::optional<std::string> body;
    bool hasAuthorization;
    std::string contentType;
  };
  const Case cases[] = {
      {"POST", "", std::string("{}"), false, "application/json"},
      {"POST", "Bearer b 1", std::string("{}"), true, "application/json"},
      {"GET", "tok", std::nullopt, true, ""},
      {"GET", "", std::nullopt, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.authorization);
    auto [reply, err] = requestURI(c.method, peer_.url("/r"), c.authorization, c.body);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(reply.StatusCode, 200);
    auto seen = peer_.seen().back();
    EXPECT_EQ(seen.Has("Authorization"), c.hasAuthorization);
    if (c.hasAuthorization) {
      EXPECT_EQ(seen.Header("Authorization"), c.authorization);  // no scheme added
    }
    EXPECT_EQ(seen.Has("Content-Type"), !c.contentType.empty());
    EXPECT_EQ(seen.Header("Content-Type"), c.contentType);
  }
}

TEST_F(TelvoraTest, LoginSendsCredentialsAndGivesTheReply) {
  Route("/api/v0/auth/", 200, R"({"token":"T1","user":7})");
  auto [body, err] = client_.getTokenAuth();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(body, R"({"token":"T1","user":7})");
  auto seen = peer_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/v0/auth/");
  EXPECT_EQ(seen[0].body, R"({"username":"operator","password":"s3cret-pass","ttl":86400})");
  EXPECT_FALSE(seen[0].Has("Authorization"));
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");

  // The base URL is used as given: no "/" is put in between.
  Route("/api/v0auth/", 200, "{}");
  Telvora noSlash = client_;
  noSlash.BaseUrl = peer_.url("/api/v0");
  EXPECT_FALSE(noSlash.getTokenAuth().err);
  EXPECT_EQ(peer_.seen().back().target, "/api/v0auth/");
}

TEST_F(TelvoraTest, LoginFailures) {
  Route("/api/v0/auth/", 401, R"({"detail":"bad credentials"})");
  platform::testing::RawHttpServer cut([](const std::string&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"tok");
  });
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::ClosedPort());
  struct Case {
    std::string base;
    bool refused;  // errStatusCodeNot200 expected
    std::string logged;
  };
  const Case cases[] = {
      {peer_.url("/api/v0/"), true, "ERROR Status code: 401, error: 401 Unauthorized"},
      {closed + "/api/v0/", false, "ERROR Error: Post \"" + closed + "/api/v0/auth/\": "},
      {cut.url("/api/v0/"), false, ""},  // a body cut short: the reading error
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    Telvora t = client_;
    t.BaseUrl = c.base;
    std::size_t mark = log_.Mark();
    auto [body, err] = t.getTokenAuth();
    ASSERT_TRUE(err);
    EXPECT_EQ(err == errStatusCodeNot200(), c.refused) << err.Text();
    auto added = log_.Since(mark);
    if (c.logged.empty()) {
      EXPECT_THAT(added, IsEmpty());
    } else {
      ASSERT_EQ(added.size(), 1u);
      EXPECT_EQ(added[0].substr(0, c.logged.size()), c.logged) << added[0];
    }
  }
  EXPECT_THAT(log_.Text(), Not(HasSubstr(kPassword)));
}

TEST_F(TelvoraTest, BearerGoesOnListAndMoveAfterLogin) {
  Route("/api/v0/auth/", 200, R"({"token":"T1"})");
  ServePages({{1, R"({"page":{"current":1,"all":1},
                      "results":[{"number":"7","is_sounding":true,"streams":["rtsp://c/7"]},
                                 {"number":"8","streams":["rtsp://c/8"]}],
                      "extra":{"server":[{"domain":"fl:8080"}],"tariff":[{"dvr_hours":24}]}})"}});
  Route("/api/v0/cameras/edit/", 200, "{}");

  auto [body, err] = client_.getTokenAuth();
  ASSERT_FALSE(err) << err.Text();
  token login;
  ASSERT_FALSE(platform::json::Unmarshal(body, &login));
  client_.BearerToken = "Bearer " + login.Token;

  auto [cameras, lerr] = client_.getAllCameras();
  ASSERT_FALSE(lerr) << lerr.Text();
  ASSERT_EQ(cameras.size(), 2u);
  for (const auto& c : cameras) EXPECT_EQ(c.Token, "Bearer T1");
  EXPECT_FALSE(client_.moveCamera("7", 5));

  auto seen = peer_.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_FALSE(seen[0].Has("Authorization"));
  EXPECT_EQ(seen[1].Header("Authorization"), "Bearer T1");
  EXPECT_EQ(seen[2].Header("Authorization"), "Bearer T1");
}

TEST_F(TelvoraTest, ListRequestBody) {
  ServePages({{1, R"({"page":{"all":2},"results":[{"number":"a","streams":["rtsp://a"]}]})"}, {2, "{}"}});
  ASSERT_FALSE(client_.getAllCameras().err);
  auto seen = peer_.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/api/v0/cameras/");
  EXPECT_EQ(seen[0].body,
            R"({"fields":["number","is_sounding","streams"],"extra":["server","tariff"],"page":1,"token_r_ttl":0,)"
            R"("filters":[{"field":"server_id","lookup":"=","argument":"42"}]})");
  EXPECT_THAT(seen[1].body, HasSubstr(R"("page":2,)"));
}

TEST_F(TelvoraTest, PagedListing) {
  const std::string e1 = R"("extra":{"server":[{"domain":"f1"},{"domain":"fx"}],"tariff":[{"dvr_hours":24},{"dvr_hours":1}]})";
  const std::string e2 = R"("extra":{"server":[{"domain":"f2"}],"tariff":[{"dvr_hours":48}]})";
  auto cam = [](const std::string& n) {
    return R"({"number":")" + n + R"(","is_sounding":true,"streams":["rtsp://)" + n + R"(","rtsp://spare"],)" +
           R"("server":{"domain":"own"},"tariff":{"dvr_hours":99},"token_r":"r"})";
  };
  struct Case {
    std::string name;
    std::map<int, std::string> pages;
    std::vector<int> asked;
    std::string cameras;  // %+v of the list
  };
  const Case cases[] = {
      {"all 2 asks pages 1 and 2",
       {{1, R"({"page":{"current":1,"all":2},"results":[)" + cam("a") + "]," + e1 + "}"},
        {2, R"({"page":{"current":2,"all":2},"results":[)" + cam("b") + "]," + e2 + "}"},
        {3, R"({"page":{"all":2},"results":[)" + cam("c") + "]," + e2 + "}"}},
       {1, 2},
       "[{Name:a DvrDepth:24 Audio:true Server:f1 Stream:rtsp://a} "
       "{Name:b DvrDepth:48 Audio:true Server:f2 Stream:rtsp://b}]"},
      {"all 0 ends after page 1",
       {{1, R"({"page":{"all":0},"results":[)" + cam("a") + "]," + e1 + "}"}, {2, "{}"}},
       {1},
       "[{Name:a DvrDepth:24 Audio:true Server:f1 Stream:rtsp://a}]"},
      {"no page object ends after page 1",
       {{1, R"({"results":[)" + cam("a") + "]," + e1 + "}"}, {2, "{}"}},
       {1},
       "[{Name:a DvrDepth:24 Audio:true Server:f1 Stream:rtsp://a}]"},
      {"a page lacking page and extra keeps the earlier ones; lacking results it adds none",
       {{1, R"({"page":{"all":3},"results":[)" + cam("a") + "]," + e1 + "}"},
        {2, R"({"results":[)" + cam("b") + "]}"},
        {3, "{" + e2 + "}"}},
       {1, 2, 3},
       "[{Name:a DvrDepth:24 Audio:true Server:f1 Stream:rtsp://a} "
       "{Name:b DvrDepth:24 Audio:true Server:f1 Stream:rtsp://b}]"},
      {"every camera of a page takes the first extra server and tariff",
       {{1, R"({"results":[)" + cam("a") + "," + cam("b") + R"(,{"number":"s","streams":["rtsp://s"]}],)" + e1 + "}"}},
       {1},
       "[{Name:a DvrDepth:24 Audio:true Server:f1 Stream:rtsp://a} "
       "{Name:b DvrDepth:24 Audio:true Server:f1 Stream:rtsp://b} "
       "{Name:s DvrDepth:24 Audio:false Server:f1 Stream:rtsp://s}]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer peer;
    Telvora t = ListOn(peer, [&c](int n, httplib::Response& res) { res.set_content(c.pages.at(n), "application/json"); });
    t.BearerToken = "Bearer B";
    auto [cameras, err] = t.getAllCameras();
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(AskedPages(peer), c.asked);
    EXPECT_EQ(platform::fmt::ToString(cameras, true), c.cameras);
  }
}

// Pages that add no new camera: empty ones, or ones that repeat cameras of
// earlier pages. The listing goes on past them while the page count allows,
// but no more than 10 in a row.
TEST_F(TelvoraTest, PagesThatAddNoCamera) {
  auto results = [](const std::vector<std::string>& numbers) {
    std::string out = R"("results":[)";
    for (const auto& n : numbers) {
      out += (out.back() == '[' ? "" : ",") + std::string(R"({"number":")") + n + R"(","streams":["rtsp://)" + n +
             R"("]})";
    }
    return out + R"(],"extra":{"server":[{"domain":"f"}],"tariff":[{"dvr_hours":1}]})";
  };
  auto pages = [](int from, int to) {
    std::vector<int> out;
    for (int n = from; n <= to; ++n) out.push_back(n);
    return out;
  };
  struct Case {
    std::string name;
    std::string all;                                    // the page count every page gives
    std::map<int, std::vector<std::string>> numbers;    // cameras of a page; other pages are empty
    std::vector<std::string> repeated;                  // else: cameras of every page not in numbers
    std::vector<int> asked;
    std::string cameras;
    std::vector<std::string> warned;
  };
  const Case cases[] = {
      {"an empty page before the last", "3", {{1, {"a"}}, {3, {"b"}}}, {}, {1, 2, 3}, "a b", {}},
      {"nine empty pages, then a camera", "11", {{1, {"a"}}, {11, {"b"}}}, {}, pages(1, 11), "a b", {}},
      {"an empty last page", "2", {{1, {"a"}}}, {}, {1, 2}, "a", {}},
      {"ten empty pages end the list where it ends", "11", {{1, {"a"}}}, {}, pages(1, 11), "a", {}},
      {"a billion pages, empty after the first", "1000000000", {{1, {"a"}}}, {}, pages(1, 11), "a",
       {"WARN camera list: 10 pages in a row up to page 11 add no new camera though the list gives 1000000000 "
        "pages; the listing ends there"}},
      {"a billion pages, all empty", "1000000000", {}, {}, pages(1, 10), "",
       {"WARN camera list: 10 pages in a row up to page 10 add no new camera though the list gives 1000000000 "
        "pages; the listing ends there"}},
      {"a billion pages, all the same two cameras", "1000000000", {}, {"a", "b"}, pages(1, 11), "a b",
       {"WARN camera list: 10 pages in a row up to page 11 add no new camera though the list gives 1000000000 "
        "pages; the listing ends there"}},
      // A camera left out still counts as new: its page is no repetition.
      {"new cameras that are left out", "12", {{1, {"a"}}, {2, {"../x"}}, {12, {"b"}}}, {}, pages(1, 12), "a b", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer peer;
    Telvora t = ListOn(peer, [&](int n, httplib::Response& res) {
      // A client that follows the count fails here rather than asking on.
      if (n > 12) {
        res.status = 404;
        return;
      }
      auto it = c.numbers.find(n);
      const std::vector<std::string> numbers = it != c.numbers.end() ? it->second : c.repeated;
      res.set_content(R"({"page":{"all":)" + c.all + "}," + results(numbers) + "}", "application/json");
    });
    std::size_t mark = log_.Mark();
    auto [cameras, err] = t.getAllCameras();
    ASSERT_FALSE(err) << err.Text();
    std::string names;
    for (const auto& camera : cameras) names += (names.empty() ? "" : " ") + camera.Name;
    EXPECT_EQ(names, c.cameras);
    EXPECT_EQ(AskedPages(peer), c.asked);
    std::vector<std::string> warned;
    for (const auto& l : log_.Since(mark)) {
      if (l.rfind("WARN", 0) == 0) warned.push_back(l);
    }
    EXPECT_THAT(warned, ElementsAreArray(c.warned));
  }
}

TEST_F(TelvoraTest, CamerasThatCannotBeDescribedAreLeftOut) {
  ServePages({{1, R"({"page":{"all":2},"results":[{"number":"a","streams":[]},{"number":"b","streams":["rtsp://b"]}],
                      "extra":{"server":[{"domain":"f1"}],"tariff":[{"dvr_hours":24}]}})"},
              {2, R"({"results":[{"number":"c","streams":["rtsp://c"]}],"extra":{"server":[],"tariff":[]}})"}});
  auto [cameras, err] = client_.getAllCameras();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(platform::fmt::ToString(cameras, true), "[{Name:b DvrDepth:24 Audio:false Server:f1 Stream:rtsp://b}]");
  EXPECT_THAT(log_.Lines(), ElementsAre("ERROR camera a left out: no source stream",
                                        "ERROR camera c left out: page 2 lists no server or tariff"));
}

TEST_F(TelvoraTest, AFailedPageFailsTheWholeListing) {
  // Page n lists camera n.
  auto page = [](int n) {
    return R"({"page":{"all":3},"results":[{"number":")" + std::to_string(n) + R"(","streams":["rtsp://a"]}],
              "extra":{"server":[{"domain":"f"}],"tariff":[{"dvr_hours":1}]}})";
  };
  struct Case {
    std::string name;
    int status;
    std::string third;
    bool refused;
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {"refused", 500, "boom", true, {"ERROR Status code: 500 Internal Server Error", "INFO Res: boom"}},
      {"undecodable", 200, R"({"page":{"all":"3"}})", false,
       {"ERROR Error: json: cannot decode string into field page.all of type int64"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer peer;
    Telvora t = ListOn(peer, [&](int n, httplib::Response& res) {
      res.status = n == 3 ? c.status : 200;
      res.set_content(n == 3 ? c.third : page(n), "text/plain");
    });
    std::size_t mark = log_.Mark();
    auto [cameras, err] = t.getAllCameras();
    ASSERT_TRUE(err);
    EXPECT_EQ(err == errStatusCodeNot200(), c.refused) << err.Text();
    EXPECT_THAT(cameras, IsEmpty());
    EXPECT_EQ(peer.seen().size(), 3u);
    EXPECT_THAT(log_.Since(mark), ElementsAreArray(c.logged));
  }
}

TEST_F(TelvoraTest, FlussonicTokenIgnoresStatusAndTakesTheFirst) {
  struct Case {
    int status;
    std::string reply;
    std::string token;  // "" : an error
  };
  const Case cases[] = {
      {200, R"({"results":[{"token":"first"},{"token":"second"}]})", "first"},
      {401, R"({"results":[{"token":"anyway"}]})", "anyway"},
      {200, R"({"results":[]})", ""},
      {200, R"({"detail":"no"})", ""},
      {500, "not json", ""},
      {200, R"({"results":[{"token":5}]})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    FakePeer peer;
    peer.server().Post("/api/v0/cameras/tokens/", [&](const httplib::Request& req, httplib::Response& res) {
      peer.Record(req);
      res.status = c.status;
      res.set_content(c.reply, "application/json");
    });
    Telvora t = client_;
    t.BaseUrl = peer.url("/api/v0/");
    auto [tok, err] = t.getTokenR("7", "Bearer cam");
    if (c.token.empty()) {
      EXPECT_TRUE(err);
    } else {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(tok, c.token);
    }
    auto seen = peer.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, R"({"camera_numbers":["7"],"token_type":"R","duration":2800,"start":1})");
    EXPECT_EQ(seen[0].Header("Authorization"), "Bearer cam");
  }
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

TEST_F(TelvoraTest, MoveCamera) {
  client_.BearerToken = "Bearer B";
  Route("/api/v0/cameras/edit/", 200, "");
  EXPECT_FALSE(client_.moveCamera("7", 0));
  auto seen = peer_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"number":"7","server_id":0})");
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer B");
  EXPECT_THAT(log_.Lines(), IsEmpty());

  FakePeer refusing;
  refusing.server().Post("/api/v0/cameras/edit/", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content(R"({"detail":"no such camera"})", "application/json");
  });
  client_.BaseUrl = refusing.url("/api/v0/");
  std::size_t mark = log_.Mark();
  EXPECT_EQ(client_.moveCamera("7", 12), errStatusCodeNot200());
  EXPECT_THAT(log_.Since(mark),
              ElementsAre("ERROR Status code: 404 Not Found", R"(INFO Res: {"detail":"no such camera"})"));
}

TEST_F(TelvoraTest, RefusalsAreLoggedWithTheBearerMasked) {
  // Logged in as the import does it: the bearer value and its token are
  // known secrets from then on.
  client_.BearerToken = "Bearer L0gin-T0k";
  platform::redact::AddSecret(client_.BearerToken);
  platform::redact::AddSecret("L0gin-T0k");
  // The service echoes what it was sent, with and without the scheme word.
  auto echo = [this](const httplib::Request& req, httplib::Response& res) {
    peer_.Record(req);
    res.status = 401;
    const std::string auth = req.get_header_value("Authorization");
    res.set_content(R"({"detail":")" + auth + R"( expired","token":")" + auth.substr(7) + R"("})", "application/json");
  };
  peer_.server().Post("/api/v0/cameras/", echo);
  peer_.server().Post("/api/v0/cameras/edit/", echo);

  EXPECT_EQ(client_.getAllCameras().err, errStatusCodeNot200());
  EXPECT_EQ(client_.moveCamera("7", 5), errStatusCodeNot200());
  const std::string res = R"(INFO Res: {"detail":"****** expired","token":"******"})";
  EXPECT_THAT(log_.Lines(), ElementsAre("ERROR Status code: 401 Unauthorized", res,
                                        "ERROR Status code: 401 Unauthorized", res));
  EXPECT_THAT(log_.Text(), Not(HasSubstr("L0gin-T0k")));
}

// A stream URL is only whole in the list: its password is kept from there,
// also where a blank or a quote would end the URL in a line.
TEST_F(TelvoraTest, ListedStreamPasswordsAreKept) {
  ServePages({{1, R"({"results":[{"number":"a",
                                    "streams":["rtsp://admin:Tv ls\"7@10.0.0.9/a","rtsp://admin:Tv\tsp8@10.0.0.9/b"]}],
                      "extra":{"server":[{"domain":"f1"}],"tariff":[{"dvr_hours":24}]}})"}});
  ASSERT_FALSE(client_.getAllCameras().err);
  EXPECT_EQ(platform::redact::Redacted("[rtsp://admin:Tv ls\"7@10.0.0.9/a] import; rtsp://admin:Tv\tsp8@10.0.0.9/b"),
            "[rtsp://admin:******@10.0.0.9/a] import; rtsp://admin:******@10.0.0.9/b");
}

}  // namespace
}  // namespace transfer
