// Tests of the whole import (Transfer) against one fake peer that plays the
// camera service, the Flussonic server and the pelorn control API.
#include <dlfcn.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/dvr/hls_dvr_testing.h"
#include "pkg/hls/hls.h"
#include "pkg/transfer/test_helpers.h"
#include "pkg/transfer/ctrlapi.h"
#include "pkg/transfer/driver.h"
#include "pkg/transfer/transfer.h"
#include "platform/fmt.h"
#include "platform/testing/rawhttp.h"

namespace transfer {
namespace {

// A fault to force into one request: once the request whose URL holds
// forcedUrl has been performed, forcedThrow runs, once.
std::mutex forcedMu;
std::string forcedUrl;
std::function<void()> forcedThrow;

void ThrowAfterRequest(std::string url, std::function<void()> raise) {
  std::lock_guard<std::mutex> lock(forcedMu);
  forcedUrl = std::move(url);
  forcedThrow = std::move(raise);
}

std::function<void()> TakeForcedThrow(std::string_view url) {
  std::lock_guard<std::mutex> lock(forcedMu);
  if (!forcedThrow || url.find(forcedUrl) == std::string_view::npos) return {};
  return std::exchange(forcedThrow, {});
}

}  // namespace
}  // namespace transfer

// This program's curl_easy_perform stands in front of libcurl's, so that a
// test can make one request throw after its reply has come in, as an
// allocation that fails while a reply is taken in would. Every other
// request passes straight through.
extern "C" CURLcode curl_easy_perform(CURL* handle) {
  static const auto real = reinterpret_cast<CURLcode (*)(CURL*)>(::dlsym(RTLD_NEXT, "curl_easy_perform"));
  const CURLcode rc = real(handle);
  char* url = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr) {
    if (auto raise = transfer::TakeForcedThrow(url)) raise();
  }
  return rc;
}

