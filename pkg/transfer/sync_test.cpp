// Tests of the import of one camera (Telvora::startDownload) against one
// fake peer that plays the camera service, the Flussonic server and the
// pelorn control API at once.
#include <stdlib.h>
#include <time.h>

#include <cstdio>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <regex>
#include <set>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "pkg/dvr/hls_dvr_testing.h"
#include "pkg/hls/hls.h"
#include "pkg/transfer/test_helpers.h"
#include "pkg/transfer/ctrlapi.h"
#include "pkg/transfer/sync.h"
#include "platform/fmt.h"
#include "platform/testing/rawhttp.h"
#include "platform/testing/segmentname.h"

// The sanitizers bring an operator new of their own, so allocations are
// counted in plain builds only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TRANSFER_COUNT_ALLOCATIONS 0
#else
#define TRANSFER_COUNT_ALLOCATIONS 1
// The replaced operator new below takes its memory from malloc; GCC cannot
// see that pair through inlined deletes.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace transfer {
namespace {

// Allocations of at least kBigAllocation bytes made by a thread while its
// countBigAllocations is set: the segment-sized buffers of an import.
constexpr std::size_t kBigAllocation = 128 * 1024;
thread_local bool countBigAllocations = false;
std::atomic<int> bigAllocations{0};

}  // namespace
}  // namespace transfer

