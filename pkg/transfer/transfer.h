// Package transfer: moves cameras and their recorded archives from a
// Flussonic media server into the pelorn media server.
//
// It talks to three peers over HTTP, all through the process-wide client of
// platform/http.h:
//   - the camera-management service Telvora (login, camera list by pages,
//     per-camera Flussonic tokens, camera move): `Telvora`;
//   - the Flussonic server that recorded the archive (recorded range,
//     archive playlist, segments), with the playlist-line parser;
//   - the control API of the local pelorn server (camera creation).
// The sections below follow that order.
//
// Thread contract: the operations here keep no state of their own and may
// run on many threads at once. A `Telvora` record is filled before the
// import tasks start and only read by them. The control-API credentials are
// set once before the first task starts and only read afterwards. Log lines
// go to the package logger, the global logger.
//
// No log line shows a password or a token in the clear: the logger masks
// them in every line (platform/redact.h), and the secrets the import learns
// are kept for it as they come: the login token and bearer value, each
// Flussonic token, the control API's Authorization value, and what the
// cameras' source URLs and Flussonic hosts hold. Returned errors quote URLs
// masked the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "pkg/application/core/config.h"
#include "pkg/utils/mivolog/mivolog.h"
#include "pkg/utils/taskpool/taskpool.h"
#include "platform/errors.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/redact.h"
#include "platform/reflect.h"

namespace transfer {

// ---- package values ----

// The package logger: the global logger, no prefix.
mivolog::LoggerPtr Log();

// "status code is not equal to 200": a reply whose status the operation
// does not accept. Compared by identity (platform::Is).
const platform::Error& errStatusCodeNot200();
// "token invalid": Flussonic refused the access token.
const platform::Error& errTokenInvalid();

// ---- HTTP requests shared by the clients ----

// Builds one request and sends it. A non-empty authorization value becomes
// the whole Authorization header; a "POST" carries "Content-Type:
// application/json". A request that cannot be built is logged as "Error new
// request: %s"; a transport failure comes back unlogged. A reply of any
// status is a success; the caller reads and closes its body. With `into`
// set, the reply's bytes are received there instead of in its body
// (platform::http::Do with a byte buffer).
platform::Result<platform::http::Reply> requestURI(const std::string& method, const std::string& url,
                                                   const std::string& authorization,
                                                   std::optional<std::string> body,
                                                   std::vector<std::uint8_t>* into = nullptr);

// The record as compact JSON, members in table order: a request body.
template <platform::Record R>
std::string marshal(const R& value) {
  return platform::json::Marshal(value);
}

// ---- camera service (Telvora) ----

// One camera to import.
struct Cameras {
  std::string Name;        // camera number
  std::string Token;       // the client's bearer value at listing time
  std::int64_t DvrDepth = 0;  // archive depth in hours
  bool Audio = false;
  std::string Server;      // Flussonic host (authority, may carry a port)
  std::string Stream;      // source stream URL

  // The printed form (%v, %+v) leaves out Token: the bearer value never
  // reaches a log line. The record has no JSON form.
  static constexpr auto Fields() {
    return std::make_tuple(platform::Field("Name", nullptr, &Cameras::Name),
                           platform::Field("DvrDepth", nullptr, &Cameras::DvrDepth),
                           platform::Field("Audio", nullptr, &Cameras::Audio),
                           platform::Field("Server", nullptr, &Cameras::Server),
                           platform::Field("Stream", nullptr, &Cameras::Stream));
  }
};

// The login reply: {"token": "..."}.
struct token {
  std::string Token;
  static constexpr auto Fields() { return std::make_tuple(platform::Field("Token", "token", &token::Token)); }
};

// The camera-service client. BaseUrl ends in "/api/v0/"; each endpoint URL
// is BaseUrl followed directly by the endpoint ("auth/", "cameras/",
// "cameras/tokens/", "cameras/edit/"). BearerToken is empty until the
// login, then "Bearer " and the login token. SelfId -1 means: no move.
struct Telvora {
  std::string BaseUrl;
  std::string Usermane;
  std::string Password;
  std::string BearerToken;
  std::string IdServer;
  std::int64_t SelfId = -1;

