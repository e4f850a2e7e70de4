// The client of the pelorn server's control API: camera creation.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/transfer/transfer.h"
#include "platform/errors.h"
#include "platform/http.h"

namespace transfer {

// Where cameras are created, and the scheme word of its Authorization
// value: "basic", a blank, then the standard Base64 of "user:password".
inline constexpr std::string_view kControlURL = "http://127.0.0.1/api/ctrl/stream";
inline constexpr std::string_view kControlAuthScheme = "basic";

// Sets the control API's user name and password (options muser, mpass).
// Called before the first import task starts.
void setControlCredentials(std::string user, std::string password);
// The URL startCamera posts to: kControlURL unless a test changed it.
std::string controlURL();

// Creates the camera on the pelorn server. An error only when the request
// cannot be built or sent; any reply counts as done (statuses other than
// 200 and 400 are logged as "Status code: %v").
platform::Error startCamera(const Cameras& camera);

// One request to the control API: requestURI with the API's Authorization
// value. The caller owns the reply.
platform::Result<platform::http::Reply> requestPelorn(const std::string& method, const std::string& url,
                                                      std::optional<std::string> body);

// Standard Base64 (RFC 4648 alphabet, "=" padding).
std::string base64Encode(std::string_view data);

// For tests only: post to url instead of kControlURL.
void setControlURLForTest(std::string url);

}  // namespace transfer
