/*
 * Tests the Config key tables and LoadConfAndInitLog. Each loader run forks a child that moves
 * into the test's fresh temporary directory, redirects standard output and error into files, sets
 * or clears the credential variable, loads, writes the returned record as record.json, flushes the
 * logger and exits 0. The parent waits, then reads the exit status, both streams, the default log
 * file and the record into an Outcome; a missing record means the loader ended the process.
 * Expectations are compared against EmptyFileConfig, the exact key list and exact log messages,
 * including their order.
 */
#include "pkg/application/core/core.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/utils/mivojson/mivojson.h"
#include "pkg/utils/mivolog/mivolog.h"
#include "platform/json.h"
#include "platform/testing/tempdir.h"

namespace core {
namespace {

using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// Every configuration key of Config, in table order.
const std::vector<std::string> kAllKeys = {
    "conf_version",
    "server_auth.login",
    "server_auth.password",
    "server_auth.allowed_ips",
    "auth_backends",
    "task_workers",
    "rtmp.enable",
    "rtmp.addr",
    "rtmp.gop_num",
    "rtmp.merge_write_size",
    "rtmp.add_dummy_audio_enable",
    "rtmp.add_dummy_audio_wait_audio_ms",
    "default_http.http_domain",
    "default_http.http_listen_addr",
    "default_http.enable_https",
    "default_http.https_listen_addr",
    "default_http.https_cert_file",
    "default_http.https_key_file",
    "httpflv.enable",
    "httpflv.gop_num",
    "hls.enable",
    "hls.use_memory_as_disk_flag",
    "hls.out_path",
    "hls.fragment_duration_ms",
    "hls.fragment_num",
    "hls.delete_threshold",
    "hls.cleanup_mode",
    "httpts.enable",
    "httpts.gop_num",
    "rtsp.enable",
    "rtsp.addr",
    "rtsp.out_wait_key_frame_flag",
    "rtsp.auth_enable",
    "rtsp.auth_method",
    "rtsp.username",
    "rtsp.password",
    "record.enable_flv",
    "record.flv_out_path",
    "record.enable_mpegts",
    "record.mpegts_out_path",
    "dvr.enable",
    "dvr.out_path",
    "dvr.disk_usage_pct",
    "dvr.idx_path",
    "replication.addr",
    "replication.token",
    "server_id",
    "http_notify.enable",
    "http_notify.update_interval_sec",
    "http_notify.on_server_start",
    "http_notify.on_update",
    "http_notify.on_pub_start",
    "http_notify.on_pub_stop",
    "http_notify.on_sub_start",
    "http_notify.on_sub_stop",
    "http_notify.on_relay_pull_start",
    "http_notify.on_relay_pull_stop",
    "http_notify.on_rtmp_connect",
    "http_notify.on_hls_make_ts",
    "pprof.enable",
    "pprof.addr",
    "log.level",
    "log.filename",
    "log.log_format",
    "log.is_to_stdout",
    "log.file_max_size",
    "log.max_backups",
    "log.short_file_flag",
    "log.timestamp_flag",
    "log.timestamp_with_ms_flag",
    "log.level_flag",
    "log.assert_behavior",
    "debug.log_group_interval_sec",
    "debug.log_group_max_group_num",
    "debug.log_group_max_sub_num_per_group",
    "storage_path",
};

// Logged once, and only when some log keys are absent; with a complete log section it does not
// appear. It lists the same values that EmptyFileConfig puts into LogConfig.
const char* const kLogDefaultsWarning =
    "config some log fields do not exist which have been set to default value. log.level=debug, "
    "log.filename=./logs/tarvserver.log, log.log_format=console, log.is_to_stdout=true, log.file_max_size=100, "
    "log.max_backups=30, log.short_file_flag=true, log.timestamp_flag=true, log.timestamp_with_ms_flag=true, "
    "log.level_flag=true, log.assert_behavior=error";

// The logger could not be set up, so this goes to standard error. Unlike the decode errors it ends
// with a newline. The value "warn" is not in the accepted list.
const char* const kLevelError =
    "initial log failed. err=mivo.log:invalid log level. must be debug|info|warning|error|dpanic|panic|fatal\n";

// The record a file of "{}" gives.
Config EmptyFileConfig(const std::string& credential) {
  // Starts from the zero record and sets only what the loader fills for "{}", so every other field
  // must stay zero. Login, password and replication token all take the credential passed in.
  Config c;
  c.ServerAuth.Login = credential;
  c.ServerAuth.Password = credential;
  c.TaskWorkers = 3;
  c.ReplicationConfig.ListenAddr = "127.0.0.1:8086";
  c.ReplicationConfig.ClusterToken = credential;
  c.StoragePath = "./storage";
  c.LogConfig.Level = "debug";
  c.LogConfig.Filename = "./logs/tarvserver.log";
  c.LogConfig.LogFormat = "console";
  c.LogConfig.IsToStdout = true;
  c.LogConfig.FileMaxSize = 100;
  c.LogConfig.MaxBackups = 30;
  c.LogConfig.ShortFileFlag = true;
  c.LogConfig.TimestampFlag = true;
  c.LogConfig.TimestampWithMsFlag = true;
  c.LogConfig.LevelFlag = true;
  c.LogConfig.AssertBehavior = "error";
  return c;
}

TEST(ConfigTest, KeysInTableOrder) {
  // With an empty object every key is absent, so the listing returns all of them. Keys of embedded
  // records carry no name of their own, e.g. hls.out_path.
  auto [keys, err] = mivojson::CollectNotExistFields("{}", Config{}, {});
  ASSERT_FALSE(err) << err.Text();
  // Counts each list field as one key; auth_backends is not walked into its elements.
  EXPECT_EQ(keys.size(), 76u);
  EXPECT_EQ(keys, kAllKeys);
}

TEST(ConfigTest, FreshRecordHoldsZeroValues) {
  // The log section too: an absent key must not carry the logger's own
  // package defaults into the record.
  Config c;
  // Each of the eleven log fields must appear empty, zero or false.
  EXPECT_EQ(platform::json::Marshal(c.LogConfig),
            R"({"level":"","filename":"","log_format":"","is_to_stdout":false,"file_max_size":0,"max_backups":0,)"
            R"("short_file_flag":false,"timestamp_flag":false,"timestamp_with_ms_flag":false,"level_flag":false,)"
            R"("assert_behavior":""})");
}

// What one run of the loader in a child process left behind.
struct Outcome {
  // Also stays -1 when the child stops by SIGALRM after 60 seconds.
  int status = -1;  // exit status; -1 when a signal ended the child
  std::string out;  // standard output
  std::string err;  // standard error
  std::string log;  // ./logs/tarvserver.log below the working directory
  // Set only when record.json is non-empty, which happens only after LoadConfAndInitLog returned
  // in the child.
  bool returned = false;
  Config cfg;        // the returned record, when returned
  std::string dir;  // the working directory
};

// Each test gets an empty working directory. The loader reconfigures the
// process-wide logger and may end the process, so it runs in a child.
class LoaderTest : public testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_.path().string() + "/" + name; }

