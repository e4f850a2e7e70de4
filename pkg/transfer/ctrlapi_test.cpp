#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/transfer/test_helpers.h"
#include "pkg/transfer/ctrlapi.h"

namespace transfer {
namespace {

using testing::FakePeer;
using testing::LogCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

TEST(Base64Test, StandardAlphabetWithPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\xfd", 3), "//79"},
      {std::string("\0", 1), "AA=="},
      {"mu:x:p:w", "bXU6eDpwOnc="},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(base64Encode(in), want) << in;
}

// A control API on a loopback port for the life of the fixture.
class ControlApiTest : public ::testing::Test {
 protected:
  ControlApiTest() {
    peer_.server().Post("/api/ctrl/stream", [this](const httplib::Request& req, httplib::Response& res) {
      peer_.Record(req);
      res.status = status_;
      res.set_content(R"({"code":0})", "application/json");
    });
    setControlURLForTest(peer_.url("/api/ctrl/stream"));
    setControlCredentials("mu:x", "p:w");
  }
  ~ControlApiTest() override { setControlURLForTest(std::string(kControlURL)); }

  LogCapture log_;
  FakePeer peer_;
  int status_ = 200;
};

TEST_F(ControlApiTest, CreationRequest) {
  const Cameras camera{"7", "Bearer B", 0, false, "fl:80", "rtsp://admin:cam-pw@10.0.0.7/live"};
  EXPECT_FALSE(startCamera(camera));
  auto seen = peer_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/ctrl/stream");
  // Nothing is left out, zero and false included.
  EXPECT_EQ(seen[0].body,
            R"({"url":"rtsp://admin:cam-pw@10.0.0.7/live","stream_name":"7","auth_backend_name":"orvik",)"
            R"("dvr_depth_hour":0,"encode_audio":false,"state":"active"})");
  // Only the first colon of "mu:x:p:w" separates name and password for the
  // server; the client sends the text as it is.
  EXPECT_EQ(seen[0].Header("Authorization"), "basic bXU6eDpwOnc=");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  EXPECT_THAT(log_.Lines(), ElementsAre("DEBUG {Url:rtsp://admin:******@10.0.0.7/live StreamName:7 "
                                        "AuthBackendName:orvik DvrDepthHour:0 EncodeAudio:false State:active}"));

  EXPECT_FALSE(startCamera(Cameras{"8", "", 24, true, "", "rtsp://c/8"}));
  EXPECT_THAT(peer_.seen().back().body, HasSubstr(R"("dvr_depth_hour":24,"encode_audio":true,)"));
}

TEST_F(ControlApiTest, AnyReplyIsDone) {
  struct Case {
    int status;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {200, {}},
      {400, {}},
      {500, {"ERROR Status code: 500 Internal Server Error"}},
      {401, {"ERROR Status code: 401 Unauthorized"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    status_ = c.status;
    std::size_t mark = log_.Mark();
    EXPECT_FALSE(startCamera(Cameras{"7", "", 1, true, "", "rtsp://c/7"}));
    std::vector<std::string> errors;
    for (const auto& l : log_.Since(mark)) {
      if (l.rfind("DEBUG ", 0) != 0) errors.push_back(l);
    }
    EXPECT_EQ(errors, c.errors);
  }
}

TEST_F(ControlApiTest, NoServerIsAnError) {
  const std::string url = "http://127.0.0.1:" + std::to_string(testing::ClosedPort()) + "/api/ctrl/stream";
  setControlURLForTest(url);
  platform::Error err = startCamera(Cameras{"7", "", 1, true, "", "rtsp://c/7"});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("Post \"" + url + "\": "));
  EXPECT_THAT(log_.Text(), Not(HasSubstr("bXU6eDpwOnc=")));
  EXPECT_THAT(log_.Text(), Not(HasSubstr("p:w")));
}

TEST_F(ControlApiTest, RequestThatCannotBeBuiltIsLogged) {
  auto [reply, err] = requestPelorn("POST", "http://bad host/api/ctrl/stream", std::string("{}"));
  ASSERT_TRUE(err);
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("ERROR Error new request: parse \"http://bad host/api/ctrl/stream\": "));
  EXPECT_THAT(peer_.seen(), IsEmpty());
}

}  // namespace
}  // namespace transfer
