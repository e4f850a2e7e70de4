/*
 * Holds the media server's process-wide constants: shared error values, version and server texts
 * derived from the project name and version, the start time, one named generator per session kind,
 * and the logger. All of them live in one Values record that is built once, before the entry point
 * runs, and is never freed or changed. Every accessor returns a reference or shared pointer into
 * that record. The file also formats wall-clock times for display, builds the response head for
 * streamed HTTP bodies and seeds the C random generator from the clock.
 */
#include "pkg/base/base.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace base {

namespace {

using platform::Error;
using unique::NewSingleGenerator;
using unique::SingleGenerator;
using GenPtr = std::shared_ptr<SingleGenerator>;

// Returns a copy of s with every from character replaced by to; for example, 1.2.3 with dots
// turned to commas becomes 1,2,3.
std::string replaceAll(std::string s, char from, char to) {
  for (char& c : s) {
    if (c == from) c = to;
  }
  return s;
}

// Everything the package holds. The members are made in declaration order,
// which is the order the package sets them up in: errors, summary, logger,
// start time, generators, the derived version texts.
struct Values {
  // Each error is one object made here; the accessors hand out references to these same objects,
  // so each error keeps one identity for the life of the process.
  Error shortBuffer = Error::New("buffer too short");
  Error fileNotExist = Error::New("file not exist");
  Error samplingFrequencyIndex = Error::New("aac: invalid sampling frequency index");
  Error avc = Error::New("avc: fxxk");
  Error httpServerAddrEmpty = Error::New("base: http server addr empty");
  Error httpServerMultiRegistration = Error::New("base: http server multiple registrations for listen addr");
  Error sessionNotStarted = Error::New("base: session has not been started yet");
  Error invalidUrl = Error::New("base: invalid url");
  Error hevc = Error::New("hevc: fxxk");
  Error hls = Error::New("hls: fxxk");
  Error hlsSessionNotFound = Error::New("tarv.hls: hls session not found");
  Error amfInvalidType = Error::New("rtmp: invalid amf0 type");
  Error amfTooShort = Error::New("rtmp: too short to unmarshal amf0 data");
  Error amfNotExist = Error::New("rtmp: not exist");
  Error rtmpShortBuffer = Error::New("rtmp: buffer too short");
  Error rtmpUnexpectedMsg = Error::New("rtmp: unexpected msg");
  Error rtprtcpShortBuffer = Error::New("rtprtcp: buffer too short");
  Error rtsp = Error::New("rtsp: fxxk");
  Error rtspClosedByObserver = Error::New("rtsp: close by observer");
  Error sdp = Error::New("sdp: fxxk");
  Error dupInStream = Error::New("in stream already exist at group");
  Error simpleAuthParamNotFound = Error::New("simple auth failed since url param secret not found");
  Error simpleAuthFailed = Error::New("simple auth failed since url param secret invalid");
  Error groupNotFound = Error::New("group not exist");
  Error statusIncorrect = Error::New("status is incorrect");

  // Project name, version text and repository path, as in name v1.2.3 (path); it is reused below
  // as the RTMP handshake mark.
  std::string versionSummary =
      std::string(ProjectName) + " " + std::string(VersionText) + " (" + std::string(RepositoryPath) + ")";
  // Captured once; Log() returns this pointer and does not ask the global logger again.
  mivolog::LoggerPtr log = mivolog::GlobalLogger();

  // Taken once, when the record is built; StartTimeText returns this same text from then on.
  std::string startTimeText = ReadableNowTime();

  // One generator per session kind, each made with its own prefix; the getters always return these
  // same generators, so every caller of a kind shares one.
  GenPtr customizePub = NewSingleGenerator("CUSTOMIZEPUB");
  GenPtr rtmpPubSub = NewSingleGenerator("RTMPPUBSUB");
  GenPtr rtmpPush = NewSingleGenerator("RTMPPUSH");
  GenPtr rtmpPull = NewSingleGenerator("RTMPPULL");
  GenPtr rtspServerCmd = NewSingleGenerator("RTSPSRVCMD");
  GenPtr rtspPub = NewSingleGenerator("RTSPPUB");
  GenPtr rtspPubSub = NewSingleGenerator("RTSPPUBSUB");
  GenPtr rtspPush = NewSingleGenerator("RTSPPUSH");
  GenPtr rtspPull = NewSingleGenerator("RTSPPULL");
  GenPtr flvPubSub = NewSingleGenerator("FLVPUBSUB");
  GenPtr tsPubSub = NewSingleGenerator("TSPUBSUB");
  GenPtr flvPull = NewSingleGenerator("FLVPULL");
  GenPtr psPub = NewSingleGenerator("PSPUB");
  GenPtr hlsSub = NewSingleGenerator("HLSSUB");
  GenPtr dvrSub = NewSingleGenerator("DVRSUB");
  GenPtr group = NewSingleGenerator("GROUP");
  GenPtr hlsMuxer = NewSingleGenerator("HLSMUXER");
  GenPtr rtmp2Mpegts = NewSingleGenerator("RTMP2MPEGTS");