#if TRANSFER_COUNT_ALLOCATIONS
void* operator new(std::size_t n) {
  if (transfer::countBigAllocations && n >= transfer::kBigAllocation) ++transfer::bigAllocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace transfer {
namespace {

using platform::Error;
using testing::FakePeer;
using testing::LogCapture;
using testing::Seen;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Ge;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Le;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

// 2024-01-02 03:00:00 UTC.
constexpr std::int64_t kT0 = 1704164400;

// "2024/1/2/3/4/5" in UTC.
std::string DatePath(std::int64_t t) { return platform::testing::SegmentDatePath(t); }

// The Flussonic name of the 30-second segment that starts at t.
std::string Name(std::int64_t t) { return "seg-" + DatePath(t) + "-30.ts"; }
// Its playlist line; the fake puts the playlist's token in place of TOKEN.
std::string Seg(std::int64_t t) { return Name(t) + "?token=TOKEN"; }

// The bytes the fakes serve for a segment: they begin with the MPEG-TS sync
// byte, as every segment does.
std::string Body(const std::string& name) { return "\x47" "bytes of " + name; }

// The hour, as the store's clean-up logs it: "2024-01-02 03:00:00 +0000 UTC".
std::string Hour(std::int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t / 3600 * 3600);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000 UTC", &tm);
  return buf;
}

// An index row as (start in ms, sequence number, hour file).
using Row = std::tuple<std::int64_t, std::int64_t, std::string>;
Row At(std::int64_t t, std::int64_t seq) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return {t * 1000, seq,
          std::to_string(tm.tm_year + 1900) + "/" + std::to_string(tm.tm_mon + 1) + "/" + std::to_string(tm.tm_mday) +
              "/" + std::to_string(tm.tm_hour) + ".ts"};
}

// The hours CleanOld was called for, in order, read from the store's
// "DVR clean: current time: <hour>, ..." lines.
std::vector<std::string> Cleans(const std::vector<std::string>& lines) {
  static const std::regex kLine(R"(DVR clean: current time: ([^,]+),)");
  std::vector<std::string> hours;
  std::smatch m;
  for (const auto& l : lines) {
    if (std::regex_search(l, m, kLine)) hours.push_back(m[1]);
  }
  return hours;
}

// Camera 7 with its peers and a scratch archive. The members up to the
// private part script the peers; they are set before Run.
class Import {
 public:
  std::int64_t rangesFrom = kT0;
  int rangesStatus = 200;
  // Playlist entries by the requested start; a start not listed gets a
  // playlist without segments.
  std::map<std::int64_t, std::vector<std::string>> playlists;
  int playlistStatus = 200;
  // Whether the playlist from this start answers 500 instead.
  std::function<bool(std::int64_t from)> playlistFails = [](std::int64_t) { return false; };
  // n counts the token requests from 1; the n-th token is "tk<n>".
  std::function<bool(int n)> tokenFails = [](int) { return false; };
  std::function<bool(const std::string& token)> playlistRefused = [](const std::string&) { return false; };
  // The status of a segment request, by segment name and token.
  std::function<int(const std::string& name, const std::string& token)> segmentStatus =
      [](const std::string&, const std::string&) { return 200; };
  // The bytes of a segment, by segment name.
  std::function<std::string(const std::string& name)> segmentBody = Body;
  int editStatus = 200;

  ArchivePaths paths;
  Telvora client;
  Cameras camera;
  // A settable clock for the sync's time of day, with the pace of its
  // progress line; without one the import runs on the standard clock
  // (startDownload). With ticks set too, the progress line's interval is
  // measured on ticks (a settable clock of its own) in place of
  // steady_clock.
  std::shared_ptr<mock::Clock> clock;
  mock::Duration progressEvery = kProgressEvery;
  std::shared_ptr<mock::Clock> ticks;

  Import() {
    auto& s = peer_.server();
    s.Post("/api/v0/cameras/tokens/", [this](const httplib::Request& req, httplib::Response& res) {
      peer_.Record(req);
      int n = 0;
      {
        std::lock_guard<std::mutex> lock(mu_);
        n = ++tokens_;
      }
      if (tokenFails(n)) {
        res.set_content(R"({"results":[]})", "application/json");
        return;
      }
      res.set_content(R"({"results":[{"token":"tk)" + std::to_string(n) + R"("}]})", "application/json");
    });
    s.Post("/api/v0/cameras/edit/", [this](const httplib::Request& req, httplib::Response& res) {
      peer_.Record(req);
      res.status = editStatus;
      res.set_content("{}", "application/json");
    });
    s.Post("/api/ctrl/stream", [this](const httplib::Request& req, httplib::Response& res) {
      peer_.Record(req);
      res.set_content(R"({"code":0})", "application/json");
    });
    s.Get("/7/recording_status.json", [this](const httplib::Request& req, httplib::Response& res) {
      peer_.Record(req);
      res.status = rangesStatus;
      res.set_content(R"({"7":{"from":)" + std::to_string(rangesFrom) + "}}", "application/json");
    });
    s.Get(R"(/7/tracks-v1a1/archive-(-?\d+)-now\.m3u8)", [this](const httplib::Request& req, httplib::Response& res) {
      peer_.Record(req);
      const std::string token = req.get_param_value("token");
      if (playlistRefused(token) && Refuse()) {
        res.status = 403;
        return;
      }
      const std::int64_t from = std::stoll(req.matches[1]);
      res.status = playlistFails(from) ? 500 : playlistStatus;
      std::string body = "#EXTM3U\n";
      auto it = playlists.find(from);
      if (it != playlists.end()) {
        body.clear();
        for (std::string line : it->second) {
          auto at = line.find("TOKEN");
          if (at != std::string::npos) line.replace(at, 5, token);
          body += line + "\n";
        }
      }
      res.set_content(body, "application/vnd.apple.mpegurl");
    });
    s.Get(R"(/7/tracks-v1a1/(seg-.+))", [this](const httplib::Request& req, httplib::Response& res) {
      peer_.Record(req);
      const std::string name = req.matches[1];
      res.status = segmentStatus(name, req.get_param_value("token"));
      if (res.status == 403 && !Refuse()) res.status = 500;
      res.set_content(res.status == 200 ? segmentBody(name) : "no", "video/mp2t");
    });

    paths.OutPath = (dir_.path() / "out").string();
    paths.IdxPath = (dir_.path() / "idx").string();
    client = Telvora{peer_.url("/api/v0/"), "operator", "pw", "Bearer L", "42", 3};
    camera = Cameras{"7", "Bearer cam", 24, true, peer_.host(), "rtsp://src.example/7"};
    setControlURLForTest(peer_.url("/api/ctrl/stream"));
  }
  ~Import() { setControlURLForTest(std::string(kControlURL)); }
  Import(const Import&) = delete;
  Import& operator=(const Import&) = delete;

  Error Run() {
    if (!clock) return client.startDownload(paths, camera);
    SyncClock times{clock, progressEvery};
    if (ticks) {
      times.monotonic = [ticks = ticks] {
        return std::chrono::steady_clock::time_point(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(ticks->Now().time_since_epoch()));
      };
    }
    return importCamera(client, paths, camera, times);
  }

  const std::filesystem::path& dir() const { return dir_.path(); }
  // The camera's archive directory.
  std::filesystem::path archive() const { return dir_.path() / "out" / "7"; }
  // The files below the archive directory, relative to it, sorted.
  std::vector<std::string> ArchiveFiles() const {
    std::vector<std::string> out;
    if (!std::filesystem::exists(archive())) return out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(archive())) {
      if (!e.is_directory()) out.push_back(std::filesystem::relative(e.path(), archive()).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // The requests whose target begins with prefix, in arrival order.
  std::vector<Seen> Requests(const std::string& prefix) const {
    std::vector<Seen> out;
    for (const auto& s : peer_.seen()) {
      if (s.target.rfind(prefix, 0) == 0) out.push_back(s);
    }
    return out;
  }
  // The start of each playlist request.
  std::vector<std::int64_t> Froms() const {
    static const std::regex kTarget(R"(archive-(-?\d+)-now)");
    std::vector<std::int64_t> out;
    std::smatch m;
    for (const auto& s : Requests("/7/tracks-v1a1/archive-")) {
      if (std::regex_search(s.target, m, kTarget)) out.push_back(std::stoll(m[1]));
    }
    return out;
  }
  // The segment requests, as "name?query".
  std::vector<std::string> Segments() const {
    std::vector<std::string> out;
    for (const auto& s : Requests("/7/tracks-v1a1/seg-")) out.push_back(s.target.substr(std::strlen("/7/tracks-v1a1/")));
    return out;
  }
  std::vector<Row> Rows() const {
    std::vector<Row> out;
    const auto db = dir_.path() / "idx" / "7" / "db.sqlite";
    if (!std::filesystem::exists(db)) return out;
    for (const auto& [ts, id, offset, size, duration, file] : dvr::testing::IndexRows(db)) {
      EXPECT_GT(size, 0) << "row " << ts;
      out.emplace_back(ts, id, file);
    }
    return out;
  }

 private:
  // Whether one more refusal is given: after 20 the fake answers 500, so
  // that an import which never gave up would still end, and fail.
  bool Refuse() {
    std::lock_guard<std::mutex> lock(mu_);
    return ++refusals_ <= 20;
  }

  platform::testing::TempDir dir_{"sync_test_"};
  std::mutex mu_;
  int tokens_ = 0;
  int refusals_ = 0;
  // Last, so that it stops before the script it reads goes away.
  FakePeer peer_;
};

// No error when start is empty; else an error whose text begins with start.
void ExpectResult(const Error& err, const std::string& start) {
  if (start.empty()) {
    EXPECT_FALSE(err) << err.Text();
  } else {
    EXPECT_TRUE(err);
    EXPECT_THAT(err.Text(), StartsWith(start));
  }
}

// The camera's last steps came after its store had stopped: it was created
// once on the pelorn server and moved once in Telvora.
void ExpectStoppedThenCreatedAndMoved(const Import& run, const std::vector<std::string>& lines) {
  auto stopped = std::find(lines.begin(), lines.end(), "INFO [7] DVR stopped");
  auto creating = std::find(lines.begin(), lines.end(), "DEBUG [7] creating camera in pelorn server");
  EXPECT_NE(creating, lines.end());
  EXPECT_LT(stopped, creating);
  EXPECT_THAT(run.Requests("/api/ctrl/stream"), SizeIs(1));
  EXPECT_THAT(run.Requests("/api/v0/cameras/edit/"), SizeIs(1));
}

class SyncTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    hls::SetUseMemoryAsDiskFlag(true);
    // Hours are read in the local zone; make it UTC.
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }

  LogCapture log_;
};

// The passes of a sync: what each requests, what reaches the index, when
// the clean-up runs.
TEST_F(SyncTest, Passes) {
  struct Case {
    std::string name;
    std::map<std::int64_t, std::vector<std::string>> playlists;
    std::vector<std::int64_t> froms;
    std::vector<std::string> segments;  // names asked for, in order
    std::vector<Row> rows;
    std::vector<std::string> cleans;    // hours CleanOld was called for
    std::size_t parseErrors;
  };
  const std::int64_t h3 = kT0, h4 = kT0 + 3600, h5 = kT0 + 7200;
  const Case cases[] = {
      {"comment entries only: one pass, nothing handed over",
       {{kT0, {"#EXTM3U", "#EXT-X-TARGETDURATION:30", "#EXTINF:30.000,"}}},
       {kT0},
       {},
       {},
       {},
       0},
      {"unparsable entries touch neither count, last nor the hour",
       {{kT0, {"#EXTM3U", Seg(h3 + 600), "garbage", "seg-2024/1/2/3/11/0-x.ts?token=TOKEN", Seg(h3 + 720),
               "no-question-mark.ts"}},
        {h3 + 720, {Seg(h3 + 720)}}},
       {kT0, h3 + 720},
       {Name(h3 + 600), Name(h3 + 720), Name(h3 + 720)},
       {At(h3 + 600, 0), At(h3 + 720, 1)},
       {Hour(h3), Hour(h3)},
       3},
      {"sequence numbers go on across passes; a pass starts at the last segment; clean-up per pass and hour",
       {{kT0, {Seg(h3 + 3540), Seg(h3 + 3570), Seg(h4), Seg(h4 + 30), Seg(h5)}},
        {h5, {"#EXTM3U", Seg(h5), Seg(h5 + 30)}}},
       {kT0, h5},
       {Name(h3 + 3540), Name(h3 + 3570), Name(h4), Name(h4 + 30), Name(h5), Name(h5), Name(h5 + 30)},
       // The segment listed again gets sequence number 5; its first row stays.
       {At(h3 + 3540, 0), At(h3 + 3570, 1), At(h4, 2), At(h4 + 30, 3), At(h5, 4), At(h5 + 30, 6)},
       {Hour(h3), Hour(h4), Hour(h5), Hour(h5)},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Import run;
    run.playlists = c.playlists;
    std::size_t mark = log_.Mark();
    Error err = run.Run();
    EXPECT_FALSE(err) << err.Text();
    auto lines = log_.Since(mark);
    EXPECT_THAT(lines, Contains("INFO [7] archive synced"));
    EXPECT_EQ(run.Froms(), c.froms);
    std::vector<std::string> asked;
    for (const auto& s : run.Segments()) asked.push_back(s.substr(0, s.find('?')));
    EXPECT_EQ(asked, c.segments);
    EXPECT_EQ(run.Rows(), c.rows);
    EXPECT_EQ(Cleans(lines), c.cleans);
    std::size_t parseErrors = 0;
    for (const auto& l : lines) parseErrors += l.rfind("ERROR [7] parse playlist: ", 0) == 0;
    EXPECT_EQ(parseErrors, c.parseErrors);
    // The staged copies are gone.
    for (const auto& name : c.segments) {
      EXPECT_TRUE(hls::hlsFileLayer()->ReadFile(stagedName("7", name.substr(4))).err) << name;
    }
  }
}

TEST_F(SyncTest, RefusedPlaylistGetsNewTokens) {
  struct Case {
    std::string name;
    std::function<bool(const std::string&)> refused;
    std::function<bool(int)> tokenFails;
    std::string err;     // whole text; "" for none
    std::string logged;  // a line of the camera; "" for none
    std::size_t rows;
    std::size_t minLists;  // playlist requests at least
  };
  const Case cases[] = {
      {"refused once", [](const std::string& t) { return t == "tk1"; }, [](int) { return false; }, "",
       "INFO [7] archive synced", 1, 2},
      {"refused for every token", [](const std::string&) { return true; }, [](int) { return false; }, "",
       "ERROR [7] get play list: token invalid", 0, 2},
      {"no new token", [](const std::string&) { return true; }, [](int n) { return n > 1; },
       "get token: ", "", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Import run;
    run.playlists = {{kT0, {Seg(kT0 + 10)}}};
    run.playlistRefused = c.refused;
    run.tokenFails = c.tokenFails;
    std::size_t mark = log_.Mark();
    Error err = run.Run();
    ExpectResult(err, c.err);
    if (!c.logged.empty()) {
      EXPECT_THAT(log_.Since(mark), Contains(c.logged));
    }
    EXPECT_THAT(run.Rows(), SizeIs(c.rows));

    // Every request after a refusal asks for the same start with a token
    // not used before, and the retries are bounded.
    auto lists = run.Requests("/7/tracks-v1a1/archive-");
    ASSERT_THAT(lists, AllOf(SizeIs(Ge(c.minLists)), SizeIs(Le(10u))));
    std::set<std::string> tokens;
    for (const auto& s : lists) {
      EXPECT_TRUE(tokens.insert(s.Header("Authorization")).second) << s.Header("Authorization");
      EXPECT_THAT(s.target, HasSubstr(platform::fmt::Sprintf("archive-%d-now.m3u8?token=%s", kT0, s.Header("Authorization"))));
    }
    ExpectStoppedThenCreatedAndMoved(run, log_.Since(mark));
  }
}

TEST_F(SyncTest, RefusedSegmentIsFetchedAgainWithANewToken) {
  Import run;
  const std::int64_t a = kT0 + 10, b = kT0 + 100, c = kT0 + 200;
  run.playlists = {{kT0, {Seg(a), Seg(b), Seg(c)}}, {a, {Seg(a), Seg(b), Seg(c)}}, {c, {Seg(c)}}};
  run.segmentStatus = [&](const std::string& name, const std::string& token) {
    return name == Name(b) && token == "tk1" ? 403 : 200;
  };
  Error err = run.Run();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_THAT(run.Requests("/api/v0/cameras/tokens/"), SizeIs(2));
  // The playlist comes again from the last segment handed over, with the
  // new token in its entries.
  EXPECT_EQ(run.Froms(), (std::vector<std::int64_t>{kT0, a, c}));
  EXPECT_THAT(run.Segments(), ElementsAre(Name(a) + "?token=tk1", Name(b) + "?token=tk1", Name(a) + "?token=tk2",
                                          Name(b) + "?token=tk2", Name(c) + "?token=tk2", Name(c) + "?token=tk2"));
  EXPECT_EQ(run.Rows(), (std::vector<Row>{At(a, 0), At(b, 2), At(c, 3)}));
  EXPECT_THAT(log_.Lines(), Contains("INFO [7] archive synced"));
}

// A segment that Flussonic refuses for every new token ends the camera on
// the third pass in a row that stores nothing newer than its start; the
// segment a pass starts at, listed and stored again, is no progress.
TEST_F(SyncTest, SegmentRefusedForEveryTokenEndsTheCamera) {
  const std::int64_t a = kT0 + 10, b = kT0 + 100;
  struct Case {
    std::string name;
    std::map<std::int64_t, std::vector<std::string>> playlists;
    std::function<bool(const std::string& name)> refused;
    std::vector<std::int64_t> froms;
    std::vector<Row> rows;
    std::size_t copies;  // of segment a in its hour file: each segment is written once
  };
  const Case cases[] = {
      {"every segment", {{kT0, {Seg(a), Seg(b)}}}, [](const std::string&) { return true; }, {kT0, kT0, kT0}, {}, 0},
      {"the one after the last segment stored",
       {{kT0, {Seg(a), Seg(b)}}, {a, {Seg(a), Seg(b)}}},
       [&](const std::string& name) { return name == Name(b); },
       {kT0, a, a, a},
       {At(a, 0)},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Import run;
    run.playlists = c.playlists;
    run.segmentStatus = [&](const std::string& name, const std::string&) { return c.refused(name) ? 403 : 200; };
    std::size_t mark = log_.Mark();
    Error err = run.Run();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "get play list: token invalid");
    EXPECT_TRUE(platform::Is(err, errTokenInvalid()));
    EXPECT_EQ(run.Froms(), c.froms);
    // A new token for each pass but the last.
    EXPECT_THAT(run.Requests("/api/v0/cameras/tokens/"), SizeIs(c.froms.size()));
    EXPECT_EQ(run.Rows(), c.rows);
    const auto hourFile = run.archive() / "2024/1/2/3.ts";
    const std::size_t size = std::filesystem::exists(hourFile) ? std::filesystem::file_size(hourFile) : 0;
    EXPECT_EQ(size, c.copies * run.segmentBody(Name(a)).size());
    auto lines = log_.Since(mark);
    EXPECT_THAT(lines, Not(Contains("INFO [7] archive synced")));
    ExpectStoppedThenCreatedAndMoved(run, lines);
  }
}

// A playlist line the archive must not take is a parse error: it is not
// downloaded, not handed over and not used for the clean-up, and the sync
// goes on with the next line.
TEST_F(SyncTest, LineRefusedByTheParserStoresAndDeletesNothing) {
  const std::int64_t a = kT0 + 10, b = kT0 + 40, c = kT0 + 50;
  const std::string bad[] = {
      "seg-2100/1/1/0/0/0-30.ts?token=TOKEN",                       // far ahead
      "seg-" + DatePath(std::time(nullptr) + 7200) + "-30.ts?token=TOKEN",  // two hours ahead
      "seg-2300/1/1/0/0/0-30.ts?token=TOKEN",                       // beyond the store's time
      "seg-1000000000/1/1/0/0/0-30.ts?token=TOKEN",                 // its milliseconds overflow
      "seg-1600/1/1/0/0/0-30.ts?token=TOKEN",                       // before the store's time
      "seg-2024/1/2/3/0/20--30.ts?token=TOKEN",                     // negative duration
      "seg-2024/1/2/3/0/20-nan.ts?token=TOKEN",
      "seg-2024/1/2/3/0/20-inf.ts?token=TOKEN",
      "seg-2024/1/2/3/0/20-30.ts/..?token=TOKEN",                   // names the directory 2024/1/2/3/0
      "./seg-2024/1/2/3/0/20-30.ts?token=TOKEN",
      "../seg-2024/1/2/3/0/20-30.ts?token=TOKEN",                   // outside the camera's tracks
  };
  for (const auto& line : bad) {
    SCOPED_TRACE(line);
    Import run;
    run.playlists = {{kT0, {Seg(a), Seg(b), line, Seg(c)}}};
    std::size_t mark = log_.Mark();
    Error err = run.Run();
    EXPECT_FALSE(err) << err.Text();
    auto lines = log_.Since(mark);
    EXPECT_THAT(lines, Contains("INFO [7] archive synced"));
    std::size_t parseErrors = 0;
    for (const auto& l : lines) parseErrors += l.rfind("ERROR [7] parse playlist: ", 0) == 0;
    EXPECT_EQ(parseErrors, 1u);
    EXPECT_THAT(run.Segments(),
                ElementsAre(Name(a) + "?token=tk1", Name(b) + "?token=tk1", Name(c) + "?token=tk1"));
    EXPECT_EQ(Cleans(lines), std::vector<std::string>{Hour(kT0)});
    EXPECT_EQ(run.Rows(), (std::vector<Row>{At(a, 0), At(b, 1), At(c, 2)}));
    EXPECT_EQ(run.ArchiveFiles(), (std::vector<std::string>{"2024/1/2/3.ts", "2024/1/2/3.txt"}));
    EXPECT_EQ(platform::testing::ReadFileText(run.archive() / "2024/1/2/3.ts"),
              run.segmentBody(Name(a)) + run.segmentBody(Name(b)) + run.segmentBody(Name(c)));
  }
}

// A camera's first playlist lists its whole recorded range: it may be
// longer than any other reply the import takes.
TEST_F(SyncTest, PlaylistOver64MiBIsImported) {
  const std::int64_t a = kT0 + 10, b = kT0 + 40;
  Import run;
  run.playlists = {{kT0, {Seg(a), "#EXT-X-PADDING:" + std::string(65 << 20, 'p'), Seg(b)}}};
  Error err = run.Run();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_THAT(log_.Lines(), Contains("INFO [7] archive synced"));
  EXPECT_EQ(run.Rows(), (std::vector<Row>{At(a, 0), At(b, 1)}));
}

// The end test holds for any start of the recorded range.
TEST_F(SyncTest, RangeFromTheEarliestTime) {
  Import run;
  run.rangesFrom = std::numeric_limits<std::int64_t>::min();
  run.playlists = {{run.rangesFrom, {Seg(kT0 + 10)}}};
  Error err = run.Run();
  EXPECT_FALSE(err) << err.Text();
  // kT0 + 10 lies far after the range's start and far before now: a second
  // pass follows.
  EXPECT_EQ(run.Froms(), (std::vector<std::int64_t>{run.rangesFrom, kT0 + 10}));
  EXPECT_EQ(run.Rows(), (std::vector<Row>{At(kT0 + 10, 0)}));
  EXPECT_THAT(log_.Lines(), Contains("INFO [7] archive synced"));
}

// Every segment goes into the hour file of its UTC hour, whatever the local
// zone and however far apart segments are.
TEST_F(SyncTest, HourFilesFollowUtcHours) {
  const std::int64_t day = 86400;
  // Without the time zone data, the same zone in the POSIX form.
  const char* india = std::filesystem::exists("/usr/share/zoneinfo/Asia/Kolkata") ? "Asia/Kolkata" : "IST-5:30";
  struct Case {
    std::string name;
    const char* tz;
    std::vector<std::int64_t> starts;
    std::vector<std::string> cleans;
  };
  const Case cases[] = {
      {"a gap of a whole day", "UTC", {kT0 + 10, kT0 + day + 10, kT0 + day + 40},
       {Hour(kT0), Hour(kT0 + day)}},
      // 08:30, 08:50, 09:10, 09:40 and 10:00 in India are 03:00 to 04:30 UTC.
      {"a half-hour zone", india, {kT0, kT0 + 1200, kT0 + 2400, kT0 + 4200, kT0 + 5400},
       {Hour(kT0), Hour(kT0 + 3600)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    Import run;
    run.camera.DvrDepth = 24 * 365;
    std::vector<std::string> entries;
    std::vector<Row> rows;
    for (std::size_t i = 0; i < c.starts.size(); ++i) {
      entries.push_back(Seg(c.starts[i]));
      rows.push_back(At(c.starts[i], static_cast<std::int64_t>(i)));
    }
    run.playlists = {{kT0, entries}};
    std::size_t mark = log_.Mark();
    Error err = run.Run();
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    EXPECT_FALSE(err) << err.Text();
    // The second pass, from the last segment, lists nothing.
    EXPECT_EQ(run.Rows(), rows);
    EXPECT_EQ(Cleans(log_.Since(mark)), c.cleans);
  }
}

// Whatever keeps the store from storing a segment whole (its bytes, its
// timestamp line, its row) ends the camera's import with the store's
// failure and no "archive synced", on every way out; the camera is still
// created and moved.
TEST_F(SyncTest, StoreFailuresEndTheCamera) {
  const std::int64_t h3 = kT0, h4 = kT0 + 3600;
  using Lines = std::vector<std::string>;
  const std::string firstRow = "store segment: segment 0 starting at " + std::to_string((kT0 + 10) * 1000) + ": ";
  // The index loses its table while the playlist from `from` is asked for,
  // after the last segment was handed over; failing: that request fails.
  auto dropTableAt = [](std::int64_t from, bool failing) {
    return [from, failing](Import& r) {
      const auto db = r.dir() / "idx" / "7" / "db.sqlite";
      r.playlistFails = [db, from, failing](std::int64_t asked) {
        if (asked != from) return false;
        sqlite3* other = nullptr;
        EXPECT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(other, "drop table segments", nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(other);
        sqlite3_close(other);
        return failing;
      };
    };
  };
  struct Case {
    std::string name;
    std::function<void(Import&)> setup;
    ::testing::Matcher<std::string> err;
    std::string logged;  // a line of the camera; "" for none
    // What else the row protects.
    std::function<void(const Import&, const Lines&)> check = [](const Import&, const Lines&) {};
  };
  const Case cases[] = {
      // The clean-up before the first segment only logs it; the segment
      // meets it again and is lost.
      {"hour file path blocked by a directory",
       [](Import& r) { std::filesystem::create_directories(r.archive() / "2024/1/2/3.ts"); },
       StartsWith(firstRow + "open/create DVR file failed: open "), ""},
      {"hour file that cannot be synced",
       [](Import& r) {
         // Writes to it succeed; a sync of it fails (EINVAL).
         std::filesystem::create_directories(r.archive() / "2024/1/2");
         std::filesystem::create_symlink("/dev/null", r.archive() / "2024/1/2/3.ts");
       },
       StartsWith(firstRow), ""},
      {"timestamp list not writable",
       [](Import& r) { std::filesystem::create_directories(r.archive() / "2024/1/2/3.txt"); },
       StartsWith(firstRow), ""},
      // Nothing is asked for after the segment that was lost.
      {"hour file on a full device",
       [h3, h4](Import& r) {
         r.playlists = {{kT0, {Seg(h3 + 10), Seg(h3 + 40), Seg(h4 + 10), Seg(h4 + 40)}}};
         std::filesystem::create_directories(r.archive() / "2024/1/2");
         std::filesystem::create_symlink("/dev/full", r.archive() / "2024/1/2/4.ts");
       },
       AllOf(StartsWith("store segment: "), HasSubstr("o space left on device")), "",
       [h3, h4](const Import& r, const Lines&) {
         std::vector<std::string> asked;
         for (const auto& s : r.Segments()) asked.push_back(s.substr(0, s.find('?')));
         EXPECT_EQ(asked, (std::vector<std::string>{Name(h3 + 10), Name(h3 + 40), Name(h4 + 10)}));
         EXPECT_THAT(r.Rows(), AllOf(Contains(At(h3 + 10, 0)), Contains(At(h3 + 40, 1))));
         EXPECT_THAT(r.Froms(), SizeIs(1));
       }},
      // The store puts the last rows into the index when it stops.
      {"last rows not indexed", dropTableAt(kT0 + 100, false), ::testing::Eq(firstRow + "no such table: segments"), "",
       [](const Import&, const Lines& lines) { EXPECT_THAT(lines, Contains("INFO [7] DVR stopped").Times(1)); }},
      {"last rows not indexed after a failed playlist", dropTableAt(kT0 + 100, true),
       ::testing::Eq(firstRow + "no such table: segments"), "ERROR [7] get play list: status code is not equal to 200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Import run;
    run.playlists = {{kT0, {Seg(kT0 + 10), Seg(kT0 + 40), Seg(kT0 + 100)}}};
    c.setup(run);
    std::size_t mark = log_.Mark();
    Error err = run.Run();
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Text(), c.err);
    auto lines = log_.Since(mark);
    EXPECT_THAT(lines, Not(Contains("INFO [7] archive synced")));
    if (!c.logged.empty()) {
      EXPECT_THAT(lines, Contains(c.logged));
    }
    c.check(run, lines);
    ExpectStoppedThenCreatedAndMoved(run, lines);
  }
}

// A segment is staged below its camera's number, and a name that would
// leave the camera's names is not staged at all.
TEST(StagedNameTest, StaysBelowTheCamera) {
  const std::pair<std::string, std::string> cases[] = {
      {"2024/1/2/3/4/5-6.ts", "7/2024/1/2/3/4/5-6.ts"},
      {"a//b/../5-6.ts", "7/a/5-6.ts"},
      {"../8/5-6.ts", ""},
      {"a/../../8/5-6.ts", ""},
      {"..", ""},
      {".", ""},
      {"", ""},
  };
  for (const auto& [segment, staged] : cases) {
    EXPECT_EQ(stagedName("7", segment), staged) << segment;
  }
}

// The clock at Unix second t.
std::shared_ptr<mock::Clock> ClockAt(std::int64_t t) {
  return mock::NewFakeClock(mock::Time(std::chrono::seconds(t)));
}

// A pass whose last segment starts no more than 60 s before now has caught
// up: the sync ends there. A minute and a second is not caught up: the next
// pass starts at that segment (and, listing nothing newer, ends the sync).
TEST_F(SyncTest, CaughtUpWithNowEndsTheSync) {
  // 990 s after the pass's start: only now can end the sync after it.
  const std::int64_t last = kT0 + 1000;
  struct Case {
    std::string name;
    std::int64_t now;
    std::vector<std::int64_t> froms;
  };
  const Case cases[] = {
      {"now 60 s after the last segment", last + 60, {kT0}},
      {"now before the last segment", last - 30, {kT0}},
      {"now 61 s after it", last + 61, {kT0, last}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Import run;
    run.clock = ClockAt(c.now);
    run.playlists = {{kT0, {Seg(kT0 + 10), Seg(last)}}};
    std::size_t mark = log_.Mark();
    Error err = run.Run();
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(run.Froms(), c.froms);
    EXPECT_EQ(run.Rows(), (std::vector<Row>{At(kT0 + 10, 0), At(last, 1)}));
    EXPECT_THAT(log_.Since(mark), Contains("INFO [7] archive synced"));
  }
}

// The progress line comes once its interval has passed since the line
// before, or since the store started. Its share counts every entry of the
// playlist before the segment, comment entries too: of nine entries, the
// segments at positions 2, 4, 6 and 8 show 22, 44, 66 and 88, never 100.
// The interval is measured on a monotonic clock: setting the time of day
// back or forward changes nothing about it.
TEST_F(SyncTest, ProgressLine) {
  const std::int64_t a = kT0 + 10, b = kT0 + 40, c = kT0 + 70, d = kT0 + 100;
  using std::chrono::hours;
  using std::chrono::seconds;
  // Each download takes 5 s, unless a row says otherwise.
  auto fiveSeconds = [](mock::Clock& ticks, mock::Clock&, const std::string&) { ticks.Add(seconds(5)); };
  struct Case {
    std::string name;
    mock::Duration every;
    std::string out;
    std::function<void(mock::Clock& ticks, mock::Clock& timeOfDay, const std::string& name)> download;
  };
  const Case cases[] = {
      {"every segment", seconds(5),
       "[7] sync progress 22%\n[7] sync progress 44%\n[7] sync progress 66%\n[7] sync progress 88%\n", fiveSeconds},
      {"every second segment", seconds(10), "[7] sync progress 44%\n[7] sync progress 88%\n", fiveSeconds},
      {"interval longer than the pass", seconds(21), "", fiveSeconds},
      // An hour back during the second download, two hours forward during
      // the third: the lines of "every second segment".
      {"time of day set back and forward", seconds(10), "[7] sync progress 44%\n[7] sync progress 88%\n",
       [b, c](mock::Clock& ticks, mock::Clock& timeOfDay, const std::string& name) {
         ticks.Add(seconds(5));
         if (name == Name(b)) timeOfDay.Add(-hours(1));
         if (name == Name(c)) timeOfDay.Add(hours(2));
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Import run;
    run.clock = ClockAt(d);
    run.ticks = ClockAt(0);
    run.progressEvery = tc.every;
    run.playlists = {{kT0,
                      {"#EXTM3U", "#EXTINF:30,", Seg(a), "#EXTINF:30,", Seg(b), "#EXTINF:30,", Seg(c), "#EXTINF:30,",
                       Seg(d)}}};
    run.segmentStatus = [clock = run.clock, ticks = run.ticks, &tc](const std::string& name, const std::string&) {
      tc.download(*ticks, *clock, name);
      return 200;
    };
    ::testing::internal::CaptureStdout();
    Error err = run.Run();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(err) << err.Text();
    EXPECT_THAT(run.Rows(), SizeIs(4));
    EXPECT_EQ(out, tc.out);
  }
}

// A stretch of recording that begins after a gap within one hour gets its
// line in the hour's timestamp list; contiguous segments do not.
TEST_F(SyncTest, GapInsideAnHourAddsATimestampLine) {
  Import run;
  run.playlists = {{kT0, {Seg(kT0 + 10), Seg(kT0 + 40), Seg(kT0 + 71), Seg(kT0 + 1900), Seg(kT0 + 1930)}}};
  Error err = run.Run();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(platform::testing::ReadFileText(run.archive() / "2024/1/2/3.txt"),
            std::to_string((kT0 + 10) * 1000) + "\n" + std::to_string((kT0 + 1900) * 1000) + "\n");
}

// The contents of every file below dir, by name relative to it.
std::map<std::string, std::string> Contents(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) {
      out[std::filesystem::relative(e.path(), dir).string()] = platform::testing::ReadFileText(e.path());
    }
  }
  return out;
}

// An import run again over a finished one writes nothing twice: the hour
// files and their lists stay byte for byte as they were, and so do the
// rows, however often it runs. That holds too for an hour file that a
// clean-up keeps although its first segment starts exactly at the
// threshold. Within one run the segment that each pass lists again is
// written once.
TEST_F(SyncTest, RerunAddsNoByte) {
  const std::int64_t h3 = kT0, h4 = kT0 + 3600, h5 = kT0 + 7200, h6 = kT0 + 10800;
  Import run;
  // A depth of one hour: the clean-up at 06:00 removes the hour of 03:00
  // and keeps that of 04:00 (the threshold's hour) for its second segment.
  run.camera.DvrDepth = 1;
  // The second pass starts at the last segment of the first and lists it
  // again.
  run.playlists = {
      {kT0, {Seg(h3 + 10), Seg(h3 + 40), Seg(h4), Seg(h4 + 40), Seg(h5 + 10), Seg(h6 + 10), Seg(h6 + 100)}},
      {h6 + 100, {Seg(h6 + 100), Seg(h6 + 130)}}};
  ASSERT_FALSE(run.Run());
  const auto first = Contents(run.archive());
  std::string joined;
  for (std::int64_t t : {h6 + 10, h6 + 100, h6 + 130}) joined += Body(Name(t));
  EXPECT_EQ(first.at("2024/1/2/6.ts"), joined);
  EXPECT_EQ(first.at("2024/1/2/4.ts"), Body(Name(h4)) + Body(Name(h4 + 40)));
  EXPECT_EQ(first.count("2024/1/2/3.ts"), 0u);
  const auto rows = run.Rows();
  EXPECT_THAT(rows, ElementsAre(At(h4, 2), At(h4 + 40, 3), At(h5 + 10, 4), At(h6 + 10, 5), At(h6 + 100, 6),
                                At(h6 + 130, 8)));

  for (int rerun = 1; rerun <= 2; ++rerun) {
    SCOPED_TRACE("run " + std::to_string(rerun + 1));
    ASSERT_FALSE(run.Run());
    EXPECT_EQ(Contents(run.archive()), first);
    EXPECT_EQ(run.Rows(), rows);
  }
}

// Real media across an hour boundary: three 2-second MPEG-TS segments of
// one encoding, the last in the next hour. Every row reads back exactly the
// segment served, and each hour file is its segments joined once, so a
// player reads it as one stream, although the second pass lists the last
// segment again.
TEST_F(SyncTest, RealSegmentsAcrossAnHour) {
  const std::int64_t starts[] = {kT0 + 3596, kT0 + 3598, kT0 + 3600};
  std::map<std::string, std::string> served;
  std::vector<std::string> lines;
  for (int i = 0; i < 3; ++i) {
    const std::string name = "seg-" + DatePath(starts[i]) + "-2.ts";
    served[name] = platform::testing::ReadFileText(std::string(TRANSFER_TESTDATA) + "/seg" + std::to_string(i) + ".ts");
    ASSERT_THAT(served[name], SizeIs(Ge(188u))) << name;
    ASSERT_EQ(served[name][0], 'G') << name;  // the MPEG-TS sync byte
    lines.push_back("#EXTINF:2.000000,");
    lines.push_back(name + "?token=TOKEN");
  }
  Import run;
  run.playlists = {{kT0, lines}, {starts[2], {lines[4], lines[5]}}};
  run.segmentBody = [&served](const std::string& name) { return served.at(name); };
  ASSERT_FALSE(run.Run());
  EXPECT_THAT(run.Froms(), ElementsAre(kT0, starts[2]));

  const auto files = Contents(run.archive());
  const std::string names[] = {"seg-" + DatePath(starts[0]) + "-2.ts", "seg-" + DatePath(starts[1]) + "-2.ts",
                               "seg-" + DatePath(starts[2]) + "-2.ts"};
  EXPECT_TRUE(files.at("2024/1/2/3.ts") == served[names[0]] + served[names[1]]);
  EXPECT_TRUE(files.at("2024/1/2/4.ts") == served[names[2]]);
  std::map<std::int64_t, std::string> byStart;
  for (int i = 0; i < 3; ++i) byStart[starts[i] * 1000] = served[names[i]];
  dvr::testing::ExpectArchiveSound(run.archive().string(), run.dir() / "idx" / "7" / "db.sqlite",
                                   [&byStart](const dvr::testing::Row& row) { return byStart.at(std::get<0>(row)); });
  EXPECT_THAT(run.Rows(), SizeIs(3));
}

// However the import ends, the store is stopped (when there is one) before
// the camera is created on the pelorn server and moved in Telvora.
TEST_F(SyncTest, WaysOut) {
  struct Case {
    std::string name;
    std::function<void(Import&)> setup;
    std::string err;     // start of the result's text; "" for none
    bool notOk;          // the result wraps errStatusCodeNot200
    std::string logged;  // a line of the camera; "" for none
    bool store;          // a store was made
    std::vector<std::string> notAsked;  // target prefixes never requested
    std::size_t rows;
  };
  const Case cases[] = {
      {"first token", [](Import& r) { r.tokenFails = [](int) { return true; }; }, "error get token: ", false, "", false,
       {"/7/"}, 0},
      {"ranges", [](Import& r) { r.rangesStatus = 404; }, "get ranges: get recording status status 404", false, "",
       false, {"/7/tracks-v1a1/"}, 0},
      {"store",
       [](Import& r) {
         r.paths.IdxPath = (r.dir() / "a-file").string();
         std::ofstream(r.paths.IdxPath) << "x";
       },
       "create dvr: db open failed: ", false, "", false, {"/7/tracks-v1a1/"}, 0},
      {"playlist answered 500", [](Import& r) { r.playlistStatus = 500; }, "", false,
       "ERROR [7] get play list: status code is not equal to 200", true, {"/7/tracks-v1a1/seg-"}, 0},
      {"segment answered 500",
       [](Import& r) {
         r.playlists = {{kT0, {Seg(kT0 + 10), Seg(kT0 + 40), Seg(kT0 + 70)}}};
         r.segmentStatus = [](const std::string& name, const std::string&) { return name == Name(kT0 + 40) ? 500 : 200; };
       },
       "get play list: status code is not equal to 200", true, "", true, {"/7/tracks-v1a1/" + Name(kT0 + 70)}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Import run;
    c.setup(run);
    std::size_t mark = log_.Mark();
    Error err = run.Run();
    ExpectResult(err, c.err);
    if (err) {
      EXPECT_EQ(platform::Is(err, errStatusCodeNot200()), c.notOk);
    }
    auto lines = log_.Since(mark);
    if (!c.logged.empty()) {
      EXPECT_THAT(lines, Contains(c.logged));
    }
    for (const auto& prefix : c.notAsked) EXPECT_THAT(run.Requests(prefix), IsEmpty()) << prefix;
    EXPECT_THAT(run.Rows(), SizeIs(c.rows));

    auto stopped = std::find(lines.begin(), lines.end(), "INFO [7] DVR stopped");
    auto creating = std::find(lines.begin(), lines.end(), "DEBUG [7] creating camera in pelorn server");
    ASSERT_NE(creating, lines.end());
    if (c.store) {
      EXPECT_LT(stopped, creating);
    } else {
      EXPECT_EQ(stopped, lines.end());
    }
    auto created = run.Requests("/api/ctrl/stream");
    ASSERT_THAT(created, SizeIs(1));
    EXPECT_EQ(nlohmann::json::parse(created[0].body).at("stream_name"), "7");
    auto moved = run.Requests("/api/v0/cameras/edit/");
    ASSERT_THAT(moved, SizeIs(1));
    EXPECT_EQ(moved[0].body, R"({"number":"7","server_id":3})");
  }
}

// Camera 7's Flussonic on connections it keeps alive: the recorded range
// from kT0, the playlist from kT0 (any other start lists nothing) and each
// segment's Body. Once Forge is called, the reply to that segment's request
// comes after a whole reply of its own that no request asked for, so that
// from there on each reply answers the request before it: the connection
// has come out of step.
class KeptAliveFlussonic {
 public:
  explicit KeptAliveFlussonic(std::vector<std::string> playlist) : playlist_(std::move(playlist)) {}

  std::string host() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  void Forge(std::string segment, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    forgeBefore_ = std::move(segment);
    forgedBody_ = std::move(body);
  }

 private:
  std::string Reply(const std::string& request) {
    using platform::testing::RawReply;
    const std::size_t begin = request.find(' ') + 1;
    const std::string target = request.substr(begin, request.find(' ', begin) - begin);
    if (target.starts_with("/7/recording_status.json")) {
      return RawReply("200 OK", R"({"7":{"from":)" + std::to_string(kT0) + "}}");
    }
    const std::string list = "/7/tracks-v1a1/archive-" + std::to_string(kT0) + "-now.m3u8";
    if (target.starts_with(list)) {
      std::string body;
      for (const auto& line : playlist_) body += line + "\n";
      return RawReply("200 OK", body);
    }
    if (target.starts_with("/7/tracks-v1a1/archive-")) return RawReply("200 OK", "#EXTM3U\n");
    const std::string name = target.substr(std::strlen("/7/tracks-v1a1/"), target.find('?') - std::strlen("/7/tracks-v1a1/"));
    std::lock_guard<std::mutex> lock(mu_);
    const std::string forged = name == forgeBefore_ ? RawReply("200 OK", forgedBody_) : "";
    return forged + RawReply("200 OK", Body(name));
  }

  const std::vector<std::string> playlist_;
  std::mutex mu_;
  std::string forgeBefore_;
  std::string forgedBody_;
  // Last, so that it stops before what its handler reads goes away.
  platform::testing::RawHttpServer server_{[this](const std::string& request) { return Reply(request); }, true};
};

// A 200 whose body is no MPEG-TS (empty, a page a proxy answered with, or
// the reply to another request on a connection that has come out of step)
// ends the camera's import at that segment, as a failed download does:
// nothing of it is staged, written or indexed, and a re-run against a
// sound peer stores it, every row reading its own segment's bytes.
TEST_F(SyncTest, OnlyMpegTsReachesTheArchive) {
  const std::int64_t a = kT0 + 10, b = kT0 + 40, c = kT0 + 70;
  const std::string page = "<html><body>Session expired</body></html>\n";
  const std::string notTs = "get play list: segment body is not MPEG-TS: ";
  struct Case {
    std::string name;
    std::string body;  // segment b's
    bool forged;       // b's reply comes after a forged one with that body
    std::string err;
  };
  const Case cases[] = {
      {"empty body", "", false, notTs + "0 bytes"},
      {"an HTML page", page, false, notTs + "42 bytes beginning \"<html><body>Sess\""},
      {"a forged reply on a kept connection", page, true, notTs + "42 bytes beginning \"<html><body>Sess\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Import run;
    const std::vector<std::string> lines = {Seg(a), Seg(b), Seg(c)};
    run.playlists = {{kT0, lines}};
    KeptAliveFlussonic flussonic(lines);
    if (tc.forged) {
      run.camera.Server = flussonic.host();
      flussonic.Forge(Name(b), tc.body);
    } else {
      run.segmentBody = [&](const std::string& name) { return name == Name(b) ? tc.body : Body(name); };
    }
    std::size_t mark = log_.Mark();
    Error err = run.Run();
    EXPECT_TRUE(err);
    EXPECT_EQ(err.Text(), tc.err);
    auto logged = log_.Since(mark);
    EXPECT_THAT(logged, Not(Contains("INFO [7] archive synced")));
    ExpectStoppedThenCreatedAndMoved(run, logged);
    EXPECT_EQ(run.Rows(), (std::vector<Row>{At(a, 0)}));
    EXPECT_EQ(platform::testing::ReadFileText(run.archive() / "2024/1/2/3.ts"), Body(Name(a)));
    EXPECT_TRUE(hls::hlsFileLayer()->ReadFile(stagedName("7", Name(b).substr(4))).err);

    run.segmentBody = Body;
    flussonic.Forge("", "");
    err = run.Run();
    EXPECT_FALSE(err) << err.Text();
    EXPECT_THAT(run.Rows(), SizeIs(3));
    dvr::testing::ExpectArchiveSound(run.archive().string(), run.dir() / "idx" / "7" / "db.sqlite",
                                     [](const dvr::testing::Row& row) { return Body(Name(std::get<0>(row) / 1000)); });
  }
}

TEST_F(SyncTest, CreationAndMove) {
  struct Case {
    std::string name;
    std::int64_t selfId;
    int editStatus;
    bool ctrlReachable;
    std::string move;  // the move request's body; "" for none
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"no move", -1, 200, true, "", {}},
      {"move to server 0", 0, 200, true, R"({"number":"7","server_id":0})", {}},
      {"move refused", 12, 404, true, R"({"number":"7","server_id":12})",
       {"ERROR [7] update server id in telvora: status code is not equal to 200"}},
      {"creation fails, the move is tried", 5, 200, false, R"({"number":"7","server_id":5})",
       {"ERROR [7] create camera on pelorn server: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Import run;
    run.client.SelfId = c.selfId;
    run.editStatus = c.editStatus;
    if (!c.ctrlReachable) {
      setControlURLForTest("http://127.0.0.1:" + std::to_string(testing::ClosedPort()) + "/api/ctrl/stream");
    }
    std::size_t mark = log_.Mark();
    Error err = run.Run();
    EXPECT_FALSE(err) << err.Text();
    std::vector<std::string> errors;
    for (const auto& l : log_.Since(mark)) {
      if (l.rfind("ERROR [7] ", 0) == 0) errors.push_back(l);
    }
    ASSERT_EQ(errors.size(), c.errors.size()) << ::testing::PrintToString(errors);
    for (std::size_t i = 0; i < errors.size(); ++i) EXPECT_THAT(errors[i], StartsWith(c.errors[i]));
    auto moved = run.Requests("/api/v0/cameras/edit/");
    if (c.move.empty()) {
      EXPECT_THAT(moved, IsEmpty());
    } else {
      ASSERT_THAT(moved, SizeIs(1));
      EXPECT_EQ(moved[0].body, c.move);
      EXPECT_EQ(moved[0].Header("Authorization"), "Bearer L");
    }
    EXPECT_THAT(run.Requests("/api/ctrl/stream"), SizeIs(c.ctrlReachable ? 1 : 0));
  }
}

TEST_F(SyncTest, DepthZeroDownloadsEverythingAndKeepsNothing) {
  Import run;
  run.camera.DvrDepth = 0;
  run.playlists = {{kT0, {Seg(kT0 + 10), Seg(kT0 + 3600), Seg(kT0 + 3630)}}, {kT0 + 3630, {Seg(kT0 + 3630)}}};
  Error err = run.Run();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_THAT(run.Segments(), SizeIs(4));
  EXPECT_THAT(run.Rows(), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(run.dir() / "out" / "7"));
  EXPECT_THAT(Cleans(log_.Lines()), IsEmpty());
  auto created = run.Requests("/api/ctrl/stream");
  ASSERT_THAT(created, SizeIs(1));
  EXPECT_EQ(nlohmann::json::parse(created[0].body).at("dvr_depth_hour"), 0);
  EXPECT_THAT(run.Requests("/api/v0/cameras/edit/"), SizeIs(1));
}

// A segment is held once: downloaded straight into one buffer that is
// staged, read by the store and reused for the next segment, so same-sized
// segments need one segment-sized allocation in all; and the reuse never
// lets one segment's bytes into another's row.
TEST_F(SyncTest, SameSizedSegmentsShareOneBuffer) {
  Import run;
  std::vector<std::string> lines;
  for (int i = 0; i < 12; ++i) lines.push_back(Seg(kT0 + 30 * i));
  run.playlists = {{kT0, lines}, {kT0 + 330, {Seg(kT0 + 330)}}};
  auto body = [](const std::string& name) {
    std::string bytes(256 * 1024, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(name[(i * 7) % name.size()] + i % 13);
    bytes[0] = '\x47';
    return bytes;
  };
  run.segmentBody = body;
  bigAllocations = 0;
  countBigAllocations = true;
  Error err = run.Run();
  countBigAllocations = false;
  EXPECT_FALSE(err) << err.Text();
  EXPECT_THAT(run.Rows(), SizeIs(12));
  if (TRANSFER_COUNT_ALLOCATIONS) {
    EXPECT_LE(bigAllocations.load(), 1);
  }
  dvr::testing::ExpectArchiveSound(run.archive().string(), run.dir() / "idx" / "7" / "db.sqlite",
                                   [&](const dvr::testing::Row& row) {
                                     return body(Name(std::get<0>(row) / 1000));
                                   });
}

}  // namespace
}  // namespace transfer
