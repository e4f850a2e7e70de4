#include "pkg/base/base.h"

#include <ctime>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

using Clock = std::chrono::system_clock;

// The instant of 2023-09-21 09:05:03 local time plus ms milliseconds.
Clock::time_point localTime(int ms) {
  std::tm tm{};
  tm.tm_year = 2023 - 1900;
  tm.tm_mon = 8;
  tm.tm_mday = 21;
  tm.tm_hour = 9;
  tm.tm_min = 5;
  tm.tm_sec = 3;
  tm.tm_isdst = -1;
  return Clock::from_time_t(std::mktime(&tm)) + std::chrono::microseconds(ms * 1000);
}

TEST(ReadableTimeTest, MillisecondsWithoutTrailingZeros) {
  struct Case {
    Clock::time_point t;
    const char* want;
  };
  const Case cases[] = {
      {localTime(0), "2023-09-21 09:05:03"},
      {localTime(7), "2023-09-21 09:05:03.007"},
      {localTime(120), "2023-09-21 09:05:03.12"},
      {localTime(500), "2023-09-21 09:05:03.5"},
      {localTime(999), "2023-09-21 09:05:03.999"},
      // Cut, not rounded: 999.9 ms stays in this second.
      {localTime(999) + std::chrono::microseconds(900), "2023-09-21 09:05:03.999"},
      // Below a millisecond counts as a whole second.
      {localTime(0) + std::chrono::microseconds(999), "2023-09-21 09:05:03"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadableTime(c.t), c.want);
}

// True when s is a ReadableTime text: "dddd-dd-dd dd:dd:dd", then nothing
// or a point and one to three digits of which the last is not 0.
bool readableForm(const std::string& s) {
  const std::string head = "dddd-dd-dd dd:dd:dd";
  if (s.size() < head.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(s[i])) != 0;
    if (i < head.size()) {
      if (head[i] == 'd' ? !digit : s[i] != head[i]) return false;
    } else if (i == head.size()) {
      if (s[i] != '.') return false;
    } else if (!digit) {
      return false;
    }
  }
  const std::size_t frac = s.size() > head.size() ? s.size() - head.size() - 1 : 0;
  if (s.size() > head.size() && (frac < 1 || frac > 3 || s.back() == '0')) return false;
  return true;
}

TEST(ReadableTimeTest, StartTimeIsTakenAtSetUpInTheReadableForm) {
  const std::string start = StartTimeText();
  EXPECT_TRUE(readableForm(start)) << start;
  // The texts sort like the times they show.
  EXPECT_LE(start, ReadableNowTime());
}

TEST(VersionTest, DerivedTextsFollowTheVersion) {
  EXPECT_EQ(VersionSummary(), "tarv v0.34.1 (pelorn/tarv)");
  EXPECT_EQ(DottedVersion(), "0.34.1");
  EXPECT_EQ(CommaVersion(), "0,34,1");
  EXPECT_EQ(RtmpConnectVersion(), "0,34,1");
  for (const auto* s : {&RtspServerText(), &HttpflvServerText(), &HttptsServerText(), &HlsPlaylistServerText(),
                        &HlsSegmentServerText(), &HttpApiServerText(), &SdpToolText(), &RtspUserAgent()}) {
    EXPECT_EQ(*s, "tarv0.34.1");
  }
  EXPECT_EQ(HttpUserAgent(), "tarv/0.34.1");
  EXPECT_EQ(RtmpSoftwareText(), "tarv/0.34.1");
  EXPECT_EQ(RtmpHandshakeMark(), VersionSummary());
  EXPECT_EQ(BuildText(), "tarv 0.34.1");
  EXPECT_EQ(SessionCreator(), "tarv");
}

TEST(ErrorValuesTest, EachIsItsOwnStableValue) {
  using Get = const platform::Error& (*)();
  const std::vector<Get> all = {
      ErrShortBuffer, ErrFileNotExist, ErrSamplingFrequencyIndex, ErrAvc, ErrHttpServerAddrEmpty,
      ErrHttpServerMultiRegistration, ErrSessionNotStarted, ErrInvalidUrl, ErrHevc, ErrHls,
      ErrHlsSessionNotFound, ErrAmfInvalidType, ErrAmfTooShort, ErrAmfNotExist, ErrRtmpShortBuffer,
      ErrRtmpUnexpectedMsg, ErrRtprtcpShortBuffer, ErrRtsp, ErrRtspClosedByObserver, ErrSdp,
      ErrDupInStream, ErrSimpleAuthParamNotFound, ErrSimpleAuthFailed, ErrGroupNotFound, ErrStatusIncorrect,
  };
  std::set<std::string> texts;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const platform::Error& e = all[i]();
    ASSERT_TRUE(e) << i;
    EXPECT_EQ(e, all[i]()) << i;
    texts.insert(e.Text());
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(e, all[j]()) << i << " vs " << j;
  }
  EXPECT_EQ(texts.size(), all.size());

  // Identity, not text: a wrapped value is found, a look-alike is not.
  const auto wrapped = platform::Error::Wrap("read tag: buffer too short", ErrShortBuffer());
  EXPECT_TRUE(platform::Is(wrapped, ErrShortBuffer()));
  EXPECT_FALSE(platform::Is(wrapped, ErrRtmpShortBuffer()));
  EXPECT_FALSE(platform::Is(platform::Error::New("buffer too short"), ErrShortBuffer()));
  EXPECT_EQ(ErrHlsSessionNotFound().Text(), "tarv.hls: hls session not found");
}

TEST(GeneratorsTest, OnePerPrefixEachSharedAndCounting) {
  using Get = std::shared_ptr<unique::SingleGenerator> (*)();
  const std::vector<Get> all = {
      CustomizePubGenerator, RtmpPubSubGenerator, RtmpPushGenerator, RtmpPullGenerator,
      RtspServerCmdGenerator, RtspPubGenerator, RtspPubSubGenerator, RtspPushGenerator,
      RtspPullGenerator, FlvPubSubGenerator, TsPubSubGenerator, FlvPullGenerator,
      PsPubGenerator, HlsSubGenerator, DvrSubGenerator, GroupGenerator,
      HlsMuxerGenerator, Rtmp2MpegtsGenerator,
  };
  std::set<std::string> prefixes;
  for (auto get : all) {
    ASSERT_NE(get(), nullptr);
    EXPECT_EQ(get(), get());
    prefixes.insert(get()->prefix);
  }
  EXPECT_EQ(prefixes.size(), all.size());

  const auto pub = RtspPubGenerator();
  const std::string first = pub->GenUniqueKey();
  const std::string second = RtspPubGenerator()->GenUniqueKey();
  EXPECT_EQ(first, "RTSPPUB" + std::to_string(pub->id.load() - 1));
  EXPECT_EQ(second, "RTSPPUB" + std::to_string(pub->id.load()));
  EXPECT_EQ(Rtmp2MpegtsGenerator()->GenUniqueKey().rfind("RTMP2MPEGTS", 0), 0u);
}

TEST(LoggerTest, IsTheGlobalLogger) { EXPECT_EQ(Log(), mivolog::GlobalLogger()); }

}  // namespace
}  // namespace base