namespace transfer {
namespace {

using nlohmann::json;
using testing::FakePeer;
using testing::LogCapture;
using testing::Seen;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

constexpr const char* kPassword = "pw-9x-secret";
constexpr const char* kLoginToken = "login-tok-5e1";
constexpr const char* kCameraPassword = "cam-pw-77q";
// 2024-01-02 03:00:00 UTC: every camera's archive starts here; its
// segments follow 10, 20, ... seconds later.
constexpr std::int64_t kT0 = 1704164400;

// The playlist line of a camera's segment k (counted from 1).
std::string SegmentLine(int k) { return "seg-2024/1/2/3/0/" + std::to_string(10 * k) + "-10.ts"; }
// What Flussonic answers for it: bytes that no other segment has, after
// the MPEG-TS sync byte.
std::string SegmentBytes(const std::string& camera, const std::string& line) {
  std::string tag = "<" + camera + ":" + line + ">";
  std::string out = "\x47";
  while (out.size() < 400) out += tag;
  return out;
}

// The three peers of an import. The members up to the private part script
// them and are set before Transfer runs.
class Peers {
 public:
  int authStatus = 200;
  std::string authBody = std::string(R"({"token":")") + kLoginToken + R"("})";
  int listStatus = 200;
  std::vector<std::string> cameras;  // numbers, in list order
  std::size_t pageSize = 0;          // cameras per page; 0: all on one
  std::map<int, std::int64_t> pageDepth;  // dvr_hours of a page; else 24
  std::map<std::string, std::string> streams;  // else rtsp://src.example/<number>
  std::string domain;                // the Flussonic host the list names; else this peer
  int segments = 1;                  // per camera
  // Cameras whose move is refused with 403 and a body that echoes the
  // request's Authorization value.
  std::set<std::string> refusedMoves;
  // How a camera's import fails: "segment" (answered 500) or "ranges"
  // (answered 404).
  std::map<std::string, std::string> failing;
  // The first playlist request of these cameras is answered only once
  // waitFor imports run at the same time or waitFor of these requests have
  // come, or after waitUpTo.
  std::set<std::string> waiting;
  int waitFor = 0;
  std::chrono::milliseconds waitUpTo{0};
  // Each creation, with the rows of the camera's index at that moment, and
  // each move is also written to standard error: "created 101 (1 rows)",
  // "moved 101". For tests whose process ends.
  bool echo = false;

  Peers() {
    auto& s = peer_.server();
    s.Post("/api/v0/auth/", [this](const httplib::Request& req, httplib::Response& res) {
      peer_.Record(req);
      res.status = authStatus;
      res.set_content(authBody, "application/json");
    });
    s.Post("/api/v0/cameras/", [this](const httplib::Request& req, httplib::Response& res) {
      peer_.Record(req);
      res.status = listStatus;
      const auto number = json::parse(req.body).at("page").get<std::size_t>();
      const std::size_t size = pageSize == 0 ? std::max<std::size_t>(cameras.size(), 1) : pageSize;
      const std::size_t pages = std::max<std::size_t>((cameras.size() + size - 1) / size, 1);
      json results = json::array();
      for (std::size_t i = (number - 1) * size; i < cameras.size() && i < number * size; ++i) {
        auto stream = streams.find(cameras[i]);
        results.push_back(
            {{"number", cameras[i]},
             {"is_sounding", i % 2 == 0},
             {"streams", {stream == streams.end() ? "rtsp://src.example/" + cameras[i] : stream->second}}});
      }
      auto depth = pageDepth.find(static_cast<int>(number));
      json page = {{"page", {{"current", number}, {"all", pages}}},
                   {"results", results},
                   {"extra",
                    {{"server", {{{"domain", domain.empty() ? peer_.host() : domain}}}},
                     {"tariff", {{{"dvr_hours", depth == pageDepth.end() ? 24 : depth->second}}}}}}};
      res.set_content(page.dump(), "application/json");
    });
    // An import begins with its first token request and ends with its move.
    s.Post("/api/v0/cameras/tokens/", [this](const httplib::Request& req, httplib::Response& res) {
      peer_.Record(req);
      const std::string camera = json::parse(req.body).at("camera_numbers").at(0);
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (started_.insert(camera).second) {
          events_.push_back("start " + camera);
          maxActive_ = std::max(maxActive_, ++active_);
          cv_.notify_all();
        }
      }
      res.set_content(R"({"results":[{"token":"flus-tok-)" + camera + R"("}]})", "application/json");
    });
    s.Post("/api/v0/cameras/edit/", [this](const httplib::Request& req, httplib::Response& res) {
      peer_.Record(req);
      const std::string camera = json::parse(req.body).at("number");
      {
        std::lock_guard<std::mutex> lock(mu_);
        events_.push_back("end " + camera);
        --active_;
      }
      if (echo) std::fprintf(stderr, "moved %s\n", camera.c_str());
      if (refusedMoves.count(camera) != 0) {
        res.status = 403;
        const std::string auth = req.get_header_value("Authorization");
        res.set_content(json{{"detail", auth + " may not move " + camera}, {"token", auth.substr(7)}}.dump(),
                        "application/json");
        return;
      }
      res.set_content("{}", "application/json");
    });
    s.Post("/api/ctrl/stream", [this](const httplib::Request& req, httplib::Response& res) {
      peer_.Record(req);
      if (echo) {
        const std::string camera = json::parse(req.body).at("stream_name");
        std::fprintf(stderr, "created %s (%d rows)\n", camera.c_str(), Rows(camera));
      }
      res.set_content(R"({"code":0})", "application/json");
    });
    s.Get(R"(/([^/]+)/recording_status\.json)", [this](const httplib::Request& req, httplib::Response& res) {
      peer_.Record(req);
      const std::string camera = req.matches[1];
      res.status = Failing(camera) == "ranges" ? 404 : 200;
      res.set_content(json{{camera, {{"from", kT0}}}}.dump(), "application/json");
    });
    s.Get(R"(/([^/]+)/tracks-v1a1/archive-(-?\d+)-now\.m3u8)", [this](const httplib::Request& req,
                                                                   httplib::Response& res) {
      peer_.Record(req);
      const std::string camera = req.matches[1];
      {
        std::unique_lock<std::mutex> lock(mu_);
        if (waiting.count(camera) != 0 && waited_.insert(camera).second) {
          cv_.notify_all();
          cv_.wait_for(lock, waitUpTo,
                       [this] { return active_ >= waitFor || static_cast<int>(waited_.size()) >= waitFor; });
        }
      }
      std::string body = "#EXTM3U\n";
      if (std::stoll(req.matches[2]) == kT0) {
        for (int k = 1; k <= segments; ++k) body += SegmentLine(k) + "?token=" + req.get_param_value("token") + "\n";
      }
      res.set_content(body, "application/vnd.apple.mpegurl");
    });
    s.Get(R"(/([^/]+)/tracks-v1a1/(seg-.+))", [this](const httplib::Request& req, httplib::Response& res) {
      peer_.Record(req);
      res.status = Failing(req.matches[1]) == "segment" ? 500 : 200;
      res.set_content(SegmentBytes(req.matches[1], req.matches[2]), "video/mp2t");
    });
    // Whatever else comes is seen too.
    auto other = [this](const httplib::Request& req, httplib::Response& res) {
      peer_.Record(req);
      res.status = 404;
    };
    s.Get(".*", other);
    s.Post(".*", other);

    paths = {(dir_.path() / "out").string(), (dir_.path() / "idx").string()};
    client = Telvora{peer_.url("/api/v0/"), "operator", kPassword, "", "42", 9};
    setControlURLForTest(peer_.url("/api/ctrl/stream"));
  }
  ~Peers() { setControlURLForTest(std::string(kControlURL)); }
  Peers(const Peers&) = delete;
  Peers& operator=(const Peers&) = delete;

