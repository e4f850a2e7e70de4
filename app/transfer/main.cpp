// transfer: imports cameras and their recorded archives from Flussonic
// servers into the local pelorn server, finding them through Telvora.
//
// Start-up: read the options, check the required ones, pick the Telvora
// instance, load the pelorn configuration (which sets up the global logger)
// and point the logger at "transfer.log" beside the configured log file;
// raise the soft limit on open files to the hard one; then run the import
// and log "Finish".
//
// Exit status: 0 after a run or a help request, 1 when a required option
// is empty, a Telvora base URL setting is unusable or the configuration
// cannot be loaded, 2 on an option error.
#include <sys/resource.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/application/core/core.h"
#include "pkg/transfer/transfer.h"
#include "pkg/utils/mivolog/mivolog.h"
#include "platform/flag.h"
#include "platform/path.h"
#include "platform/redact.h"

namespace {

namespace flag = platform::flag;

// One Telvora instance: its key for -sinst, the environment variable that
// may override its API base URL, and the built-in base URL.
struct Instance {
  const char* key;
  const char* variable;
  const char* builtin;
};

constexpr Instance kInstances[] = {
    {"client", "TELVORA_URL_CLIENT", "http://client.telvora.local/api/v0/"},
    {"global", "TELVORA_URL_GLOBAL", "http://global.telvora.local/api/v0/"},
    {"office", "TELVORA_URL_OFFICE", "http://office.telvora.local/api/v0/"},
    {"test", "TELVORA_URL_TEST", "http://test.telvora.local/api/v0/"},
};

constexpr char kDefaultInstance[] = "global";

// Why url cannot serve as a Telvora API base URL, or "" when it can. The
// client appends endpoint names ("auth/", ...) directly to the base URL, so
// it must be an absolute http:// URL with a host, without query or
// fragment, ending in "/api/v0/".
std::string baseUrlProblem(std::string_view url) {
  if (url.empty()) return "it is empty";
  for (unsigned char c : url) {
    if (c <= ' ' || c == 0x7f) return "it holds blanks or control characters";
  }
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return "it does not start with http://";
  if (url.find_first_of("?#") != std::string_view::npos) return "it has a query or a fragment";

  std::string_view rest = url.substr(kScheme.size());
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  bool has_port = false;
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return "its host is malformed";
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return "its host is malformed";
      port = after.substr(1);
      has_port = true;
    }
  } else if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    has_port = true;
  }
  if (host.empty()) return "it has no host";
  if (has_port) {
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoul(std::string(port)) == 0 || std::stoul(std::string(port)) > 65535) {
      return "its port is not a number from 1 to 65535";
    }
  }
  if (!path.ends_with("/api/v0/")) return "its path does not end in /api/v0/";
  return "";
}

// Fills table with every instance's base URL. A variable that is set must
// hold a usable URL; each one that does not is reported on err and makes
// the result false.
bool loadInstances(std::map<std::string, std::string>* table, std::ostream& err) {
  bool ok = true;
  for (const Instance& inst : kInstances) {
    const char* value = std::getenv(inst.variable);
    if (value == nullptr) {
      (*table)[inst.key] = inst.builtin;
      continue;
    }
    std::string problem = baseUrlProblem(value);
    if (!problem.empty()) {
      err << "invalid " << inst.variable << ": " << problem
          << " (want an absolute http:// URL whose path ends in /api/v0/, such as " << inst.builtin << ")\n";
      ok = false;
      continue;
    }
    (*table)[inst.key] = value;
  }
  return ok;
}

// "transfer.log" in the directory of the configured log file.
std::string transferLogPath(const std::string& log_filename) {
  return platform::path::JoinPath(platform::path::DirPath(log_filename), "transfer.log");
}

// Raises the soft limit on open files to the hard one: every import
// thread keeps connections and store files open, and the import runs
// fewer threads at once when the limit would not hold pcount of them.
void raiseOpenFilesLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  const rlim_t soft = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    const int err = errno;
    mivolog::GlobalLogger()->Warnf("open files limit stays at %d: %s", static_cast<std::int64_t>(soft),
                                   std::strerror(err));
  }
}

void usage() {
  std::cout << "Утилита для импорта камер с серверов с flussonic.\n"
            << "Для получения списка камер и хоста с flussonic используется API Telvora.\n";
  std::cout.flush();
  flag::CommandLine().PrintDefaults();
}

