// The package values, the shared request helper and the Telvora client.
#include <limits>
#include <optional>
#include <set>
#include <utility>

#include "pkg/transfer/telvora.h"
#include "platform/redact.h"

namespace transfer {

using platform::Error;
using platform::Result;
using platform::http::Reply;

namespace {

// Request and reply bodies of the camera service. Members go out in table
// order, all of them always present.

struct userAuth {
  std::string Username;
  std::string Password;
  std::int64_t Ttl = 0;
  static constexpr auto Fields() {
    return std::make_tuple(platform::Field("Username", "username", &userAuth::Username),
                           platform::Field("Password", "password", &userAuth::Password),
                           platform::Field("Ttl", "ttl", &userAuth::Ttl));
  }
};

struct filter {
  std::string Field;
  std::string Lookup;
  std::string Argument;
  static constexpr auto Fields() {
    return std::make_tuple(platform::Field("Field", "field", &filter::Field),
                           platform::Field("Lookup", "lookup", &filter::Lookup),
                           platform::Field("Argument", "argument", &filter::Argument));
  }
};

struct camerasMy {
  std::vector<std::string> Fields_;  // "Fields" clashes with the table function
  std::vector<std::string> Extra;
  std::int64_t Page = 0;
  std::int64_t Token_r_ttl = 0;
  std::vector<filter> Filters;
  static constexpr auto Fields() {
    return std::make_tuple(platform::Field("Fields", "fields", &camerasMy::Fields_),
                           platform::Field("Extra", "extra", &camerasMy::Extra),
                           platform::Field("Page", "page", &camerasMy::Page),
                           platform::Field("Token_r_ttl", "token_r_ttl", &camerasMy::Token_r_ttl),
                           platform::Field("Filters", "filters", &camerasMy::Filters));
  }
};

struct page {
  std::int64_t Current = 0;
  std::int64_t All = 0;
  static constexpr auto Fields() {
    return std::make_tuple(platform::Field("Current", "current", &page::Current),
                           platform::Field("All", "all", &page::All));
  }
};

struct server {
  std::string Domain;
  static constexpr auto Fields() { return std::make_tuple(platform::Field("Domain", "domain", &server::Domain)); }
};
using serv = server;

struct tarif {
  std::int64_t Dvr_hours = 0;
  static constexpr auto Fields() {
    return std::make_tuple(platform::Field("Dvr_hours", "dvr_hours", &tarif::Dvr_hours));
  }
};
using tar = tarif;

struct result {
  std::string Token_r;
  std::string Number;
  server Server;
  tarif Tariff;
  bool Is_sounding = false;
  std::vector<std::string> Streams;
  static constexpr auto Fields() {
    return std::make_tuple(platform::Field("Token_r", "token_r", &result::Token_r),
                           platform::Field("Number", "number", &result::Number),
                           platform::Field("Server", "server", &result::Server),
                           platform::Field("Tariff", "tariff", &result::Tariff),
                           platform::Field("Is_sounding", "is_sounding", &result::Is_sounding),
                           platform::Field("Streams", "streams", &result::Streams));
  }
};

struct ex {
  std::vector<serv> Server;
  std::vector<tar> Tarif;
  static constexpr auto Fields() {
    return std::make_tuple(platform::Field("Server", "server", &ex::Server),
                           platform::Field("Tarif", "tariff", &ex::Tarif));
  }
};

struct camerasList {
  page Pages;
  std::vector<result> Results;
  ex Extra;
  static constexpr auto Fields() {
    return std::make_tuple(platform::Field("Pages", "page", &camerasList::Pages),
                           platform::Field("Results", "results", &camerasList::Results),
                           platform::Field("Extra", "extra", &camerasList::Extra));
  }
};

struct flusTokens {
  std::vector<std::string> CameraNumbers;
  std::string TokenType;
  std::int64_t Duration = 0;
  std::int64_t Start = 0;
  static constexpr auto Fields() {
    return std::make_tuple(platform::Field("CameraNumbers", "camera_numbers", &flusTokens::CameraNumbers),
                           platform::Field("TokenType", "token_type", &flusTokens::TokenType),
                           platform::Field("Duration", "duration", &flusTokens::Duration),
                           platform::Field("Start", "start", &flusTokens::Start));
  }
};

struct resultFlus {
  std::string Token;
  static constexpr auto Fields() { return std::make_tuple(platform::Field("Token", "token", &resultFlus::Token)); }
};

struct tokenForFlus {
  std::vector<resultFlus> Results;
  static constexpr auto Fields() {
    return std::make_tuple(platform::Field("Results", "results", &tokenForFlus::Results));
  }
};

struct cameraEdit {
  std::string Number;
  std::int64_t ServerId = 0;
  static constexpr auto Fields() {
    return std::make_tuple(platform::Field("Number", "number", &cameraEdit::Number),
                           platform::Field("ServerId", "server_id", &cameraEdit::ServerId));
  }
};

// The deepest archive whose depth in nanoseconds a signed 64-bit count
// holds: 2562047 hours is a little over 292 years.
constexpr std::int64_t kMaxDvrHours = std::numeric_limits<std::int64_t>::max() / 3'600'000'000'000;

// Pages in a row that add no new camera before the camera list is taken
// as complete, whatever page count it gives.
constexpr std::int64_t kMaxBarrenPages = 10;

// A name that stands for one entry of one directory on every file system
// the archive may live on: not empty, not "." or "..", no "/", "\", NUL or
// other control character (C0, DEL, or C1 in UTF-8), at most 255 bytes.
bool isSafeFileName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
    if (c == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(name[i + 1]) <= 0x9f) {
      return false;
    }
  }
  return true;
}