  // Binary mode keeps the text byte for byte, so the \r\n and tabs in a test's content reach the
  // loader unchanged.
  std::string WriteConf(const std::string& content) {
    std::ofstream(Path("conf.json"), std::ios::binary) << content;
    return Path("conf.json");
  }

  std::string Read(const std::string& name) const { return platform::testing::ReadFileText(Path(name)); }

  // Runs LoadConfAndInitLog(path) with the working directory dir_ and
  // PELORN_DEFAULT_CREDENTIAL set to credential (unset when null).
  Outcome Load(const std::string& path, const char* credential = nullptr) {
    // Removing the previous run's outputs keeps a later Load in the same test from reading them as
    // its own.
    for (const char* stale : {"logs", "out", "record.json", "stdout.txt", "stderr.txt"}) {
      std::filesystem::remove_all(Path(stale));
    }
    // Flushes stdio buffers before forking, so text buffered in the parent is not written a second
    // time by the child.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::alarm(60);  // a hung child ends by signal
      // Relative paths such as ./logs/tarvserver.log and ./storage then resolve inside the test
      // directory. Exit codes 90 and 91 cannot be confused with the loader's 0 or 1.
      if (::chdir(dir_.path().c_str()) != 0) std::_Exit(90);
      int out = ::open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = ::open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // After dup2, fds 1 and 2 point at the files, so both stdio and the logger's stdout sink
      // land there.
      if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) std::_Exit(91);
      // Must happen before the load, because DefaultCredential reads the variable only once per
      // process. Each child is a new process, so each run sees its own value.
      if (credential != nullptr) ::setenv("PELORN_DEFAULT_CREDENTIAL", credential, 1);
      else ::unsetenv("PELORN_DEFAULT_CREDENTIAL");
      auto cfg = LoadConfAndInitLog(path);
      // Written only if the loader returned; on failure it already ended the child with status 1.
      std::ofstream("record.json") << platform::json::Marshal(*cfg);
      // _Exit skips destructors and atexit handlers, so buffered log lines must be flushed first
      // or the parent would read a short log.
      mivolog::GlobalLogger()->Sync();
      std::_Exit(0);
    }
    Outcome o;
    o.dir = dir_.path().string();
    int st = 0;
    // Retries waitpid when a signal interrupts it, so the status is always that of the finished
    // child.
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    o.out = Read("stdout.txt");
    o.err = Read("stderr.txt");
    // The default log path below the working directory; a test that configures another filename
    // reads that file through o.dir.
    o.log = Read("logs/tarvserver.log");
    std::string record = Read("record.json");
    if (!record.empty()) {
      o.returned = true;
      // Decoded back through the same tables, so o.cfg holds what the loader returned, up to JSON
      // round-tripping.
      platform::Error err = platform::json::Unmarshal(record, &o.cfg);
      EXPECT_FALSE(err) << err.Text();
    }
    return o;
  }

  Outcome LoadText(const std::string& content, const char* credential = nullptr) {
    // Writes conf.json in the test directory and loads it.
    return Load(WriteConf(content), credential);
  }

  // A fresh empty directory for each test; all paths and the child's working directory point into
  // it.
  platform::testing::TempDir dir_{"core_test."};
};

