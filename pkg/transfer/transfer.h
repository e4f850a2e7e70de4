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
// This header gives the camera-service client and `Transfer`, the whole
// import; the other clients and the import's steps are the package's own
// (telvora.h, flussonic.h, ctrlapi.h, sync.h, driver.h).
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
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "pkg/utils/mivolog/mivolog.h"
#include "platform/errors.h"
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

// Where the import puts the archive: the pelorn configuration's
// dvr.out_path and dvr.idx_path.
struct ArchivePaths {
  std::string OutPath;  // base directory of the archive tree
  std::string IdxPath;  // base directory of the segment indexes; empty: beside the archive
};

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
  // the service gives; on any failure an error and no list. A page that
  // adds no new camera (empty, or holding only numbers of earlier pages)
  // adds nothing and the listing goes on, but after 10 such pages in a row
  // it ends there with a warning. A camera that cannot be described (no
  // source stream, or its page lists no server or tariff), whose number is
  // not one safe file name (empty, "." or "..", with "/", "\", NUL or
  // another control character, or longer than 255 bytes), whose dvr_hours
  // lies outside 0..2562047 (what a nanosecond count holds) or whose number
  // came before is left out with an error line.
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
  // store below archive.OutPath (index below archive.IdxPath), then
  // creates the camera on the pelorn server and, unless SelfId is -1, moves
  // it in Telvora; those two steps run however the import ends. No error
  // when the sync ended normally or after a failed playlist request; a
  // wrapped error when the import had to stop ("error get token: %w",
  // "get ranges: %w", "create dvr: %w", "get token: %w", "get play list:
  // %w", and "store segment: %w" with the store's first failure, checked
  // after each segment handed over). A segment refused for every new token
  // ends the import on the third pass in a row that stores no segment
  // newer than the pass's start. What the import throws ends it with the
  // error "exception <type>: <what>", and the last two steps still run;
  // what one of them throws is logged as that step's failure. A PanicError
  // unwinds the import, so that the store stops and the last two steps
  // run, and then ends the process (the rule in platform/errors.h). Log
  // lines carry the camera number as prefix.
  platform::Error startDownload(const ArchivePaths& archive, Cameras camera) const;
};

// Runs the whole import: logs in, lists the cameras of client.IdServer and
// imports them into archive in list order on at most pcount threads (one
// when pcount is not a positive decimal integer), each thread taking the
// next camera when its import before has ended, and returns when all are
// done. Fewer threads run, with a warning, when pcount of them would need
// more open files than the soft limit allows. An exception out of one
// camera's import ends that camera alone, as its error; a PanicError ends
// the process once it has unwound the camera's import, its last steps run
// (platform/errors.h). Every outcome ends in a log line; nothing is
// returned.
void Transfer(const std::string& pcount, const std::string& muser, const std::string& mpass,
              ArchivePaths archive, Telvora client);

}  // namespace transfer