  // Drops the first character of VersionText, so a text like v1.2.3 gives 1.2.3; every member
  // below reads this one, so it must stay declared before them.
  std::string dottedVersion = std::string(VersionText.substr(1));
  // This member and the next both hold the dotted version with commas, 1,2,3 for 1.2.3.
  std::string commaVersion = replaceAll(dottedVersion, '.', ',');
  std::string rtmpConnectVersion = replaceAll(dottedVersion, '.', ',');
  // These call plain(), which reads dottedVersion; members are built in declaration order, so
  // moving dottedVersion below them would make plain() read a string not yet built.
  std::string rtspServerText = plain();
  std::string httpflvServerText = plain();
  std::string httptsServerText = plain();
  std::string hlsPlaylistServerText = plain();
  std::string hlsSegmentServerText = plain();
  std::string httpApiServerText = plain();
  std::string sdpToolText = plain();
  std::string rtspUserAgent = plain();
  // Joined with a slash, as in name/1.2.3, unlike plain(), which uses no separator.
  std::string httpUserAgent = std::string(ProjectName) + "/" + dottedVersion;
  std::string rtmpSoftwareText = std::string(ProjectName) + "/" + dottedVersion;
  std::string rtmpHandshakeMark = versionSummary;
  std::string buildText = std::string(ProjectName) + " " + dottedVersion;
  std::string sessionCreator = std::string(ProjectName);

 private:
  // The project name directly followed by the dotted version, as in name1.2.3.
  std::string plain() const { return std::string(ProjectName) + dottedVersion; }
};

// The record is built on the first call, once even if several threads call at the same moment;
// later calls return the same record.
const Values& values() {
  // Never destroyed: threads may still read them while the process exits.
  static const auto* v = new Values();
  return *v;
}

// Sets the package up while the process starts, so that StartTimeText is
// the start time rather than the time of its first reading.
[[maybe_unused]] const bool setUpAtStart = (values(), true);

}  // namespace

// Ends the process at once with code through _Exit: no atexit handlers or static destructors run,
// and stdio buffers are not flushed.
void OsExitAndWaitPressIfWindows(int code) { std::_Exit(code); }

// Each accessor returns a reference into the shared record, and that string lives for the whole
// process.
const std::string& VersionSummary() { return values().versionSummary; }
const std::string& DottedVersion() { return values().dottedVersion; }
const std::string& CommaVersion() { return values().commaVersion; }
const std::string& RtmpConnectVersion() { return values().rtmpConnectVersion; }
const std::string& RtspServerText() { return values().rtspServerText; }
const std::string& HttpflvServerText() { return values().httpflvServerText; }
const std::string& HttptsServerText() { return values().httptsServerText; }
const std::string& HlsPlaylistServerText() { return values().hlsPlaylistServerText; }
const std::string& HlsSegmentServerText() { return values().hlsSegmentServerText; }
const std::string& HttpApiServerText() { return values().httpApiServerText; }
const std::string& SdpToolText() { return values().sdpToolText; }
const std::string& RtspUserAgent() { return values().rtspUserAgent; }
const std::string& HttpUserAgent() { return values().httpUserAgent; }
const std::string& RtmpSoftwareText() { return values().rtmpSoftwareText; }
const std::string& RtmpHandshakeMark() { return values().rtmpHandshakeMark; }
const std::string& BuildText() { return values().buildText; }
const std::string& SessionCreator() { return values().sessionCreator; }

const std::string& StartTimeText() { return values().startTimeText; }

// Formats t in the local time zone as year-month-day hour:minute:second, then adds the
// milliseconds with trailing zeros removed, and nothing when they are zero: 250 ms gives .25, 5 ms
// gives .005 and 0 ms gives no fraction.
std::string ReadableTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  // Because floor rounds toward negative infinity, secs is never later than t, so this stays
  // non-negative even for times before the epoch.
  const auto ms = duration_cast<milliseconds>(t - secs).count();  // 0..999, cut
  const std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  // The reentrant form, so concurrent callers do not share the static result buffer that localtime
  // uses.
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out(buf);
  if (ms != 0) {
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(ms));
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out;
}

std::string ReadableNowTime() { return ReadableTime(std::chrono::system_clock::now()); }