// The message of a log line: after a tab, up to the line's end.
bool Logged(const std::string& log, const std::string& message) {
  // Matching from the tab to the newline requires the whole message, so leading or trailing spaces
  // in the expected text count, and a message that is only a prefix of a longer one does not
  // match.
  return log.find("\t" + message + "\n") != std::string::npos;
}

// Records are compared through their JSON text.
std::string Json(const Config& c) { return platform::json::Marshal(c); }

TEST_F(LoaderTest, EmptyObjectGetsEveryDefault) {
  const std::string path = WriteConf("{}");
  Outcome o = Load(path);
  // The load line is printed after the task worker and log defaults are filled but before the
  // credentials, replication address and storage path are set, so only those two parts differ from
  // zero.
  Config shown;  // the record as the load line sees it
  shown.TaskWorkers = 3;
  // The credential argument does not matter here; only LogConfig is taken.
  shown.LogConfig = EmptyFileConfig("").LogConfig;
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  ASSERT_TRUE(o.returned);
  // The returned record also holds the later defaults, with the built-in credential because the
  // variable is unset.
  EXPECT_EQ(Json(o.cfg), Json(EmptyFileConfig("quoxe")));

  // The lines, in order, in the default log file and on standard output.
  std::vector<std::string> keys;
  // The absent-keys line leaves out the log keys, which have their own warning, and these four
  // default_http keys.
  for (const auto& k : kAllKeys) {
    if (k.rfind("log.", 0) == 0 || k == "default_http.http_listen_addr" || k == "default_http.https_listen_addr" ||
        k == "default_http.https_cert_file" || k == "default_http.https_key_file")
      continue;
    keys.push_back(k);
  }
  // 76 keys minus 11 log keys minus 4 default_http keys gives 61.
  ASSERT_EQ(keys.size(), 61u);
  // Compared verbatim as one log message that starts with a newline.
  const std::string banner =
      "\n"
      " _\n"
      "| |_ __ _ _ ____   __\n"
      "| __/ _` | '__\\ \\ / /\n"
      "| || (_| | |   \\ V /\n"
      " \\__\\__,_|_|    \\_/\n";
  // Each line is searched from the end of the previous match, so both presence and order are
  // checked.
  const std::vector<std::string> lines = {
      "\tinitial log succ.\n",
      "\t" + banner + "\n",
      "\tconfig version invalid. conf version of tarvserver=v0.3.3, conf version of config file=\n",
      "\tconfig some fields do not exist which have been set to the zero value. fields=" +
          platform::fmt::Sprintf("%+v", keys) + "\n",
      std::string("\t") + kLogDefaultsWarning + "\n",
      "\tload conf file succ. filename=" + path + ", raw content={} parsed=" +
          platform::fmt::Sprintf("%+v", shown) + "\n",
  };
  // The default log writes to standard output too, so the same sequence must appear in both.
  for (const std::string* text : {&o.log, &o.out}) {
    std::size_t at = 0;
    for (const auto& line : lines) {
      std::size_t found = text->find(line, at);
      ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\nin:\n" << *text;
      at = found + line.size();
    }
    // HLS is disabled, so no hls default lines may appear.
    EXPECT_THAT(*text, Not(HasSubstr("config hls.")));
    // The credential is filled after the load line and must not appear anywhere in the output.
    EXPECT_THAT(*text, Not(HasSubstr("quoxe")));
  }
  EXPECT_THAT(o.log, HasSubstr("INFO"));
  EXPECT_THAT(o.log, HasSubstr("WARN"));
}