  // POST auth/ with the user name and password: the whole reply body on
  // status 200 (with the reading error, if reading failed), else
  // errStatusCodeNot200 after logging "Status code: %v, error: %s".
  platform::Result<std::string> getTokenAuth() const;

  // POST cameras/ for one page (counted from 1) of the cameras of
  // IdServer, with BearerToken: the whole reply body on status 200, else
  // errStatusCodeNot200 after logging "Status code: %v" and "Res: %+v".
  platform::Result<std::string> getCameras(std::int64_t page) const;

  // Every page of the camera list, in reply order, up to the page count
  // the service gives or the first page that holds no camera, whichever
  // comes first (an empty page before the last is logged as a warning); on
  // any failure an error and no list. A camera that cannot be described (no source stream, or
  // its page lists no server or tariff), whose number is not one safe file
  // name (empty, "." or "..", with "/", "\", NUL or another control
  // character, or longer than 255 bytes), whose dvr_hours lies outside
  // 0..2562047 (what a nanosecond count holds) or whose number came before
  // is left out with an error line.
  platform::Result<std::vector<Cameras>> getAllCameras() const;

  // POST cameras/tokens/ for one camera, with the given authorization
  // value: the first Flussonic token of the reply, whatever its status; an
  // error when the reply lists none.
  platform::Result<std::string> getTokenR(const std::string& cameraNumber, const std::string& authorization) const;

  // POST cameras/edit/ with BearerToken: moves the camera to serverId. Any
  // status but 200 gives errStatusCodeNot200 after logging "Status code:
  // %v" and "Res: %+v".
  platform::Error moveCamera(const std::string& cameraNumber, std::int64_t serverId) const;