// Each getter returns a new shared pointer to the one generator held in the record.
std::shared_ptr<SingleGenerator> CustomizePubGenerator() { return values().customizePub; }
std::shared_ptr<SingleGenerator> RtmpPubSubGenerator() { return values().rtmpPubSub; }
std::shared_ptr<SingleGenerator> RtmpPushGenerator() { return values().rtmpPush; }
std::shared_ptr<SingleGenerator> RtmpPullGenerator() { return values().rtmpPull; }
std::shared_ptr<SingleGenerator> RtspServerCmdGenerator() { return values().rtspServerCmd; }
std::shared_ptr<SingleGenerator> RtspPubGenerator() { return values().rtspPub; }
std::shared_ptr<SingleGenerator> RtspPubSubGenerator() { return values().rtspPubSub; }
std::shared_ptr<SingleGenerator> RtspPushGenerator() { return values().rtspPush; }
std::shared_ptr<SingleGenerator> RtspPullGenerator() { return values().rtspPull; }
std::shared_ptr<SingleGenerator> FlvPubSubGenerator() { return values().flvPubSub; }
std::shared_ptr<SingleGenerator> TsPubSubGenerator() { return values().tsPubSub; }
std::shared_ptr<SingleGenerator> FlvPullGenerator() { return values().flvPull; }
std::shared_ptr<SingleGenerator> PsPubGenerator() { return values().psPub; }
std::shared_ptr<SingleGenerator> HlsSubGenerator() { return values().hlsSub; }
std::shared_ptr<SingleGenerator> DvrSubGenerator() { return values().dvrSub; }
std::shared_ptr<SingleGenerator> GroupGenerator() { return values().group; }
std::shared_ptr<SingleGenerator> HlsMuxerGenerator() { return values().hlsMuxer; }
std::shared_ptr<SingleGenerator> Rtmp2MpegtsGenerator() { return values().rtmp2Mpegts; }

// The logger captured when the record was built.
mivolog::LoggerPtr Log() { return values().log; }

const Error& ErrShortBuffer() { return values().shortBuffer; }
const Error& ErrFileNotExist() { return values().fileNotExist; }
const Error& ErrSamplingFrequencyIndex() { return values().samplingFrequencyIndex; }
const Error& ErrAvc() { return values().avc; }
const Error& ErrHttpServerAddrEmpty() { return values().httpServerAddrEmpty; }
const Error& ErrHttpServerMultiRegistration() { return values().httpServerMultiRegistration; }
const Error& ErrSessionNotStarted() { return values().sessionNotStarted; }
const Error& ErrInvalidUrl() { return values().invalidUrl; }
const Error& ErrHevc() { return values().hevc; }
const Error& ErrHls() { return values().hls; }
const Error& ErrHlsSessionNotFound() { return values().hlsSessionNotFound; }
const Error& ErrAmfInvalidType() { return values().amfInvalidType; }
const Error& ErrAmfTooShort() { return values().amfTooShort; }
const Error& ErrAmfNotExist() { return values().amfNotExist; }
const Error& ErrRtmpShortBuffer() { return values().rtmpShortBuffer; }
const Error& ErrRtmpUnexpectedMsg() { return values().rtmpUnexpectedMsg; }
const Error& ErrRtprtcpShortBuffer() { return values().rtprtcpShortBuffer; }
const Error& ErrRtsp() { return values().rtsp; }
const Error& ErrRtspClosedByObserver() { return values().rtspClosedByObserver; }
const Error& ErrSdp() { return values().sdp; }
const Error& ErrDupInStream() { return values().dupInStream; }
const Error& ErrSimpleAuthParamNotFound() { return values().simpleAuthParamNotFound; }
const Error& ErrSimpleAuthFailed() { return values().simpleAuthFailed; }
const Error& ErrGroupNotFound() { return values().groupNotFound; }
const Error& ErrStatusIncorrect() { return values().statusIncorrect; }

// Builds a 200 response head for a streamed body; it has no Content-Length and sends Connection:
// close, so the body ends when the connection closes, and it turns caching off and lets any origin
// read the body.
std::string StreamResponseHeader(const std::string& server, const std::string& content_type) {
  return "HTTP/1.1 200 OK\r\nServer: " + server + "\r\n" +
         "Cache-Control: no-cache\r\n" +
         "Content-Type: " + content_type + "\r\n" +
         "Connection: close\r\n" +
         "Expires: -1\r\n" +
         "Pragma: no-cache\r\n" +
         "Access-Control-Allow-Credentials: true\r\n" +
         "Access-Control-Allow-Origin: *\r\n" +
         "\r\n";
}

// Seeds std::rand with the clock's nanoseconds since the epoch, taken modulo the range of
// unsigned; two calls within the same clock tick give the same sequence. It always returns true.
bool SeedRandomFromClock() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::srand(static_cast<unsigned>(ns));
  return true;
}

}  // namespace base
