// The base package: the project's version texts, the process start time,
// the media server's identifier generators, the error values shared by the
// streaming packages, the package logger and the process exit.
//
// `VersionText`, `ProjectName` and `RepositoryPath` are fixed; every other
// text is derived from them once. Error values are compared by identity
// (platform::Is), never by text. `Log()` is the global logger itself, so an
// Init of the global logger reconfigures it as well.
//
// OsExitAndWaitPressIfWindows ends the process at once with a status; on
// Linux it does nothing else (no clean-up handlers, no buffers flushed), so
// callers write what must be seen to an unbuffered descriptor first.
//
// Thread contract: every value is made while the process starts (or on
// first use, whichever comes first), safely from any thread, and never
// changes afterwards; the generators are safe to share (see unique.h).
// Every function here may be called from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/utils/mivolog/mivolog.h"
#include "pkg/utils/unique/unique.h"
#include "platform/errors.h"

namespace base {

[[noreturn]] void OsExitAndWaitPressIfWindows(int code);

// ---- Version texts ------------------------------------------------------

inline constexpr std::string_view VersionText = "v0.34.1";
inline constexpr std::string_view ProjectName = "tarv";
inline constexpr std::string_view RepositoryPath = "pelorn/tarv";

// "tarv v0.34.1 (pelorn/tarv)".
const std::string& VersionSummary();
// VersionText without its leading "v": "0.34.1".
const std::string& DottedVersion();
// DottedVersion with commas for points: "0,34,1".
const std::string& CommaVersion();

// Texts derived from the version for the media server's protocol sessions.
// Only the three "Server:" texts of the RTSP OPTIONS reply and of the
// HTTP-FLV and HTTP-TS response headers, and the RTMP handshake mark, are
// read in this program.
//
// Comma form: "0,34,1".
const std::string& RtmpConnectVersion();
// ProjectName directly followed by DottedVersion: "tarv0.34.1".
const std::string& RtspServerText();
const std::string& HttpflvServerText();
const std::string& HttptsServerText();

// The response header that the HTTP streaming packages send before a
// stream: status 200, the given Server text and Content-Type, no caching,
// open to every origin, "Connection: close".
std::string StreamResponseHeader(const std::string& server, const std::string& content_type);
const std::string& HlsPlaylistServerText();
const std::string& HlsSegmentServerText();
const std::string& HttpApiServerText();
const std::string& SdpToolText();
const std::string& RtspUserAgent();
// ProjectName, "/", DottedVersion: "tarv/0.34.1".
const std::string& HttpUserAgent();
const std::string& RtmpSoftwareText();
// A copy of VersionSummary.
const std::string& RtmpHandshakeMark();
// ProjectName, " ", DottedVersion: "tarv 0.34.1".
const std::string& BuildText();
// A copy of ProjectName: "tarv".
const std::string& SessionCreator();

// ---- Start time ---------------------------------------------------------

// The local time at which the package was set up, as ReadableNowTime gives.
const std::string& StartTimeText();

// t in local time as "2023-09-21 09:05:03.12": the milliseconds follow a
// point without trailing zeros, and are left out (point too) when zero.
std::string ReadableTime(std::chrono::system_clock::time_point t);
// ReadableTime of now.
std::string ReadableNowTime();

// ---- Identifier generators ----------------------------------------------

std::shared_ptr<unique::SingleGenerator> CustomizePubGenerator();   // "CUSTOMIZEPUB"
std::shared_ptr<unique::SingleGenerator> RtmpPubSubGenerator();     // "RTMPPUBSUB"
std::shared_ptr<unique::SingleGenerator> RtmpPushGenerator();       // "RTMPPUSH"
std::shared_ptr<unique::SingleGenerator> RtmpPullGenerator();       // "RTMPPULL"
std::shared_ptr<unique::SingleGenerator> RtspServerCmdGenerator();  // "RTSPSRVCMD"
std::shared_ptr<unique::SingleGenerator> RtspPubGenerator();        // "RTSPPUB"
std::shared_ptr<unique::SingleGenerator> RtspPubSubGenerator();     // "RTSPPUBSUB"
std::shared_ptr<unique::SingleGenerator> RtspPushGenerator();       // "RTSPPUSH"
std::shared_ptr<unique::SingleGenerator> RtspPullGenerator();       // "RTSPPULL"
std::shared_ptr<unique::SingleGenerator> FlvPubSubGenerator();      // "FLVPUBSUB"
std::shared_ptr<unique::SingleGenerator> TsPubSubGenerator();       // "TSPUBSUB"
std::shared_ptr<unique::SingleGenerator> FlvPullGenerator();        // "FLVPULL"
std::shared_ptr<unique::SingleGenerator> PsPubGenerator();          // "PSPUB"
std::shared_ptr<unique::SingleGenerator> HlsSubGenerator();         // "HLSSUB"
std::shared_ptr<unique::SingleGenerator> DvrSubGenerator();         // "DVRSUB"
std::shared_ptr<unique::SingleGenerator> GroupGenerator();          // "GROUP"
std::shared_ptr<unique::SingleGenerator> HlsMuxerGenerator();       // "HLSMUXER"
std::shared_ptr<unique::SingleGenerator> Rtmp2MpegtsGenerator();    // "RTMP2MPEGTS"

// ---- Logger -------------------------------------------------------------

mivolog::LoggerPtr Log();

// ---- Error values -------------------------------------------------------

const platform::Error& ErrShortBuffer();                  // "buffer too short"
const platform::Error& ErrFileNotExist();                 // "file not exist"
const platform::Error& ErrSamplingFrequencyIndex();       // "aac: invalid sampling frequency index"
const platform::Error& ErrAvc();                          // "avc: fxxk"
const platform::Error& ErrHttpServerAddrEmpty();          // "base: http server addr empty"
const platform::Error& ErrHttpServerMultiRegistration();  // "base: http server multiple registrations for listen addr"
const platform::Error& ErrSessionNotStarted();            // "base: session has not been started yet"
const platform::Error& ErrInvalidUrl();                   // "base: invalid url"
const platform::Error& ErrHevc();                         // "hevc: fxxk"
const platform::Error& ErrHls();                          // "hls: fxxk"
const platform::Error& ErrHlsSessionNotFound();           // "tarv.hls: hls session not found"
const platform::Error& ErrAmfInvalidType();               // "rtmp: invalid amf0 type"
const platform::Error& ErrAmfTooShort();                  // "rtmp: too short to unmarshal amf0 data"
const platform::Error& ErrAmfNotExist();                  // "rtmp: not exist"
const platform::Error& ErrRtmpShortBuffer();              // "rtmp: buffer too short"
const platform::Error& ErrRtmpUnexpectedMsg();            // "rtmp: unexpected msg"
const platform::Error& ErrRtprtcpShortBuffer();           // "rtprtcp: buffer too short"
const platform::Error& ErrRtsp();                         // "rtsp: fxxk"
const platform::Error& ErrRtspClosedByObserver();         // "rtsp: close by observer"
const platform::Error& ErrSdp();                          // "sdp: fxxk"
const platform::Error& ErrDupInStream();                  // "in stream already exist at group"
const platform::Error& ErrSimpleAuthParamNotFound();      // "simple auth failed since url param secret not found"
const platform::Error& ErrSimpleAuthFailed();             // "simple auth failed since url param secret invalid"
const platform::Error& ErrGroupNotFound();                // "group not exist"
const platform::Error& ErrStatusIncorrect();              // "status is incorrect"

// Seeds the process-wide pseudo-random generator (std::rand) with the
// current time in nanoseconds since the Unix epoch. Returns true, so that a
// package can seed from a static initialiser.
bool SeedRandomFromClock();

}  // namespace base