// A refused list or move request: the status text, then the body when it
// can be read.
void logRefusal(Reply& reply) {
  Log()->Errorf("Status code: %v", reply.Status);
  auto [body, err] = reply.Body.ReadAll();
  if (!err) Log()->Infof("Res: %+v", body);
}

// The camera list as it is read, page by page: the cameras taken so far
// and what the pages before gave.
class cameraListing {
 public:
  explicit cameraListing(std::string bearer) : bearer_(std::move(bearer)) {}

  // Whether page `number` is to be asked for: up to the page count the
  // service gives, and the first page always.
  bool wants(std::int64_t number) const {
    if (list_.Pages.All != 0 && number > list_.Pages.All) return false;
    if (number > 1 && list_.Pages.All == 0) return false;
    // The page count is the service's word only. A page that holds no
    // camera adds none and the listing goes on, but a count nobody can
    // reach (a billion pages, all empty or all the same) is not followed
    // request by request.
    if (barren_ == kMaxBarrenPages) {
      Log()->Warnf("camera list: %d pages in a row up to page %d add no new camera though the list gives %d pages; "
                   "the listing ends there",
                   barren_, number - 1, list_.Pages.All);
      return false;
    }
    return true;
  }

  // Takes the cameras of page `number`, whose reply body is body.
  Error add(const std::string& body, std::int64_t number) {
    // The results are the page's own: a page without them lists no camera,
    // rather than the cameras of the page before once more.
    list_.Results.clear();
    if (Error derr = platform::json::Unmarshal(body, &list_)) {
      Log()->Errorf("Error: %v", derr);
      return derr;
    }
    bool fresh = false;
    for (const result& r : list_.Results) {
      if (seen_.insert(r.Number).second) fresh = true;
      // A stream URL comes whole here: no line shows its password from now
      // on, not even one holding a blank or a quote.
      for (const std::string& stream : r.Streams) platform::redact::AddSecretsOf(stream);
      if (std::optional<Cameras> camera = describe(r, number)) cameras_.push_back(std::move(*camera));
    }
    barren_ = fresh ? 0 : barren_ + 1;
    return {};
  }

  std::vector<Cameras> take() { return std::move(cameras_); }

 private:
  // The camera that r of page `number` lists, or none, after an error
  // line, when it is left out.
  std::optional<Cameras> describe(const result& r, std::int64_t number) {
    // The number names the camera's directories in the archive and its
    // index: one that is not a single safe file name reaches no peer.
    if (!isSafeFileName(r.Number)) {
      Log()->Errorf("camera %q left out: the number is not a safe file name", r.Number);
      return std::nullopt;
    }
    if (r.Streams.empty()) {
      Log()->Errorf("camera %s left out: no source stream", r.Number);
      return std::nullopt;
    }
    if (list_.Extra.Server.empty() || list_.Extra.Tarif.empty()) {
      Log()->Errorf("camera %s left out: page %d lists no server or tariff", r.Number, number);
      return std::nullopt;
    }
    const std::int64_t depth = list_.Extra.Tarif[0].Dvr_hours;
    if (depth < 0 || depth > kMaxDvrHours) {
      Log()->Errorf("camera %q left out: dvr_hours %d is outside 0..%d", r.Number, depth, kMaxDvrHours);
      return std::nullopt;
    }
    // A list that changes while it is paged can give a camera twice; two
    // imports of one camera would write into one store at once.
    if (!listed_.insert(r.Number).second) {
      Log()->Errorf("camera %q left out: listed more than once", r.Number);
      return std::nullopt;
    }
    return Cameras{r.Number, bearer_, depth, r.Is_sounding, list_.Extra.Server[0].Domain, r.Streams[0]};
  }