TEST_F(LoaderTest, LoadLineShowsTheTextOnOneLineAndTheRecord) {
  // Contains \r\n, a tab before a newline, a blank line and a trailing newline, to show how the
  // raw text is put on one line.
  const std::string path = WriteConf("{\r\n  \"server_id\": \"s1\",\t\n\n  \"task_workers\": 2,\n"
                                     "  \"hls\": {\"enable\": true}\n}\n");
  Outcome o = Load(path);
  ASSERT_EQ(o.status, 0) << o.err;
  // The expected text matches trimming each line and joining the lines with single spaces: the
  // blank line yields two spaces after "s1", and the final empty line leaves "} " before "
  // parsed=". Enabled HLS already shows CleanupMode:1 in the parsed record, while StoragePath is
  // still empty.
  EXPECT_THAT(o.log, HasSubstr("load conf file succ. filename=" + path +
                               ", raw content={ \"server_id\": \"s1\",  \"task_workers\": 2, "
                               "\"hls\": {\"enable\": true} }  parsed={ConfVersion: ServerAuth:{Login: Password: "
                               "AllowedIps:[]} AuthBackends:[] TaskWorkers:2 RtmpConfig:{Enable:false Addr: "
                               "GopNum:0 MergeWriteSize:0 AddDummyAudioEnable:false AddDummyAudioWaitAudioMs:0} "
                               "DefaultHttpConfig:{CommonHttpServerConfig:{HttpDomain: HttpListenAddr: "
                               "EnableHttps:false HttpsListenAddr: HttpsCertFile: HttpsKeyFile:}} "
                               "HttpflvConfig:{Enable:false GopNum:0} HlsConfig:{Enable:true "
                               "UseMemoryAsDiskFlag:false MuxerConfig:{OutPath: FragmentDurationMs:0 FragmentNum:0 "
                               "DeleteThreshold:0 CleanupMode:1}} HttptsConfig:{Enable:false GopNum:0} "
                               "RtspConfig:{Enable:false Addr: OutWaitKeyFrameFlag:false "
                               "ServerAuthConfig:{AuthEnable:false AuthMethod:0 UserName: PassWord:}} "
                               "RecordConfig:{EnableFlv:false FlvOutPath: EnableMpegts:false MpegtsOutPath:} "
                               "DvrConfig:{Enable:false OutPath: DiskUsagePct:0 IdxPath:} "
                               "ReplicationConfig:{ListenAddr: ClusterToken:} ServerId:s1 "
                               "HttpNotifyConfig:{Enable:false UpdateIntervalSec:0 OnServerStart: OnUpdate: "
                               "OnPubStart: OnPubStop: OnSubStart: OnSubStop: OnRelayPullStart: OnRelayPullStop: "
                               "OnRtmpConnect: OnHlsMakeTs:} PprofConfig:{Enable:false Addr:} "
                               "LogConfig:{Level:debug Filename:./logs/tarvserver.log LogFormat:console "
                               "IsToStdout:true FileMaxSize:100 MaxBackups:30 ShortFileFlag:true TimestampFlag:true "
                               "TimestampWithMsFlag:true LevelFlag:true AssertBehavior:error} "
                               "DebugConfig:{LogGroupIntervalSec:0 LogGroupMaxGroupNum:0 "
                               "LogGroupMaxSubNumPerGroup:0} StoragePath:}\n"));
}