  ArchivePaths paths;
  Telvora client;

  void Run(const std::string& pcount) { Transfer(pcount, "mu", "mp", paths, client); }

  std::vector<std::string> Targets() const {
    std::vector<std::string> out;
    for (const auto& s : peer_.seen()) out.push_back(s.target);
    return out;
  }
  std::vector<Seen> Requests(const std::string& prefix) const {
    std::vector<Seen> out;
    for (const auto& s : peer_.seen()) {
      if (s.target.rfind(prefix, 0) == 0) out.push_back(s);
    }
    return out;
  }
  // The stream names of the cameras created on the pelorn server.
  std::vector<std::string> Created() const {
    std::vector<std::string> out;
    for (const auto& s : Requests("/api/ctrl/stream")) out.push_back(json::parse(s.body).at("stream_name"));
    return out;
  }
  // The index rows of one camera; -1 when it has no index.
  int Rows(const std::string& camera) const {
    const auto db = dir_.path() / "idx" / camera / "db.sqlite";
    if (!std::filesystem::exists(db)) return -1;
    return static_cast<int>(dvr::testing::IndexRows(db).size());
  }
  // Rows of the camera whose bytes in the hour file are not those of the
  // segment that the row's start time names.
  std::vector<std::string> ForeignRows(const std::string& camera) const {
    std::vector<std::string> bad;
    for (const auto& [ms, id, offset, size, duration, file] :
         dvr::testing::IndexRows(dir_.path() / "idx" / camera / "db.sqlite")) {
      const std::string hour = platform::testing::ReadFileText(dir_.path() / "out" / camera / file);
      const std::string want = SegmentBytes(camera, SegmentLine(static_cast<int>((ms / 1000 - kT0) / 10)));
      const bool inside = offset >= 0 && size >= 0 && static_cast<std::size_t>(offset + size) <= hour.size();
      if (!inside || hour.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(size)) != want) {
        bad.push_back(std::to_string(ms) + " at " + std::to_string(offset));
      }
    }
    return bad;
  }
  // Everything below the archive and index roots, relative to them.
  std::vector<std::string> StoreEntries() const {
    std::vector<std::string> out;
    for (const char* root : {"out", "idx"}) {
      if (!std::filesystem::exists(dir_.path() / root)) continue;
      for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path() / root)) {
        out.push_back(std::filesystem::relative(e.path(), dir_.path()).string());
      }
    }
    return out;
  }
  std::string Host() const { return peer_.host(); }
  std::vector<std::string> Events() const {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  int MaxActive() const {
    std::lock_guard<std::mutex> lock(mu_);
    return maxActive_;
  }

 private:
  std::string Failing(const std::string& camera) const {
    auto it = failing.find(camera);
    return it == failing.end() ? "" : it->second;
  }

  platform::testing::TempDir dir_{"driver_test_"};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> started_;
  std::vector<std::string> events_;
  int active_ = 0;
  int maxActive_ = 0;
  std::set<std::string> waited_;
  // Last, so that it stops before the script it reads goes away.
  FakePeer peer_;
};

class DriverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { hls::SetUseMemoryAsDiskFlag(true); }

  LogCapture log_;
};