  // Imports one camera: its archive, pass by pass, into the camera's DVR
  // store below config's dvr.out_path (index below dvr.idx_path), then
  // creates the camera on the pelorn server and, unless SelfId is -1, moves
  // it in Telvora; those two steps run however the import ends. No error
  // when the sync ended normally or after a failed playlist request; a
  // wrapped error when the import had to stop ("error get token: %w",
  // "get ranges: %w", "create dvr: %w", "get token: %w", "get play list:
  // %w", and "store segment: %w" with the store's first failure, checked
  // after each segment handed over). A segment refused for every new token
  // ends the import on the third pass in a row that stores no segment
  // newer than the pass's start. Log lines carry the camera number as
  // prefix.
  platform::Error startDownload(const core::Config& config, Cameras camera) const;
};

// ---- Flussonic archive client and playlist parser ----
//
// host is the authority part of the URLs ("host" or "host:port"). The camera
// number and the token are percent-encoded where they stand in a URL, so
// that they cannot change what is requested; for the usual numbers and
// tokens that changes nothing.

// GET http://host/<camera>/recording_status.json?request=ranges&token=<t>:
// the "from" of the reply's member named after the camera, in Unix
// seconds; 0 when the reply does not give it. Status other than 200: "get
// recording status status %d".
platform::Result<std::int64_t> getRanges(const std::string& cameraNumber, const std::string& token,
                                         const std::string& host);

// The "from" of cameraNumber's member of a ranges reply: an object of
// objects of integers (null counting as 0), one member per camera, in Unix
// seconds; 0 when the reply does not give it. The whole reply must have
// that shape.
platform::Result<std::int64_t> decodeRanges(const std::string& body, const std::string& cameraNumber);

// GET http://host/<camera>/tracks-v1a1/archive-<start>-now.m3u8?token=<t>,
// with the token as the whole Authorization value: the playlist split at
// every run of white space. 403: errTokenInvalid. Other status than 200:
// errStatusCodeNot200, after a warning with the URL (token masked) and an
// error line with the status text.
platform::Result<std::vector<std::string>> getPlayList(const std::string& token, const std::string& cameraNumber,
                                                       const std::string& host, std::int64_t start);

// GET http://host/<camera>/tracks-v1a1/<line>, the playlist line as given,
// query included, with no Authorization: the segment's bytes. Status text
// exactly "403 Forbidden": errTokenInvalid; other status than 200:
// errStatusCodeNot200.
//
// The bytes are received straight into `into`, in place of what it held; a
// caller that downloads segment after segment passes the same buffer each
// time, so that same-sized segments need no new allocation. On failure
// `into` is left empty.
platform::Error getTs(const std::string& cameraNumber, const std::string& line, const std::string& host,
                      std::vector<std::uint8_t>& into);

// One segment line of a playlist: prefix "-" name "?" query, where the name
// is Y/M/D/h/m/s "-" duration "." extension.
struct PlaylistEntry {
  std::string Name;            // the segment name, "2024/1/2/3/4/5-6.ts"
  std::int64_t StartTime = 0;  // Unix seconds, the date-time read in UTC
  double Duration = 0;         // the number as written, unscaled
};

// Parses one playlist line that does not begin with "#". The error texts
// never quote the line's query. A line the archive must not take is an
// error too: its path (before the "?") has a "." or ".." element, its
// duration is negative, NaN or so large that its milliseconds do not fit
// in the index's 64-bit integer (infinity, 1e308), or its start time lies
// more than an hour after now (Unix seconds) or outside the days the
// store's nanosecond time can hold (1677-09-22 up to 2262-04-11).
platform::Result<PlaylistEntry> parsePlaylist(std::string_view line, std::int64_t now);

// Reads "Y/M/D/h/m/s" (at least six "/"-separated fields, more ignored) as a
// UTC date and time, out-of-range values carried over as a calendar does;
// a field that is not a decimal integer counts as 0. Unix seconds.
platform::Result<std::int64_t> parseTimestamp(std::string_view text);

// ---- control API of the pelorn server ----

// Where cameras are created, and the scheme word of its Authorization
// value: "basic", a blank, then the standard Base64 of "user:password".
inline constexpr std::string_view kControlURL = "http://127.0.0.1/api/ctrl/stream";
inline constexpr std::string_view kControlAuthScheme = "basic";

// Sets the control API's user name and password (options muser, mpass).
// Called before the first import task starts.
void setControlCredentials(std::string user, std::string password);
// The URL startCamera posts to: kControlURL unless a test changed it.
std::string controlURL();
// For tests only: post to url instead of kControlURL.
void setControlURLForTest(std::string url);

// Creates the camera on the pelorn server. An error only when the request
// cannot be built or sent; any reply counts as done (statuses other than
// 200 and 400 are logged as "Status code: %v").
platform::Error startCamera(const Cameras& camera);

// One request to the control API with its Authorization value; a "POST"
// carries "Content-Type: application/json". The caller owns the reply.
platform::Result<platform::http::Reply> requestPelorn(const std::string& method, const std::string& url,
                                                      std::optional<std::string> body);

// Standard Base64 (RFC 4648 alphabet, "=" padding).
std::string base64Encode(std::string_view data);

// ---- the import ----

// The package's worker pool: at most one worker, never given a task; every
// camera's DVR store keeps it.
const std::shared_ptr<taskpool::Pool>& workerPool();

// The name under which a segment is staged in hls::hlsFileLayer(): the
// camera number joined with the segment name, cleaned ("123/2024/1/2/3/
// 4/5-6.ts"); empty when the segment name would leave the camera's names.
std::string stagedName(const std::string& camera, const std::string& segment);

// The number of cameras imported at once that pcount gives: a positive
// decimal integer, else 0.
std::int64_t slotCount(const std::string& pcount);

// For tests: the most import task threads that existed at once (a thread
// exists from its start until it is joined) during the last Transfer.
std::int64_t taskThreadPeakForTest();

// Runs the whole import: logs in, lists the cameras of client.IdServer and
// imports them in list order on at most pcount threads (one when pcount is
// not a positive decimal integer), each thread taking the next camera when
// its import before has ended, and returns when all are done. Fewer
// threads run, with a warning, when pcount of them would need more open
// files than the soft limit allows. An exception out of one camera's
// import ends that camera alone, as its error. Every outcome ends in a log
// line; nothing is returned.
void Transfer(const std::string& pcount, const std::string& muser, const std::string& mpass,
              std::shared_ptr<const core::Config> config, Telvora client);

}  // namespace transfer