TEST_F(LoaderTest, StartupFailuresGoToStandardError) {
  // A directory that opens but cannot be read as a file.
  std::filesystem::create_directory(Path("adir"));
  struct Case {
    const char* name;
    std::string path;  // when set, loaded instead of a file with content
    const char* content;
    std::string want;  // exact standard error, or its prefix when prefix
    bool prefix;
  };
  const std::string conf = Path("conf.json");
  const std::string missing = Path("missing.json");
  const std::string adir = Path("adir");
  // Every failure here happens before the logger exists, so nothing reaches standard output or a
  // log directory.
  const Case cases[] = {
      {"missing", missing, "",
       "read conf file failed. file=" + missing + " err=open " + missing + ": no such file or directory", false},
      {"directory", adir, "", "read conf file failed. file=" + adir + " err=read " + adir + ": is a directory", false},
      {"empty", "", "", "unmarshal conf file failed. file=" + conf + " err=json: parse error at line 1", true},
      {"invalid", "", "{\"log\": {", "unmarshal conf file failed. file=" + conf + " err=json: parse error", true},
      {"null", "", "null",
       "unmarshal conf file failed. file=" + conf + " err=json: the configuration is null, want an object", false},
      {"array", "", "[]",
       "unmarshal conf file failed. file=" + conf + " err=json: cannot decode array into value of type object",
       false},
      {"pct300", "", R"({"dvr": {"disk_usage_pct": 300}})",
       "unmarshal conf file failed. file=" + conf +
           " err=json: cannot decode number 300 into field dvr.disk_usage_pct of type uint8",
       false},
      {"workersText", "", R"({"task_workers": "3"})",
       "unmarshal conf file failed. file=" + conf +
           " err=json: cannot decode string into field task_workers of type int64",
       false},
      {"levelWarn", "", R"({"log": {"level": "warn"}})", kLevelError, false},
      {"levelNull", "", R"({"log": {"level": null}})", kLevelError, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases with a path load it directly; the others write their content to conf.json first.
    Outcome o = c.path.empty() ? LoadText(c.content) : Load(c.path);
    EXPECT_EQ(o.status, 1);
    EXPECT_FALSE(o.returned);
    if (c.prefix) {
      EXPECT_THAT(o.err, StartsWith(c.want));
      // Parse errors carry further detail after the prefix and are printed without a trailing
      // newline.
      EXPECT_FALSE(o.err.empty() || o.err.back() == '\n');
    } else {
      EXPECT_EQ(o.err, c.want);
    }
    EXPECT_EQ(o.out, "");
    // No log directory may be created before the logger is set up.
    EXPECT_FALSE(std::filesystem::exists(Path("logs")));
  }
}

TEST_F(LoaderTest, FailedChecksEndWithAFatalLine) {
  struct Case {
    const char* content;
    std::string fatal;
  };
  // The leading and trailing spaces in these messages are part of the logged text.
  const Case cases[] = {
      {R"({"auth_backends": [{"name": "a", "type": "URL", "url": "http://x"}]})",
       " incorrect auth backend type, choose one of [url ip]"},
      {R"({"auth_backends": [{"type": "url", "url": "http://x"}]})",
       " incorrect auth backend name, name must be specified "},
      {R"({"auth_backends": [{"name": "a", "type": "url"}]})", " incorrect url auth backend, url must be specified"},
      {R"({"auth_backends": [{"name": "a", "type": "ip", "allowed_ips": []}]})",
       " incorrect ip auth backend, allowed ips must be specified"},
      // Only the first failing element is reported.
      {R"({"auth_backends": [{"name": "ok", "type": "ip", "allowed_ips": ["10.0.0.1"]},
           {"name": "a", "type": "url"}, {"type": "bad"}]})",
       " incorrect url auth backend, url must be specified"},
      {R"({"server_auth": {"login": "admin"}})", "Login and password must be specified both, or not specified at all"},
      {R"({"server_auth": {"login": "", "password": "pw"}})",
       "Login and password must be specified both, or not specified at all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    Outcome o = LoadText(c.content);
    EXPECT_EQ(o.status, 1);
    EXPECT_FALSE(o.returned);
    // The expected message, spaces included, is what the loader logged at fatal level.
    EXPECT_TRUE(Logged(o.log, c.fatal)) << o.log;
    EXPECT_THAT(o.log, HasSubstr("FATAL"));
    // The checks run after decoding and the load line, so that line is already in the log.
    EXPECT_THAT(o.log, HasSubstr("load conf file succ."));
    // First and last positions are equal only when at most one such line exists.
    EXPECT_EQ(o.log.find("\t incorrect"), o.log.rfind("\t incorrect"));  // one fatal line at most
  }
}

