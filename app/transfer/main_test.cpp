// Runs the built transfer program and checks what it prints, what it
// writes and how it ends.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/rawhttp.h"
#include "platform/testing/tempdir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr char kBinary[] = TRANSFER_BINARY;

const char kDescription[] =
    "Утилита для импорта камер с серверов с flussonic.\n"
    "Для получения списка камер и хоста с flussonic используется API Telvora.\n";

const char kOptionList[] =
    "  -conf string\n"
    "    \tПуть к файлу конфигурации pelorn'а (default \"/etc/pelorn/pelorn.conf.json\")\n"
    "  -flusid string\n"
    "    \tID сервера с flussonic в telvora, с которого необходимо импортировать камеры\n"
    "  -mpass string\n"
    "    \tПароль пользователя для доступа к API pelorn'а\n"
    "  -mserv int\n"
    "    \tID сервера с pelorn в telvora, на который необходимо импортировать камеры. Если не указано, "
    "перенос в телворе осуществляться не будет. (default -1)\n"
    "  -muser string\n"
    "    \tИмя пользователя для доступа к API pelorn'а\n"
    "  -pcount string\n"
    "    \tКоличество потоков, импортируемых одновременно (default \"10\")\n"
    "  -sinst string\n"
    "    \tИнстанс телвора (client, global, office, test) (default \"global\")\n"
    "  -spass string\n"
    "    \tПароль пользователя telvora\n"
    "  -suser string\n"
    "    \tЛогин пользователя telvora\n";

const std::string kUsageForm = std::string("Usage of ") + kBinary + ":\n" + kOptionList;

constexpr char kTelvoraPassword[] = "tv-secret-9f2";
constexpr char kPelornPassword[] = "pl-secret-4c7";

std::vector<std::string> requiredOptions() {
  return {"-suser", "operator", "-spass", kTelvoraPassword, "-flusid", "flus-1",
          "-muser", "admin",    "-mpass", kPelornPassword};
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs the program with args in cwd, with the caller's environment less
// every TELVORA_URL_* variable, plus env ("NAME=value" entries). The run is
// killed after 30 seconds.
RunResult runTransfer(const std::vector<std::string>& args, const std::string& cwd,
                const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv_text = concat({kBinary}, args);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; e++) {
    if (!std::string_view(*e).starts_with("TELVORA_URL_")) env_text.emplace_back(*e);
  }
  env_text.insert(env_text.end(), env.begin(), env.end());
  std::vector<char*> argv_ptr, env_ptr;
  for (std::string& a : argv_text) argv_ptr.push_back(a.data());
  argv_ptr.push_back(nullptr);
  for (std::string& e : env_text) env_ptr.push_back(e.data());
  env_ptr.push_back(nullptr);

  RunResult run;
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return run;
  }
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    execve(kBinary, argv_ptr.data(), env_ptr.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);

  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int open_fds = 2;
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      run.timed_out = true;
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        open_fds--;
      }
    }
  }
  for (pollfd& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return run;
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Each test gets a temporary directory with an empty working directory
// "run" inside it.
class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cwd_ = root_.path() / "run";
    fs::create_directory(cwd_);
  }

  RunResult run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    RunResult r = runTransfer(args, cwd_.string(), env);
    EXPECT_FALSE(r.timed_out);
    return r;
  }

  platform::testing::TempDir root_{"transfer_test."};
  fs::path cwd_;
};