TEST_F(DriverTest, NoImportWithoutLoginAndList) {
  struct Case {
    std::string name;
    std::function<void(Peers&)> setup;
    std::string last;  // start of the last log line
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      {"login refused", [](Peers& p) { p.authStatus = 401; }, "ERROR error: status code is not equal to 200",
       {"/api/v0/auth/"}},
      {"login reply not JSON", [](Peers& p) { p.authBody = "<html>token</html>"; }, "ERROR Error unmarshal: ",
       {"/api/v0/auth/"}},
      {"list refused",
       [](Peers& p) {
         p.cameras = {"101"};
         p.listStatus = 500;
       },
       "ERROR Error get all cameras: status code is not equal to 200", {"/api/v0/auth/", "/api/v0/cameras/"}},
      {"empty list", [](Peers&) {}, "INFO All cameras: []", {"/api/v0/auth/", "/api/v0/cameras/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peers peers;
    c.setup(peers);
    std::size_t mark = log_.Mark();
    peers.Run("2");
    auto lines = log_.Since(mark);
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(), StartsWith(c.last));
    EXPECT_EQ(peers.Targets(), c.asked);
  }
  EXPECT_THAT(log_.Text(), Not(HasSubstr(kPassword)));
}

TEST_F(DriverTest, PcountBoundsTheImportsRunningAtOnce) {
  struct Case {
    std::string pcount;
    int atOnce;
  };
  const Case cases[] = {{"1", 1}, {"two", 1}, {"0", 1}, {"", 1}, {"3", 3}, {"10", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE("pcount \"" + c.pcount + "\"");
    Peers peers;
    peers.cameras = {"101", "102", "103"};
    if (c.atOnce == 1) {
      // A second import starting while the first runs would be seen here.
      peers.waiting = {"101"};
      peers.waitFor = 2;
      peers.waitUpTo = std::chrono::milliseconds(300);
    } else {
      // No import goes on before all have come this far.
      peers.waiting = {"101", "102", "103"};
      peers.waitFor = c.atOnce;
      peers.waitUpTo = std::chrono::seconds(20);
    }
    peers.Run(c.pcount);
    EXPECT_EQ(peers.MaxActive(), c.atOnce);
    // A finished import gives its thread back rather than keeping it to
    // the end of the run.
    EXPECT_EQ(taskThreadPeakForTest(), c.atOnce);
    if (c.atOnce == 1) {
      EXPECT_THAT(peers.Events(),
                  ElementsAre("start 101", "end 101", "start 102", "end 102", "start 103", "end 103"));
    }
    EXPECT_THAT(peers.Created(), UnorderedElementsAre("101", "102", "103"));
    for (const auto& camera : {"101", "102", "103"}) EXPECT_EQ(peers.Rows(camera), 1) << camera;
  }
}

TEST_F(DriverTest, FailingCamerasAreNamedAndTheOthersImport) {
  Peers peers;
  peers.cameras = {"101", "102", "103", "104"};
  peers.failing = {{"102", "segment"}, {"103", "ranges"}};
  peers.streams = {{"102", std::string("rtsp://viewer:") + kCameraPassword + "@src.example/102"}};
  peers.refusedMoves = {"104"};
  peers.Run("4");

  const std::string h = peers.Host();
  auto lines = log_.Lines();
  // The camera's password is masked as in the lines below.
  EXPECT_THAT(lines, ::testing::Contains("INFO All cameras: [{Name:101 DvrDepth:24 Audio:true Server:" + h +
                                         " Stream:rtsp://src.example/101} {Name:102 DvrDepth:24 Audio:false Server:" +
                                         h + " Stream:rtsp://viewer:******@src.example/102}" +
                                         " {Name:103 DvrDepth:24 Audio:true Server:" + h +
                                         " Stream:rtsp://src.example/103} {Name:104 DvrDepth:24 Audio:false Server:" +
                                         h + " Stream:rtsp://src.example/104}]"));
  std::vector<std::string> failed;
  for (const auto& l : lines) {
    if (l.find("import cam") != std::string::npos) failed.push_back(l);
  }
  // Each line names its camera's source and that camera's own error.
  EXPECT_THAT(failed, UnorderedElementsAre(
                          "ERROR [rtsp://viewer:******@src.example/102] import cam: get play list: status code is "
                          "not equal to 200",
                          "ERROR [rtsp://src.example/103] import cam: get ranges: get recording status status 404"));
  EXPECT_EQ(peers.Rows("101"), 1);
  EXPECT_EQ(peers.Rows("102"), 0);
  EXPECT_EQ(peers.Rows("103"), -1);
  EXPECT_EQ(peers.Rows("104"), 1);
  EXPECT_THAT(peers.Created(), UnorderedElementsAre("101", "102", "103", "104"));
  EXPECT_THAT(peers.Requests("/api/v0/cameras/edit/"), SizeIs(4));

  // The login's bearer value goes to the camera service only.
  for (const auto& s : peers.Requests("/api/v0/cameras/tokens/")) {
    EXPECT_EQ(s.Header("Authorization"), std::string("Bearer ") + kLoginToken);
  }
  for (const auto& s : peers.Requests("/api/ctrl/stream")) EXPECT_EQ(s.Header("Authorization"), "basic bXU6bXA=");
  // A refusal that echoes the bearer value is logged with it masked.
  EXPECT_THAT(lines, ::testing::Contains(R"(INFO Res: {"detail":"****** may not move 104","token":"******"})"));
  const std::string text = log_.Text();
  EXPECT_THAT(text, Not(HasSubstr(kLoginToken)));
  EXPECT_THAT(text, Not(HasSubstr(kPassword)));
  EXPECT_THAT(text, Not(HasSubstr(kCameraPassword)));
}

TEST_F(DriverTest, AnExceptionEndsItsCameraAlone) {
  struct Case {
    std::string name;
    std::function<void()> raise;
    std::string error;
  };
  const Case cases[] = {
      {"out of memory", [] { throw std::bad_alloc(); }, "exception std::bad_alloc: std::bad_alloc"},
      {"not a std::exception", [] { throw 7; }, "exception int"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peers peers;
    peers.cameras = {"101", "102", "103"};
    peers.segments = 5;
    // 102's third segment comes in, then its import throws.
    ThrowAfterRequest("/102/tracks-v1a1/" + SegmentLine(3) + "?", c.raise);
    std::size_t mark = log_.Mark();
    // One thread imports the three cameras one after another.
    peers.Run("1");

    std::vector<std::string> failed;
    for (const auto& l : log_.Since(mark)) {
      if (l.find("import cam") != std::string::npos) failed.push_back(l);
    }
    EXPECT_THAT(failed, ElementsAre("ERROR [rtsp://src.example/102] import cam: " + c.error));
    // The two segments before it are in the index, and 103 came after it.
    EXPECT_EQ(peers.Rows("101"), 5);
    EXPECT_EQ(peers.Rows("102"), 2);
    EXPECT_THAT(peers.ForeignRows("102"), ::testing::IsEmpty());
    EXPECT_EQ(peers.Rows("103"), 5);
    EXPECT_THAT(peers.Created(), ElementsAre("101", "102", "103"));
    EXPECT_THAT(peers.Events(),
                ElementsAre("start 101", "end 101", "start 102", "end 102", "start 103", "end 103"));
  }
}

// What a camera's last steps throw is logged as the failure of the step that
// threw it; the camera's move still comes after a creation that threw, and
// the other cameras go on.
TEST_F(DriverTest, AnExceptionInTheLastStepsIsLoggedAndGoesNoFurther) {
  struct Case {
    std::string name;
    std::string url;  // the request after which the step throws
    std::function<void()> raise;
    std::string logged;
  };
  const Case cases[] = {
      {"out of memory in the creation", "/api/ctrl/stream", [] { throw std::bad_alloc(); },
       "ERROR [101] create camera on pelorn server: exception std::bad_alloc: std::bad_alloc"},
      {"not a std::exception in the creation", "/api/ctrl/stream", [] { throw 7; },
       "ERROR [101] create camera on pelorn server: exception int"},
      {"not a std::exception in the move", "/api/v0/cameras/edit/", [] { throw 2.5; },
       "ERROR [101] update server id in telvora: exception double"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peers peers;
    peers.cameras = {"101", "102"};
    peers.segments = 2;
    ThrowAfterRequest(c.url, c.raise);
    std::size_t mark = log_.Mark();
    peers.Run("1");
    auto lines = log_.Since(mark);
    EXPECT_THAT(lines, Contains(c.logged));
    for (const auto& l : lines) EXPECT_EQ(l.find("import cam"), std::string::npos) << l;
    EXPECT_EQ(peers.Rows("101"), 2);
    EXPECT_EQ(peers.Rows("102"), 2);
    EXPECT_THAT(peers.Created(), ElementsAre("101", "102"));
    EXPECT_THAT(peers.Events(), ElementsAre("start 101", "end 101", "start 102", "end 102"));
  }
}

// A panic entry in a camera's last steps ends the process: no step turns it
// into a logged failure.
TEST_F(DriverTest, APanicInTheLastStepsEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto import = [] {
    Peers peers;
    peers.cameras = {"101", "102"};
    ThrowAfterRequest("/api/ctrl/stream", [] { Log()->Panicf("control API %s", "gone"); });
    peers.Run("1");
  };
  EXPECT_EXIT(import(), ::testing::KilledBySignal(SIGABRT), "PanicError.*control API gone");
}

// A panic entry in a camera's import unwinds the camera's task first: its
// store stops (its rows reach the index), the camera is created and moved,
// and only then does the process end; the next camera never starts.
TEST_F(DriverTest, APanicInAnImportRunsItsLastStepsThenEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto import = [] {
    Peers peers;
    peers.cameras = {"101", "102"};
    peers.segments = 3;
    peers.echo = true;
    // 101's second segment comes in, then a panic entry.
    ThrowAfterRequest("/101/tracks-v1a1/" + SegmentLine(2) + "?", [] { Log()->Panicf("segment %s", "lost"); });
    peers.Run("1");
  };
  EXPECT_EXIT(import(), ::testing::KilledBySignal(SIGABRT),
              "created 101 \\(1 rows\\)\nmoved 101\n.*PanicError.*segment lost");
}

// Sets the soft limit on open files for the life of the object.
class OpenFilesLimit {
 public:
  explicit OpenFilesLimit(rlim_t soft) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~OpenFilesLimit() { EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &saved_), 0); }
  OpenFilesLimit(const OpenFilesLimit&) = delete;
  OpenFilesLimit& operator=(const OpenFilesLimit&) = delete;

 private:
  rlimit saved_{};
};

TEST_F(DriverTest, ImportThreadsStayWithinTheOpenFilesLimit) {
  Peers peers;
  for (int n = 101; n <= 110; ++n) peers.cameras.push_back(std::to_string(n));
  {
    OpenFilesLimit limit(128);
    peers.Run("10");
  }
  EXPECT_EQ(taskThreadPeakForTest(), 6);
  const auto lines = log_.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("WARN", 0) == 0; }),
            1);
  EXPECT_THAT(lines, ::testing::Contains("WARN pcount 10: 10 imports at once would need more open files than the "
                                         "limit of 128 allows; importing on 6 threads"));
  for (const auto& camera : peers.cameras) EXPECT_EQ(peers.Rows(camera), 1) << camera;
  EXPECT_THAT(peers.Created(), SizeIs(10));
}