  std::string bearer_;  // the client's bearer value, given to every camera
  std::vector<Cameras> cameras_;
  std::set<std::string> listed_;  // numbers of the cameras taken so far
  std::set<std::string> seen_;    // every number any page gave, taken or left out
  // Pages in a row that gave no number seen before: empty ones, and those
  // that repeat earlier cameras only.
  std::int64_t barren_ = 0;
  // One record for every page: a page that lacks "page" or "extra" keeps
  // what an earlier page gave.
  camerasList list_;
};

}  // namespace

mivolog::LoggerPtr Log() { return mivolog::GlobalLogger(); }

const Error& errStatusCodeNot200() {
  static const Error err = Error::New("status code is not equal to 200");
  return err;
}

const Error& errTokenInvalid() {
  static const Error err = Error::New("token invalid");
  return err;
}

Result<Reply> requestURI(const std::string& method, const std::string& url, const std::string& authorization,
                         std::optional<std::string> body, std::vector<std::uint8_t>* into,
                         std::uint64_t bodyLimit) {
  auto [req, err] = platform::http::NewRequest(method, url, std::move(body));
  if (err) {
    Log()->Errorf("Error new request: %s", err);
    return {{}, err};
  }
  if (!authorization.empty()) req.SetHeader("Authorization", authorization);
  if (method == "POST") req.SetHeader("Content-Type", "application/json");
  req.BodyLimit = bodyLimit;
  if (into) return platform::http::Do(req, *into);
  return platform::http::Do(req);
}

Error accept200(Reply& reply, const std::function<void(Reply&)>& report) {
  if (reply.StatusCode == 200) return {};
  if (report) report(reply);
  return errStatusCodeNot200();
}

Result<std::string> Telvora::getTokenAuth() const {
  const userAuth auth{Usermane, Password, 86400};
  auto [reply, err] = requestURI("POST", BaseUrl + "auth/", "", marshal(auth));
  if (err) {
    Log()->Errorf("Error: %s", err);
    return {{}, err};
  }
  const auto report = [](Reply& r) { Log()->Errorf("Status code: %v, error: %s", r.StatusCode, r.Status); };
  if (Error refused = accept200(reply, report)) return {{}, refused};
  return reply.Body.ReadAll();
}

Result<std::string> Telvora::getCameras(std::int64_t pageNumber) const {
  camerasMy request;
  request.Fields_ = {"number", "is_sounding", "streams"};
  request.Extra = {"server", "tariff"};
  request.Page = pageNumber;
  request.Token_r_ttl = 0;
  request.Filters = {filter{"server_id", "=", IdServer}};
  auto [reply, err] = requestURI("POST", BaseUrl + "cameras/", BearerToken, marshal(request));
  if (err) return {{}, err};
  if (Error refused = accept200(reply, logRefusal)) return {{}, refused};
  return reply.Body.ReadAll();
}

Result<std::vector<Cameras>> Telvora::getAllCameras() const {
  cameraListing listing(BearerToken);
  for (std::int64_t number = 1; listing.wants(number); ++number) {
    auto [body, err] = getCameras(number);
    if (err) return {{}, err};
    if (Error derr = listing.add(body, number)) return {{}, derr};
  }
  return {listing.take(), {}};
}

Result<std::string> Telvora::getTokenR(const std::string& cameraNumber, const std::string& authorization) const {
  const flusTokens request{{cameraNumber}, "R", 2800, 1};
  auto [reply, err] = requestURI("POST", BaseUrl + "cameras/tokens/", authorization, marshal(request));
  if (err) return {{}, err};
  // The status is not looked at: a reply that lists a token serves.
  auto [body, rerr] = reply.Body.ReadAll();
  if (rerr) return {{}, rerr};
  tokenForFlus tokens;
  if (Error derr = platform::json::Unmarshal(body, &tokens)) return {{}, derr};
  if (tokens.Results.empty()) return {{}, Error::New("cameras/tokens: the reply lists no token")};
  platform::redact::AddSecret(tokens.Results[0].Token);
  return {tokens.Results[0].Token, {}};
}

Error Telvora::moveCamera(const std::string& cameraNumber, std::int64_t serverId) const {
  const cameraEdit request{cameraNumber, serverId};
  auto [reply, err] = requestURI("POST", BaseUrl + "cameras/edit/", BearerToken, marshal(request));
  if (err) return err;
  return accept200(reply, logRefusal);
}

}  // namespace transfer