TEST_F(LoaderTest, DefaultsAndWarningsFollowTheFile) {
  struct Case {
    const char* name;
    const char* content;
    const char* credential;
    std::function<void(const Outcome&)> check;
  };
  const Case cases[] = {
      {"workersNegativeStays", R"({"task_workers": -1})", nullptr,
       [](const Outcome& o) { EXPECT_EQ(o.cfg.TaskWorkers, -1); }},
      {"workersZeroBecomesThree", R"({"task_workers": 0})", nullptr,
       [](const Outcome& o) {
         // A zero value that is given is still replaced by 3.
         EXPECT_EQ(o.cfg.TaskWorkers, 3);
         // A key that is given, even as zero, is not listed among the absent keys.
         EXPECT_THAT(o.log, Not(HasSubstr(" task_workers ")));  // given, so not listed as absent
       }},
      {"hlsEnabled", R"({"hls": {"enable": true, "fragment_num": 6}})", nullptr,
       [](const Outcome& o) {
         EXPECT_EQ(o.cfg.HlsConfig.MuxerConfig.CleanupMode, 1);
         EXPECT_EQ(o.cfg.HlsConfig.MuxerConfig.DeleteThreshold, 6);
         std::size_t a = o.log.find("\tconfig hls.cleanup_mode not exist. set to default which is 1\n");
         std::size_t b = o.log.find(
             "\tconfig hls.delete_threshold not exist. set to default same as hls.fragment_num which is 6\n");
         EXPECT_NE(a, std::string::npos);
         EXPECT_NE(b, std::string::npos);
         // The cleanup mode line comes before the threshold line, and both come before the load
         // line.
         EXPECT_LT(a, b);
         EXPECT_LT(b, o.log.find("load conf file succ."));
       }},
      {"hlsDisabled", R"({"hls": {"enable": false, "fragment_num": 6}})", nullptr,
       [](const Outcome& o) {
         // With HLS disabled, neither default is filled, so both stay zero.
         EXPECT_EQ(o.cfg.HlsConfig.MuxerConfig.CleanupMode, 0);
         EXPECT_EQ(o.cfg.HlsConfig.MuxerConfig.DeleteThreshold, 0);
         EXPECT_THAT(o.log, Not(HasSubstr("config hls.")));
       }},
      {"hlsThresholdGivenZero", R"({"hls": {"enable": true, "fragment_num": 6, "delete_threshold": 0}})", nullptr,
       [](const Outcome& o) {
         EXPECT_EQ(o.cfg.HlsConfig.MuxerConfig.CleanupMode, 1);
         EXPECT_EQ(o.cfg.HlsConfig.MuxerConfig.DeleteThreshold, 0);
         EXPECT_THAT(o.log, Not(HasSubstr("config hls.delete_threshold")));
       }},
      {"capitalLogDecodesButCountsAsAbsent",
       R"({"Log": {"level": "info", "filename": "./other/x.log", "is_to_stdout": false, "max_backups": 2}})",
       nullptr,
       [](const Outcome& o) {
         // "Log" is not taken as the log section, so the full default log section is filled and
         // warned about.
         EXPECT_EQ(platform::json::Marshal(o.cfg.LogConfig),
                   platform::json::Marshal(EmptyFileConfig("quoxe").LogConfig));
         EXPECT_TRUE(Logged(o.log, kLogDefaultsWarning));
         EXPECT_THAT(o.out, HasSubstr("initial log succ."));
       }},
      {"fullLogSection", R"({"conf_version": "v0.3.3", "log": {"level": "info", "filename": "./out/app.log",
          "log_format": "json", "is_to_stdout": false, "file_max_size": 1, "max_backups": 2,
          "short_file_flag": false, "timestamp_flag": true, "timestamp_with_ms_flag": false,
          "level_flag": true, "assert_behavior": "fatal"}})",
       nullptr,
       [](const Outcome& o) {
         const auto& l = o.cfg.LogConfig;
         EXPECT_EQ(l.Level, "info");
         EXPECT_EQ(l.Filename, "./out/app.log");
         EXPECT_EQ(l.LogFormat, "json");
         EXPECT_FALSE(l.IsToStdout);
         EXPECT_EQ(l.FileMaxSize, 1);
         EXPECT_EQ(l.MaxBackups, 2);
         EXPECT_FALSE(l.ShortFileFlag);
         EXPECT_FALSE(l.TimestampWithMsFlag);
         EXPECT_EQ(l.AssertBehavior, "fatal");
         // With is_to_stdout false and another filename, both standard output and the default log
         // file stay empty.
         EXPECT_EQ(o.out, "");
         EXPECT_EQ(o.log, "");
         std::string app = platform::testing::ReadFileText(o.dir + "/out/app.log");
         // log_format json puts the message in a "msg" member of the file's lines.
         EXPECT_THAT(app, HasSubstr("\"msg\":\"initial log succ.\""));
         // Every log key is given, so there is no defaults warning, and conf_version matches the
         // server's, so there is no version line.
         EXPECT_THAT(app, Not(HasSubstr("config some log fields")));
         EXPECT_THAT(app, Not(HasSubstr("config version invalid")));
       }},
      {"authBackendsEmptyNullAndValid",
       R"({"auth_backends": [{"name": "u", "type": "url", "url": "http://a"},
           {"name": "i", "type": "ip", "allowed_ips": ["10.0.0.1"]}]})",
       nullptr, [](const Outcome& o) { EXPECT_EQ(o.cfg.AuthBackends.size(), 2u); }},
      {"authBackendsNull", R"({"auth_backends": null})", nullptr,
       [](const Outcome& o) { EXPECT_TRUE(o.cfg.AuthBackends.empty()); }},
      {"authBackendsEmpty", R"({"auth_backends": []})", nullptr,
       [](const Outcome& o) { EXPECT_TRUE(o.cfg.AuthBackends.empty()); }},
      {"serverAuthEmptyObject", R"({"server_auth": {}, "replication": {"addr": "10.0.0.2:1", "token": "t"}})",
       nullptr,
       [](const Outcome& o) {
         // An empty server_auth object gives the credential for both login and password, while the
         // replication values given in the file are kept.
         EXPECT_EQ(o.cfg.ServerAuth.Login, "quoxe");
         EXPECT_EQ(o.cfg.ServerAuth.Password, "quoxe");
         EXPECT_EQ(o.cfg.ReplicationConfig.ListenAddr, "10.0.0.2:1");
         EXPECT_EQ(o.cfg.ReplicationConfig.ClusterToken, "t");
       }},
      {"credentialFromEnvironment", "{}", "env-cred",
       [](const Outcome& o) { EXPECT_EQ(Json(o.cfg), Json(EmptyFileConfig("env-cred"))); }},
      {"emptyCredentialInEnvironment", "{}", "",
       [](const Outcome& o) { EXPECT_EQ(Json(o.cfg), Json(EmptyFileConfig("quoxe"))); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = LoadText(c.content, c.credential);
    ASSERT_EQ(o.status, 0) << o.err << o.log;
    ASSERT_TRUE(o.returned);
    c.check(o);
  }
}