// The cameras whose import left a trace at a peer: a token, a creation or
// a move by number, a Flussonic request as "GET /<its first path element>".
std::set<std::string> Touched(const Peers& peers) {
  std::set<std::string> out;
  for (const auto& s : peers.Requests("/")) {
    if (s.target == "/api/v0/auth/" || s.target == "/api/v0/cameras/") continue;
    if (s.target == "/api/v0/cameras/tokens/") out.insert(json::parse(s.body).at("camera_numbers").at(0));
    else if (s.target == "/api/v0/cameras/edit/") out.insert(json::parse(s.body).at("number"));
    else if (s.target == "/api/ctrl/stream") out.insert(json::parse(s.body).at("stream_name"));
    else out.insert("GET " + s.target.substr(0, s.target.find('/', 1)));
  }
  return out;
}

TEST_F(DriverTest, UnsafeCameraNumbersReachNoPeer) {
  const std::string longest(255, '7');
  const std::vector<std::string> unsafe = {"../evil", ".", "..", "101/..", "a/b", "101/2024", "a\\b",
                                           std::string("10\0" "1", 4), "1\t2", "1\x7f", "1\xc2\x85", "",
                                           std::string(256, '7')};
  Peers peers;
  peers.cameras = {"101"};
  peers.cameras.insert(peers.cameras.end(), unsafe.begin(), unsafe.end());
  peers.cameras.push_back(longest);
  peers.Run("3");

  EXPECT_EQ(Touched(peers), (std::set<std::string>{"101", longest, "GET /101", "GET /" + longest}));
  EXPECT_EQ(peers.Rows("101"), 1);
  EXPECT_EQ(peers.Rows(longest), 1);
  // Nothing of theirs below the archive and the index, nested or not.
  for (const auto& e : peers.StoreEntries()) {
    const bool own = e.rfind("out/101", 0) == 0 || e.rfind("idx/101", 0) == 0 ||
                     e.rfind("out/" + longest, 0) == 0 || e.rfind("idx/" + longest, 0) == 0;
    EXPECT_TRUE(own) << e;
    EXPECT_EQ(e.find("2024/db.sqlite"), std::string::npos) << e;
  }
  std::vector<std::string> refused;
  for (const auto& l : log_.Lines()) {
    if (l.find("safe file name") != std::string::npos) refused.push_back(l);
  }
  std::vector<std::string> want;
  for (const auto& n : unsafe) {
    want.push_back(platform::fmt::Sprintf("ERROR camera %q left out: the number is not a safe file name", n));
  }
  EXPECT_THAT(refused, ::testing::ElementsAreArray(want));
}

