/*
 * Tests of the base package: ReadableTime is checked against a fixed local instant plus chosen
 * offsets, and StartTimeText only for its shape and order, since its value depends on when the
 * process started. The version texts are compared with literals built from the fixed constants.
 * Error values are checked by identity through platform::Is. Each generator getter must return one
 * stable, distinct instance whose keys join the prefix and the next counter value. Log must be the
 * global logger.
 */
#include "pkg/base/base.h"

#include <ctime>
#include <iterator>
#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/errorvalues.h"

namespace base {
namespace {

using Clock = std::chrono::system_clock;

// The instant of 2023-09-21 09:05:03 local time plus ms milliseconds.
Clock::time_point localTime(int ms) {
  // std::tm counts years from 1900 and months from 0, so 8 is September; tm_isdst -1 lets mktime
  // choose daylight saving, so the instant reads 09:05:03 on the local clock in any zone.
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
  // Traced: 120 ms prints as "120", and the trailing zero is dropped to give ".12"; 7 ms keeps its
  // leading zeros as ".007"; 0 ms loses the point too.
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
  // Each 'd' stands for one digit; every other character of head must match exactly. The head is
  // 19 characters long.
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
  // frac counts the digits after the point: "2023-09-21 09:05:03.12" has 22 characters, so 22 - 19
  // - 1 = 2.
  const std::size_t frac = s.size() > head.size() ? s.size() - head.size() - 1 : 0;
  // A bare point, four or more digits, or a last digit 0 is rejected; a text of exactly the head
  // passes.
  if (s.size() > head.size() && (frac < 1 || frac > 3 || s.back() == '0')) return false;
  return true;
}

TEST(ReadableTimeTest, StartTimeIsTakenAtSetUpInTheReadableForm) {
  // Only the shape is checked, because the value depends on when the process started.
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
  // These eight texts are checked through pointers to the references the functions return, and
  // each must equal ProjectName joined directly to DottedVersion.
  for (const auto* s : {&RtspServerText(), &HttpflvServerText(), &HttptsServerText(), &HlsPlaylistServerText(),
                        &HlsSegmentServerText(), &HttpApiServerText(), &SdpToolText(), &RtspUserAgent()}) {
    EXPECT_EQ(*s, "tarv0.34.1");
  }
  EXPECT_EQ(HttpUserAgent(), "tarv/0.34.1");
  EXPECT_EQ(RtmpSoftwareText(), "tarv/0.34.1");
  // This compares the texts by value, not the objects by identity.
  EXPECT_EQ(RtmpHandshakeMark(), VersionSummary());
  EXPECT_EQ(BuildText(), "tarv 0.34.1");
  EXPECT_EQ(SessionCreator(), "tarv");
}

TEST(ErrorValuesTest, EachIsItsOwnStableValueWithItsText) {
  platform::testing::ExpectErrorValues({
      {ErrShortBuffer, "buffer too short"},
      {ErrFileNotExist, "file not exist"},
      {ErrSamplingFrequencyIndex, "aac: invalid sampling frequency index"},
      {ErrAvc, "avc: fxxk"},
      {ErrHttpServerAddrEmpty, "base: http server addr empty"},
      {ErrHttpServerMultiRegistration, "base: http server multiple registrations for listen addr"},
      {ErrSessionNotStarted, "base: session has not been started yet"},
      {ErrInvalidUrl, "base: invalid url"},
      {ErrHevc, "hevc: fxxk"},
      {ErrHls, "hls: fxxk"},
      {ErrHlsSessionNotFound, "tarv.hls: hls session not found"},
      {ErrAmfInvalidType, "rtmp: invalid amf0 type"},
      {ErrAmfTooShort, "rtmp: too short to unmarshal amf0 data"},
      {ErrAmfNotExist, "rtmp: not exist"},
      {ErrRtmpShortBuffer, "rtmp: buffer too short"},
      {ErrRtmpUnexpectedMsg, "rtmp: unexpected msg"},
      {ErrRtprtcpShortBuffer, "rtprtcp: buffer too short"},
      {ErrRtsp, "rtsp: fxxk"},
      {ErrRtspClosedByObserver, "rtsp: close by observer"},
      {ErrSdp, "sdp: fxxk"},
      {ErrDupInStream, "in stream already exist at group"},
      {ErrSimpleAuthParamNotFound, "simple auth failed since url param secret not found"},
      {ErrSimpleAuthFailed, "simple auth failed since url param secret invalid"},
      {ErrGroupNotFound, "group not exist"},
      {ErrStatusIncorrect, "status is incorrect"},
  });

  // Identity, not text: a wrapped value is found, a look-alike is not.
  const auto wrapped = platform::Error::Wrap("read tag: buffer too short", ErrShortBuffer());
  // Wrap keeps ErrShortBuffer inside, so Is finds it. ErrRtmpShortBuffer is another value. A fresh
  // New with the very same text does not match, so matching goes by identity and never by text.
  EXPECT_TRUE(platform::Is(wrapped, ErrShortBuffer()));
  EXPECT_FALSE(platform::Is(wrapped, ErrRtmpShortBuffer()));
  EXPECT_FALSE(platform::Is(platform::Error::New("buffer too short"), ErrShortBuffer()));
}

TEST(GeneratorsTest, OnePerPrefixEachSharedAndCounting) {
  using Get = std::shared_ptr<unique::SingleGenerator> (*)();
  const struct {
    Get get;
    const char* prefix;
  } all[] = {
      {CustomizePubGenerator, "CUSTOMIZEPUB"}, {RtmpPubSubGenerator, "RTMPPUBSUB"},
      {RtmpPushGenerator, "RTMPPUSH"},         {RtmpPullGenerator, "RTMPPULL"},
      {RtspServerCmdGenerator, "RTSPSRVCMD"},  {RtspPubGenerator, "RTSPPUB"},
      {RtspPubSubGenerator, "RTSPPUBSUB"},     {RtspPushGenerator, "RTSPPUSH"},
      {RtspPullGenerator, "RTSPPULL"},         {FlvPubSubGenerator, "FLVPUBSUB"},
      {TsPubSubGenerator, "TSPUBSUB"},         {FlvPullGenerator, "FLVPULL"},
      {PsPubGenerator, "PSPUB"},               {HlsSubGenerator, "HLSSUB"},
      {DvrSubGenerator, "DVRSUB"},             {GroupGenerator, "GROUP"},
      {HlsMuxerGenerator, "HLSMUXER"},         {Rtmp2MpegtsGenerator, "RTMP2MPEGTS"},
  };
  // Comparing each generator with every earlier one checks all pairs: 18 generators give 153
  // comparisons.
  for (std::size_t i = 0; i < std::size(all); ++i) {
    const auto gen = all[i].get();
    ASSERT_NE(gen, nullptr) << all[i].prefix;
    EXPECT_EQ(gen->prefix, all[i].prefix);
    // A second call must return the same shared instance, not a new generator.
    EXPECT_EQ(gen, all[i].get()) << all[i].prefix;
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(gen, all[j].get()) << all[i].prefix << " vs " << all[j].prefix;
    // Keys are the prefix and the counter's new value.
    const std::uint64_t before = gen->id.load();
    EXPECT_EQ(gen->GenUniqueKey(), all[i].prefix + std::to_string(before + 1));
  }
}

// The two shared pointers are compared, so they must hold the same object.
TEST(LoggerTest, IsTheGlobalLogger) { EXPECT_EQ(Log(), mivolog::GlobalLogger()); }

}  // namespace
}  // namespace base