TEST_F(LoaderTest, SecretsNeverShow) {
  // Secret-looking keys appear at several depths, in different letter cases, with an escaped key
  // name, a non-string value and an empty value.
  const std::string content = R"({
    "conf_version": "v0.3.3",
    "server_auth": {"login": "admin", "password": "sa-secret-1"},
    "rtsp": {"auth_enable": true, "username": "cam", "PassWord": "rtsp-secret-2"},
    "replication": {"token": "repl-secret-3"},
    "extra": {"deep": [{"Token": "deep-secret-4", "name": "password"}],
              "pass\u0077ord": "esc-\"secret-5", "token": 7, "password": "",
              "api_key": "ak-secret-6", "Passphrase": "pp-secret-7", "credentials": "cr-secret-8"}
  })";
  Outcome o = LoadText(content);
  ASSERT_EQ(o.status, 0) << o.err;
  // Masking affects only what is logged; the record keeps the real values.
  EXPECT_EQ(o.cfg.RtspConfig.ServerAuthConfig.PassWord, "rtsp-secret-2");  // decoded all the same
  EXPECT_EQ(o.cfg.ReplicationConfig.ClusterToken, "repl-secret-3");
  for (const std::string* text : {&o.log, &o.out}) {
    EXPECT_THAT(*text, Not(HasSubstr("secret")));
    EXPECT_THAT(*text,
                HasSubstr("raw content={ \"conf_version\": \"v0.3.3\", "
                          "\"server_auth\": {\"login\": \"admin\", \"password\": \"******\"}, "
                          "\"rtsp\": {\"auth_enable\": true, \"username\": \"cam\", \"PassWord\": \"******\"}, "
                          "\"replication\": {\"token\": \"******\"}, "
                          "\"extra\": {\"deep\": [{\"Token\": \"******\", \"name\": \"password\"}], "
                          "\"pass\\u0077ord\": \"******\", \"token\": 7, \"password\": \"\", "
                          "\"api_key\": \"******\", \"Passphrase\": \"******\", \"credentials\": \"******\"} } "
                          "parsed="));
    // In the parsed record, non-empty secret fields print as ****** too.
    EXPECT_THAT(*text, HasSubstr("ServerAuth:{Login:admin Password:****** AllowedIps:[]}"));
    EXPECT_THAT(*text, HasSubstr("UserName:cam PassWord:******}"));
    EXPECT_THAT(*text, HasSubstr("ReplicationConfig:{ListenAddr: ClusterToken:******}"));
  }

  // Unset secrets still show as unset.
  o = LoadText(R"({"server_auth": {"password": ""}, "rtsp": {"password": ""}, "replication": {"token": ""}})");
  ASSERT_EQ(o.status, 0) << o.err;
  // Empty secrets are not masked, so an unset value still reads as empty in both the raw text and
  // the record.
  EXPECT_THAT(o.log, HasSubstr(R"("server_auth": {"password": ""}, "rtsp": {"password": ""}, )"
                               R"("replication": {"token": ""}})"));
  EXPECT_THAT(o.log, HasSubstr("ServerAuth:{Login: Password: AllowedIps:[]}"));
  EXPECT_THAT(o.log, HasSubstr("PassWord:}"));
  EXPECT_THAT(o.log, HasSubstr("ClusterToken:}"));
}

}  // namespace
}  // namespace core