TEST_F(DriverTest, ACameraListedTwiceIsImportedOnce) {
  Peers peers;
  // The list changed while it was paged: 301 comes on page 1 and page 3.
  peers.cameras = {"301", "302", "301"};
  peers.pageSize = 1;
  peers.segments = 5;
  peers.Run("3");

  EXPECT_THAT(peers.Created(), UnorderedElementsAre("301", "302"));
  EXPECT_THAT(peers.Requests("/api/v0/cameras/edit/"), SizeIs(2));
  for (const auto& camera : {"301", "302"}) {
    EXPECT_EQ(peers.Rows(camera), 5) << camera;
    EXPECT_THAT(peers.ForeignRows(camera), ::testing::IsEmpty()) << camera;
  }
  EXPECT_THAT(log_.Lines(), ::testing::Contains(R"(ERROR camera "301" left out: listed more than once)"));
}

TEST_F(DriverTest, ADepthOutsideTheStoresRangeIsLeftOut) {
  struct Case {
    std::string camera;
    std::int64_t hours;
    bool imported;
  };
  const Case cases[] = {{"201", -5, false},       {"202", -1, false},
                        {"203", 2562048, false},  {"204", 10000000, false},
                        {"205", 10000000000000, false}, {"206", 2562047, true},
                        {"207", 0, true}};
  Peers peers;
  peers.pageSize = 1;
  int page = 1;
  for (const auto& c : cases) {
    peers.cameras.push_back(c.camera);
    peers.pageDepth[page++] = c.hours;
  }
  peers.Run("2");

  const auto lines = log_.Lines();
  const auto touched = Touched(peers);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.camera);
    EXPECT_EQ(touched.count(c.camera), c.imported ? 1u : 0u);
    const std::string line = platform::fmt::Sprintf(
        "ERROR camera %q left out: dvr_hours %d is outside 0..2562047", c.camera, c.hours);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), c.imported ? 0 : 1);
  }
  EXPECT_EQ(peers.Rows("206"), 1);
  EXPECT_EQ(peers.Rows("207"), 0);  // a store of depth 0 keeps nothing
}