TEST_F(TransferTest, EmptyRequiredOptionPrintsDescriptionAndList) {
  struct Case {
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {{}},
      {{"-spass", "p", "-flusid", "f", "-muser", "m", "-mpass", "q"}},
      {{"-suser", "u", "-flusid", "f", "-muser", "m", "-mpass", "q"}},
      {{"-suser", "u", "-spass", "p", "-muser", "m", "-mpass", "q"}},
      {{"-suser", "u", "-spass", "p", "-flusid", "f", "-mpass", "q"}},
      {{"-suser", "u", "-spass", "p", "-flusid", "f", "-muser", "m", "-mpass="}},
      // Options after a non-option are not read.
      {{"-suser", "u", "-spass", "p", "stop", "-flusid", "f", "-muser", "m", "-mpass", "q"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kDescription);
    EXPECT_EQ(r.err, kOptionList);
  }
}

TEST_F(TransferTest, HelpRequestPrintsUsageForm) {
  for (const char* help : {"-h", "-help", "--h", "--help"}) {
    SCOPED_TRACE(help);
    RunResult r = run({"-suser", "u", help, "-undefined"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kUsageForm);
  }
}

TEST_F(TransferTest, OptionErrorsPrintMessageAndUsageForm) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {concat(requiredOptions(), {"--instance=test"}), "flag provided but not defined: -instance"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {concat(requiredOptions(), {"-conf"}), "flag needs an argument: -conf"},
      {concat(requiredOptions(), {"-mserv", "abc"}), "invalid value \"abc\" for flag -mserv: parse error"},
      {{"-mserv=12a"}, "invalid value \"12a\" for flag -mserv: parse error"},
      {{"-mserv", "9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -mserv: value out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.message + "\n" + kUsageForm);
  }
}

TEST_F(TransferTest, UnusableBaseUrlSettingIsRefused) {
  struct Case {
    std::string variable;
    std::string value;
  };
  const Case cases[] = {
      {"TELVORA_URL_GLOBAL", ""},
      {"TELVORA_URL_GLOBAL", "https://global.example/api/v0/"},
      {"TELVORA_URL_GLOBAL", "global.example/api/v0/"},
      {"TELVORA_URL_GLOBAL", "http:///api/v0/"},
      {"TELVORA_URL_GLOBAL", "http://user:pw@/api/v0/"},
      {"TELVORA_URL_GLOBAL", "http://global.example:http/api/v0/"},
      {"TELVORA_URL_GLOBAL", "http://global.example/api/v0"},
      {"TELVORA_URL_GLOBAL", "http://global.example/api/v1/"},
      {"TELVORA_URL_GLOBAL", "http://global.example/api/v0/?x=1"},
      {"TELVORA_URL_GLOBAL", "http://global example/api/v0/"},
      // Every instance's setting is checked, not only the chosen one's.
      {"TELVORA_URL_TEST", "http://test.example/"},
      {"TELVORA_URL_CLIENT", "http://client.example/v0/"},
      {"TELVORA_URL_OFFICE", "ftp://office.example/api/v0/"},
  };
  // A configuration that would load, so that only the setting can stop the run.
  std::ofstream(root_.path() / "conf.json") << "{}";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable + "=" + c.value);
    RunResult r = run(concat(requiredOptions(), {"-conf", (root_.path() / "conf.json").string()}),
                {c.variable + "=" + c.value});
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(contains(r.out, "Start transfer")) << r.out;
    EXPECT_TRUE(contains(r.err, "invalid " + c.variable + ": ")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // The value itself is not echoed: it may carry credentials.
    if (!c.value.empty()) {
      EXPECT_FALSE(contains(r.err, c.value)) << r.err;
    }
    EXPECT_FALSE(fs::exists(cwd_ / "logs"));
  }
}

// A base URL's password may hold "@" and ":" as they are: the host is what
// follows the last "@" of the authority, as the setting's check reads it,
// and the login carries the whole password. Nothing the run shows gives it.
TEST_F(TransferTest, BaseUrlPasswordMayHoldAtAndColon) {
  platform::testing::RawHttpServer telvora(
      [](const std::string&) { return platform::testing::RawReply("401 Unauthorized", ""); });
  const std::string base_url = "http://op:p@ss:w0rd@127.0.0.1:" + std::to_string(telvora.port()) + "/api/v0/";
  std::ofstream(root_.path() / "conf.json") << "{}";
  const std::pair<std::string, std::string> instances[] = {
      {"client", "TELVORA_URL_CLIENT"}, {"global", "TELVORA_URL_GLOBAL"},
      {"office", "TELVORA_URL_OFFICE"}, {"test", "TELVORA_URL_TEST"}};
  for (const auto& [instance, variable] : instances) {
    SCOPED_TRACE(variable);
    fs::remove_all(cwd_ / "logs");
    const std::size_t before = telvora.requests().size();
    RunResult r = run(concat(requiredOptions(), {"-conf", (root_.path() / "conf.json").string(), "-sinst", instance}),
                      {variable + "=" + base_url});
    EXPECT_EQ(r.status, 0) << r.err;
    const auto requests = telvora.requests();
    ASSERT_EQ(requests.size(), before + 1);
    const std::string& login = requests.back();
    EXPECT_EQ(login.substr(0, login.find("\r\n")), "POST /api/v0/auth/ HTTP/1.1");
    // "op:p@ss:w0rd" in Base64.
    EXPECT_TRUE(contains(login, "\r\nAuthorization: Basic b3A6cEBzczp3MHJk\r\n")) << login;
    const std::string log = platform::testing::ReadFileText(cwd_ / "logs" / "transfer.log");
    EXPECT_TRUE(contains(log, "Status code: 401, error: 401 Unauthorized")) << log;
    for (const std::string& text : {r.out, r.err, log}) EXPECT_FALSE(contains(text, "w0rd")) << text;
  }
}

// A full start-up: the configuration is loaded, "Start transfer" goes to
// standard output only, and "Finish" goes to transfer.log in the directory
// of the configured log file, in the console form at debug level whatever
// the configured form and level.
TEST_F(TransferTest, RunLogsToTransferLogBesideConfiguredLogFile) {
  const std::string abs = (root_.path() / "abs").string();
  struct Case {
    std::string config;
    fs::path server_log;    // relative paths are below the working directory
    fs::path transfer_log;
    bool finish_on_stdout;
  };
  const Case cases[] = {
      {"{}", "logs/tarvserver.log", "logs/transfer.log", true},
      {R"({"log":{"filename":"server.log","log_format":"json","level":"error"}})", "server.log", "transfer.log", true},
      {R"({"log":{"filename":")" + abs + R"(/srv/server.log","is_to_stdout":false}})", abs + "/srv/server.log",
       abs + "/srv/transfer.log", false},
      {R"({"log":{"filename":"./a//c/server.log"}})", "a/c/server.log", "a/c/transfer.log", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    fs::remove_all(cwd_);
    fs::remove_all(abs);
    fs::create_directory(cwd_);
    std::ofstream(root_.path() / "conf.json") << c.config;
    // An unknown instance and a non-numeric pcount do not stop the run.
    RunResult r = run(concat(requiredOptions(),
                       {"-conf", (root_.path() / "conf.json").string(), "-sinst", "nowhere", "-pcount", "abc", "-mserv", "0x2a"}),
                {"TELVORA_URL_GLOBAL=http://127.0.0.1:8080/api/v0/"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "Start transfer")) << r.out;
    EXPECT_EQ(contains(r.out, "\tFinish\n"), c.finish_on_stdout) << r.out;

    const fs::path transfer_log = c.transfer_log.is_absolute() ? c.transfer_log : cwd_ / c.transfer_log;
    const fs::path server_log = c.server_log.is_absolute() ? c.server_log : cwd_ / c.server_log;
    ASSERT_TRUE(fs::exists(transfer_log));
    const std::string transfer_text = platform::testing::ReadFileText(transfer_log);
    const std::string server_text = platform::testing::ReadFileText(server_log);
    EXPECT_TRUE(contains(transfer_text, "\tFinish\n")) << transfer_text;
    EXPECT_FALSE(contains(transfer_text, "Start transfer")) << transfer_text;
    EXPECT_FALSE(contains(server_text, "Start transfer")) << server_text;
    EXPECT_FALSE(contains(server_text, "Finish")) << server_text;

    for (const std::string& text : {r.out, r.err, transfer_text, server_text}) {
      EXPECT_FALSE(contains(text, kTelvoraPassword));
      EXPECT_FALSE(contains(text, kPelornPassword));
    }
  }
}

// The options' passwords and the credentials in a library's error text are
// masked on standard output and in transfer.log alike: the camera service
// refuses the login with a status text that echoes both passwords, or the
// login goes to a proxy (taken from the environment) that libcurl cannot
// use and whose URL its error names.
TEST_F(TransferTest, SecretsAreMaskedOnStandardOutputAndInTransferLog) {
  platform::testing::RawHttpServer telvora([](const std::string&) {
    return platform::testing::RawReply(std::string("401 Wrong password ") + kTelvoraPassword + " or " + kPelornPassword,
                                       "");
  });
  struct Case {
    std::string name;
    std::string base_url;
    std::vector<std::string> env;
    std::string line;  // in both outputs
    std::string secret;
  };
  const Case cases[] = {
      {"passwords in a status text", telvora.url("/api/v0/"), {},
       "Status code: 401, error: 401 Wrong password ****** or ******", kTelvoraPassword},
      // 127.0.0.2 is not among the addresses that bypass a proxy.
      {"proxy credentials in libcurl's error", "http://127.0.0.2:9/api/v0/",
       {"http_proxy=socks9://proxy-user:px-pw-8d1@127.0.0.1:9"},
       "error: Post \"http://127.0.0.2:9/api/v0/auth/\": Unsupported proxy scheme for "
       "'socks9://proxy-user:******@127.0.0.1:9'",
       "px-pw-8d1"},
  };
  std::ofstream(root_.path() / "conf.json") << "{}";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cwd_ / "logs");
    std::vector<std::string> env = c.env;
    env.push_back("TELVORA_URL_GLOBAL=" + c.base_url);
    RunResult r = run(concat(requiredOptions(), {"-conf", (root_.path() / "conf.json").string()}), env);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string log = platform::testing::ReadFileText(cwd_ / "logs" / "transfer.log");
    for (const std::string& text : {r.out, log}) {
      EXPECT_TRUE(contains(text, c.line)) << text;
      EXPECT_FALSE(contains(text, c.secret)) << text;
      EXPECT_FALSE(contains(text, kTelvoraPassword)) << text;
      EXPECT_FALSE(contains(text, kPelornPassword)) << text;
    }
  }
}

}  // namespace
