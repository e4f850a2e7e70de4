// The client of the pelorn server's control API: camera creation.
#include <utility>

#include "pkg/transfer/ctrlapi.h"
#include "pkg/transfer/telvora.h"
#include "platform/redact.h"

namespace transfer {

using platform::Error;
using platform::Result;
using platform::http::Reply;

namespace {

// Written before the import tasks start, only read while they run.
struct controlSettings {
  std::string user;
  std::string password;
  std::string url{kControlURL};
};

controlSettings& settings() {
  static controlSettings s;
  return s;
}

// The body of the creation request.
struct streamDescription {
  std::string Url;
  std::string StreamName;
  std::string AuthBackendName;
  std::int64_t DvrDepthHour = 0;
  bool EncodeAudio = false;
  std::string State;
  static constexpr auto Fields() {
    return std::make_tuple(platform::Field("Url", "url", &streamDescription::Url),
                           platform::Field("StreamName", "stream_name", &streamDescription::StreamName),
                           platform::Field("AuthBackendName", "auth_backend_name", &streamDescription::AuthBackendName),
                           platform::Field("DvrDepthHour", "dvr_depth_hour", &streamDescription::DvrDepthHour),
                           platform::Field("EncodeAudio", "encode_audio", &streamDescription::EncodeAudio),
                           platform::Field("State", "state", &streamDescription::State));
  }
};

}  // namespace

void setControlCredentials(std::string user, std::string password) {
  settings().user = std::move(user);
  settings().password = std::move(password);
  platform::redact::AddSecret(base64Encode(settings().user + ":" + settings().password));
}

std::string controlURL() { return settings().url; }

void setControlURLForTest(std::string url) { settings().url = std::move(url); }

std::string base64Encode(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(data[i]) << 16 | static_cast<unsigned char>(data[i + 1]) << 8 |
                       static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

Result<Reply> requestPelorn(const std::string& method, const std::string& url, std::optional<std::string> body) {
  const controlSettings& s = settings();
  return requestURI(method, url, std::string(kControlAuthScheme) + " " + base64Encode(s.user + ":" + s.password),
                    std::move(body));
}

Error startCamera(const Cameras& camera) {
  const streamDescription description{camera.Stream, camera.Name, "orvik", camera.DvrDepth, camera.Audio, "active"};
  Log()->Debugf("%+v", description);
  auto [reply, err] = requestPelorn("POST", controlURL(), marshal(description));
  if (err) return err;
  if (reply.StatusCode != 200 && reply.StatusCode != 400) Log()->Errorf("Status code: %v", reply.Status);
  return {};
}

}  // namespace transfer