// The tool's options, in the order they are defined; each points at the
// value the option set holds.
struct Options {
  const std::string* suser;
  const std::string* spass;
  const std::string* sinst;
  const std::string* flusid;
  const std::string* pcount;
  const std::int64_t* mserv;
  const std::string* muser;
  const std::string* mpass;
  const std::string* conf;
};

Options defineOptions(flag::FlagSet& options) {
  Options o{};
  o.suser = options.String("suser", "", "Логин пользователя telvora");
  o.spass = options.String("spass", "", "Пароль пользователя telvora");
  o.sinst = options.String("sinst", kDefaultInstance, "Инстанс телвора (client, global, office, test)");
  o.flusid = options.String("flusid", "",
                            "ID сервера с flussonic в telvora, с которого необходимо импортировать камеры");
  o.pcount = options.String("pcount", "10", "Количество потоков, импортируемых одновременно");
  o.mserv = options.Int64(
      "mserv", -1,
      "ID сервера с pelorn в telvora, на который необходимо импортировать камеры. Если не указано, перенос в "
      "телворе осуществляться не будет.");
  o.muser = options.String("muser", "", "Имя пользователя для доступа к API pelorn'а");
  o.mpass = options.String("mpass", "", "Пароль пользователя для доступа к API pelorn'а");
  o.conf = options.String("conf", "/etc/pelorn/pelorn.conf.json", "Путь к файлу конфигурации pelorn'а");
  return o;
}

// Parses the arguments that follow the program path; the exit status when
// the run ends here (0 after a help request, 2 on an option error).
std::optional<int> parseArguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);
  switch (flag::CommandLine().Parse(args)) {
    case flag::Outcome::kOk:
      break;
    case flag::Outcome::kHelp:
      return 0;
    case flag::Outcome::kError:
      return 2;
  }
  return std::nullopt;
}

// The base URL of the Telvora instance `key`, or of the default instance
// when no instance has that key. None when a base URL setting is unusable:
// each one that is has been reported on err.
std::optional<std::string> instanceBaseUrl(const std::string& key, std::ostream& err) {
  std::map<std::string, std::string> instances;
  if (!loadInstances(&instances, err)) return std::nullopt;
  auto instance = instances.find(key);
  if (instance == instances.end()) instance = instances.find(kDefaultInstance);
  return instance->second;
}

// Points the global logger at "transfer.log" beside the configured log
// file, in the tool's format, level and assert behaviour; the other
// settings stay as the configuration gave them. A failed Init leaves the
// logger as Init leaves it.
void useTransferLog(const std::string& log_filename) {
  const std::string log_path = transferLogPath(log_filename);
  (void)mivolog::GlobalLogger()->Init([&log_path](mivolog::Option& option) {
    option.LogFormat = "console";
    option.AssertBehavior = "fatal";
    option.Level = "debug";
    option.Filename = log_path;
  });
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = argc > 0 ? argv[0] : "";
  flag::SetCommandLine(std::make_unique<flag::FlagSet>(program));
  const auto [suser, spass, sinst, flusid, pcount, mserv, muser, mpass, conf] = defineOptions(flag::CommandLine());
  flag::Usage() = usage;
  if (std::optional<int> status = parseArguments(argc, argv)) return *status;

  if (suser->empty() || spass->empty() || flusid->empty() || muser->empty() || mpass->empty()) {
    flag::Usage()();
    return 1;
  }
  // No line the run logs shows the passwords it was given.
  platform::redact::AddSecret(*spass);
  platform::redact::AddSecret(*mpass);

  const std::optional<std::string> base_url = instanceBaseUrl(*sinst, std::cerr);
  if (!base_url) return 1;

  mivolog::Info("Start transfer");

  std::shared_ptr<const core::Config> config = core::LoadConfAndInitLog(*conf);
  useTransferLog(config->LogConfig.Filename);

  raiseOpenFilesLimit();

  transfer::Telvora client;
  client.BaseUrl = *base_url;
  client.Usermane = *suser;
  client.Password = *spass;
  client.IdServer = *flusid;
  client.SelfId = *mserv;
  transfer::Transfer(*pcount, *muser, *mpass, {config->DvrConfig.OutPath, config->DvrConfig.IdxPath}, client);

  mivolog::Info("Finish");
  return 0;
}