// Every "{name}" in text replaced by its value.
std::string Filled(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [name, value] : values) {
    const std::string mark = "{" + name + "}";
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
      text.replace(at, mark.size(), value);
    }
  }
  return text;
}

// Secrets in the shapes that sources, hosts and peers give them, in every
// line that carries them: the camera list, the control-API description,
// the prefix of a failed import, the playlist URL and a peer's status text.
// Each case lists two cameras on a Flussonic server of its own: 101's
// playlist is refused with the case's status line, 102's recorded range
// with 404, so that 102's import ends with an error line.
TEST_F(DriverTest, SecretsAreMaskedInEveryLine) {
  struct Case {
    std::string name;
    std::string stream;    // the source URL of camera {n}
    std::string userinfo;  // "user:password@" before the Flussonic host
    std::string refusal;   // the status line of 101's playlist; {token} is the token it was sent
    std::vector<std::string> secrets;
    std::vector<std::string> shown;  // each in some line; {host} is the Flussonic host
  };
  const std::string plain = "rtsp://src.example/{n}";
  const std::string refused = "500 Internal Server Error";
  const Case cases[] = {
      {"password in the query",
       "rtsp://src.example/{n}?user=admin&password=qp-5s3cr",
       "",
       refused,
       {"qp-5s3cr"},
       {"Stream:rtsp://src.example/101?user=admin&password=******}",
        "DEBUG {Url:rtsp://src.example/101?user=admin&password=****** StreamName:101 ",
        "ERROR [rtsp://src.example/102?user=admin&password=******] import cam: get ranges: "}},
      {"password holding a slash",
       "rtsp://admin:a/b-7q@src.example/{n}",
       "",
       refused,
       {"a/b-7q", "b-7q"},
       {"Stream:rtsp://admin:******@src.example/101}", "DEBUG {Url:rtsp://admin:******@src.example/101 ",
        "ERROR [rtsp://admin:******@src.example/102] import cam: get ranges: "}},
      {"password holding a hash",
       "rtsp://admin:c#d-7q@src.example/{n}",
       "",
       refused,
       {"c#d-7q", "d-7q"},
       {"Stream:rtsp://admin:******@src.example/101}", "DEBUG {Url:rtsp://admin:******@src.example/101 ",
        "ERROR [rtsp://admin:******@src.example/102] import cam: get ranges: "}},
      {"password holding an at sign",
       "rtsp://admin:e@f-7q@src.example/{n}",
       "",
       refused,
       {"e@f-7q", "f-7q"},
       {"Stream:rtsp://admin:******@src.example/101}", "DEBUG {Url:rtsp://admin:******@src.example/101 ",
        "ERROR [rtsp://admin:******@src.example/102] import cam: get ranges: "}},
      {"Flussonic host with user and password",
       plain,
       "fl-user:fl-pw-3k9@",
       "500 Wrong password fl-pw-3k9",
       {"fl-pw-3k9"},
       {"Server:fl-user:******@{host} Stream:rtsp://src.example/101}", "ERROR Status code: 500 Wrong password ******",
        "WARN Url: http://fl-user:******@{host}/101/tracks-v1a1/archive-1704164400-now.m3u8?token=******",
        "ERROR [rtsp://src.example/102] import cam: get ranges: "}},
      // Too short to look for in running text, masked where it is a password.
      {"Flussonic host with a short password",
       plain,
       "fl-user:pw@",
       refused,
       {":pw@"},
       {"Server:fl-user:******@{host} Stream:rtsp://src.example/101}",
        "WARN Url: http://fl-user:******@{host}/101/tracks-v1a1/archive-1704164400-now.m3u8?token=******"}},
      {"token parameter in a status text",
       plain,
       "",
       "500 Error for token={token}",
       {},
       {"ERROR Status code: 500 Error for token=******"}},
      {"token alone in a status text", plain, "", "500 No archive for {token}", {}, {"ERROR Status code: 500 No archive for ******"}},
      {"bearer value in a status text",
       plain,
       "",
       std::string("401 Unauthorized (Bearer ") + kLoginToken + ")",
       {},
       {"ERROR Status code: 401 Unauthorized (******)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::RawHttpServer flussonic([&c](const std::string& request) {
      // "GET <target> HTTP/1.1"
      const std::string target = request.substr(4, request.find(' ', 4) - 4);
      const auto token = target.find("token=");
      if (target.rfind("/102/", 0) == 0) return platform::testing::RawReply("404 Not Found", "");
      if (target.find("/recording_status.json") != std::string::npos) {
        return platform::testing::RawReply("200 OK", json{{"101", {{"from", kT0}}}}.dump());
      }
      return platform::testing::RawReply(
          Filled(c.refusal, {{"token", token == std::string::npos ? "" : target.substr(token + 6)}}), "");
    });
    const std::string host = "127.0.0.1:" + std::to_string(flussonic.port());
    Peers peers;
    peers.cameras = {"101", "102"};
    for (const auto& n : peers.cameras) peers.streams[n] = Filled(c.stream, {{"n", n}});
    peers.domain = c.userinfo + host;
    std::size_t mark = log_.Mark();
    peers.Run("2");

    std::string text;
    for (const auto& l : log_.Since(mark)) text += l + "\n";
    for (const auto& s : c.shown) EXPECT_THAT(text, HasSubstr(Filled(s, {{"host", host}})));
    std::vector<std::string> secrets = c.secrets;
    secrets.insert(secrets.end(), {kLoginToken, kPassword, "flus-tok-101", "flus-tok-102"});
    for (const auto& s : secrets) EXPECT_THAT(text, Not(HasSubstr(s)));
  }
}

}  // namespace
}  // namespace transfer
