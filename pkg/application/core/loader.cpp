#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/application/core/core.h"
#include "pkg/base/base.h"
#include "pkg/utils/mivojson/mivojson.h"
#include "pkg/utils/mivolog/mivolog.h"
#include "platform/errors.h"
#include "platform/fmt.h"
#include "platform/json.h"
#include "platform/redact.h"
#include "platform/strings.h"

namespace core {

namespace {

using platform::Error;
using platform::fmt::Sprintf;

constexpr const char* kConfVersion = "v0.3.3";

// The package's copy of the global logger.
mivolog::LoggerPtr Log() { return mivolog::GlobalLogger(); }

const std::vector<std::string>& AuthBackendTypes() {
  static const std::vector<std::string> types = {"url", "ip"};
  return types;
}

// Keys left out of the absent-keys warning.
const std::vector<std::string>& IgnorePrefixes() {
  static const std::vector<std::string> prefixes = [] {
    std::vector<std::string> p = {"log."};
    for (const char* section : {"default_http", "httpflv", "hls", "httpts"}) {
      for (const char* key : {".http_listen_addr", ".https_listen_addr", ".https_cert_file", ".https_key_file"}) {
        p.push_back(std::string(section) + key);
      }
    }
    return p;
  }();
  return prefixes;
}

// The values the `log` keys take when the file leaves them out.
mivolog::Option LogDefaults() {
  mivolog::Option o;
  o.Level = "debug";
  o.Filename = "./logs/tarvserver.log";
  o.LogFormat = "console";
  o.IsToStdout = true;
  o.FileMaxSize = 100;
  o.MaxBackups = 30;
  o.ShortFileFlag = true;
  o.TimestampFlag = true;
  o.TimestampWithMsFlag = true;
  o.LevelFlag = true;
  o.AssertBehavior = "error";
  return o;
}

const char* const kBanner = R"(
 _
| |_ __ _ _ ____   __
| __/ _` | '__\ \ / /
| || (_| | |   \ V /
 \__\__,_|_|    \_/
)";

// Writes all of text to standard error, unbuffered.
void WriteStderr(const std::string& text) {
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    off += static_cast<std::size_t>(n);
  }
}

[[noreturn]] void StartupFailure(const std::string& text) {
  WriteStderr(text);
  base::OsExitAndWaitPressIfWindows(1);
}

platform::Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, Error::Sys("open", path, errno)};
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return {{}, Error::Sys("read", path, e)};
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {std::move(data), {}};
}

// The raw text on one line: every line trimmed, the lines joined by blanks.
std::string JoinLines(std::string_view raw) {
  std::string out;
  for (;;) {
    auto lf = raw.find('\n');
    std::string_view line = raw.substr(0, lf);
    std::size_t b = 0, e = line.size();
    while (b < e && platform::IsSpace(line[b])) ++b;
    while (e > b && platform::IsSpace(line[e - 1])) --e;
    out.append(line.substr(b, e - b));
    if (lf == std::string_view::npos) return out;
    out += ' ';
    raw.remove_prefix(lf + 1);
  }
}

void MaskValue(std::string& value) {
  if (!value.empty()) value = platform::redact::kMask;
}

// The file's text; a file that cannot be read ends the process.
std::string ReadConf(const std::string& path) {
  auto [raw, err] = ReadWholeFile(path);
  if (err) StartupFailure(Sprintf("read conf file failed. file=%s err=%+v", path, err));
  return std::move(raw);
}

// The text decoded into a new record; a text that is not a configuration
// (JSON null among them) ends the process.
std::shared_ptr<Config> DecodeConf(const std::string& path, const std::string& raw) {
  auto cfg = std::make_shared<Config>();
  auto [value, err] = platform::json::Parse(raw);
  if (!err && value.is_null()) err = Error::New("json: the configuration is null, want an object");
  if (!err) err = platform::json::Decode(value, cfg.get());
  if (err) StartupFailure(Sprintf("unmarshal conf file failed. file=%s err=%+v", path, err));
  return cfg;
}

// The text parsed once more, for the presence checks; a failure ends the
// process.
mivojson::Json PresenceOf(const std::string& path, const std::string& raw) {
  auto [j, err] = mivojson::New(raw);
  if (err) StartupFailure(Sprintf("mivojson unmarshal conf file failed. file=%s err=%+v", path, err));
  return std::move(j);
}

// Sets each `log` field that the file leaves out to its default; a note
// per field set, in field order.
std::vector<std::string> DefaultLogFields(mivolog::Option& log, const mivojson::Json& j) {
  std::vector<std::string> notes;
  const mivolog::Option defaults = LogDefaults();
  platform::ForEachField(log, [&](const auto& desc, auto& field) {
    std::string key = std::string("log.") + desc.json;
    if (j.Exist(key)) return;
    field = desc.Of(defaults);
    notes.push_back(Sprintf("%s=%v", key, field));
  });
  return notes;
}

// Sets the global logger up from the `log` section; a failure ends the
// process. From here on messages go through the configured outputs.
void InitLog(const mivolog::Option& log) {
  const mivolog::Option logOption = log;
  if (Error err = Log()->Init([logOption](mivolog::Option& o) { o = logOption; })) {
    StartupFailure(Sprintf("initial log failed. err=%+v\n", err));
  }
  Log()->Info("initial log succ.");
  Log()->Info(kBanner);
}

// Warns of the keys the file leaves out: those that keep the zero value,
// then the `log` keys that took a default (notes).
void WarnAbsentKeys(const std::string& raw, const Config& cfg, const std::vector<std::string>& notes) {
  auto [absent, collectErr] = mivojson::CollectNotExistFields(raw, cfg, IgnorePrefixes());
  if (collectErr) {
    Log()->Warnf("config mivojson collect not exist fields failed. err=%+v", collectErr);
  }
  if (!absent.empty()) {
    Log()->Warnf("config some fields do not exist which have been set to the zero value. fields=%+v", absent);
  }
  if (!notes.empty()) {
    std::string joined;
    for (const auto& note : notes) {
      if (!joined.empty()) joined += ", ";
      joined += note;
    }
    Log()->Warnf("config some log fields do not exist which have been set to default value. %s", joined);
  }
}

// An enabled HLS section's cleanup mode and delete threshold, when the
// file leaves them out.
void DefaultHlsCleanup(HlsConfig& hls, const mivojson::Json& j) {
  if (!hls.Enable) return;
  auto& muxer = hls.MuxerConfig;
  if (!j.Exist("hls.cleanup_mode")) {
    Log()->Warnf("config hls.cleanup_mode not exist. set to default which is %d", 1);
    muxer.CleanupMode = 1;
  }
  if (!j.Exist("hls.delete_threshold")) {
    Log()->Warnf("config hls.delete_threshold not exist. set to default same as hls.fragment_num which is %d",
                 muxer.FragmentNum);
    muxer.DeleteThreshold = muxer.FragmentNum;
  }
}

// The load line, secrets masked: in the raw text the members with secret
// names, URL passwords and secret parameters (platform/redact.h); in the
// record the fields that hold the file's secrets.
void LogLoaded(const std::string& path, const std::string& raw, Config shown) {
  MaskValue(shown.ServerAuth.Password);
  MaskValue(shown.RtspConfig.ServerAuthConfig.PassWord);
  MaskValue(shown.ReplicationConfig.ClusterToken);
  Log()->Infof("load conf file succ. filename=%s, raw content=%s parsed=%+v", path,
               platform::redact::Redacted(JoinLines(raw)), shown);
}

// The first auth backend that fails a check ends the process with a fatal
// line.
void CheckAuthBackends(const std::vector<AuthBackend>& backends) {
  for (const auto& backend : backends) {
    if (backend.Type != "url" && backend.Type != "ip") {
      Log()->Fatalf(" incorrect auth backend type, choose one of %s", AuthBackendTypes());
    } else if (backend.Name.empty()) {
      Log()->Fatal(" incorrect auth backend name, name must be specified ");
    } else if (backend.Type == "url" && backend.Url.empty()) {
      Log()->Fatal(" incorrect url auth backend, url must be specified");
    } else if (backend.Type == "ip" && backend.AllowedIps.empty()) {
      Log()->Fatal(" incorrect ip auth backend, allowed ips must be specified");
    }
  }
}

// The server login, both or neither given (a fatal line otherwise), the
// storage path and the replication address and token.
void DefaultServerSettings(Config& cfg) {
  auto& auth = cfg.ServerAuth;
  if (auth.Login.empty() && auth.Password.empty()) {
    auth.Login = DefaultCredential();
    auth.Password = DefaultCredential();
  }
  if (auth.Login.empty() || auth.Password.empty()) {
    Log()->Fatal("Login and password must be specified both, or not specified at all");
  }
  if (cfg.StoragePath.empty()) cfg.StoragePath = "./storage";
  if (cfg.ReplicationConfig.ListenAddr.empty()) cfg.ReplicationConfig.ListenAddr = "127.0.0.1:8086";
  if (cfg.ReplicationConfig.ClusterToken.empty()) cfg.ReplicationConfig.ClusterToken = DefaultCredential();
}

}  // namespace

const std::string& DefaultCredential() {
  static const std::string credential = [] {
    const char* v = std::getenv("PELORN_DEFAULT_CREDENTIAL");
    return std::string(v != nullptr && *v != '\0' ? v : "quoxe");
  }();
  return credential;
}

std::shared_ptr<mock::Clock> Clock() { return mock::StdClock(); }

std::shared_ptr<const Config> LoadConfAndInitLog(const std::string& path) {
  const std::string raw = ReadConf(path);
  std::shared_ptr<Config> cfg = DecodeConf(path, raw);
  const mivojson::Json j = PresenceOf(path, raw);
  const std::vector<std::string> notes = DefaultLogFields(cfg->LogConfig, j);
  InitLog(cfg->LogConfig);
  if (cfg->ConfVersion != kConfVersion) {
    Log()->Warnf("config version invalid. conf version of tarvserver=%s, conf version of config file=%s",
                 kConfVersion, cfg->ConfVersion);
  }
  if (cfg->TaskWorkers == 0) cfg->TaskWorkers = 3;
  WarnAbsentKeys(raw, *cfg, notes);
  DefaultHlsCleanup(cfg->HlsConfig, j);
  LogLoaded(path, raw, *cfg);
  CheckAuthBackends(cfg->AuthBackends);
  DefaultServerSettings(*cfg);
  return cfg;
}

}  // namespace core
