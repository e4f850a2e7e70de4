// The media server's configuration record: one field per top-level member of
// its JSON configuration file, most of them section records. Each record's
// field table below is the one description of it; decoding, %+v printing
// and the listing of absent keys all walk these tables.
//
// A fresh Config holds zero values throughout (empty texts, 0, false, empty
// lists, the `log` section included); the loader (core.h) fills the
// defaults. Plain values: once the loader returns a Config it is only read,
// by any number of threads.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "pkg/hls/muxer_config.h"
#include "pkg/replicator/replication_config.h"
#include "pkg/rtsp/server_auth_config.h"
#include "pkg/utils/mivolog/option.h"
#include "platform/reflect.h"

namespace core {

// The server's own login (`server_auth`). Password is a secret.
struct ServerAuthConfig {
  // Login and Password must both be set or both be empty; the loader fills an empty pair with
  // DefaultCredential() and stops the process with a fatal line when only one is given, as in
  // {"login": "admin"} or {"login": "", "password": "pw"}.
  std::string Login;
  std::string Password;
  std::vector<std::string> AllowedIps;

  // Each entry pairs the printed name used by %+v, the JSON key and the member. Table order is the
  // order of decoding, of %+v output and of the absent-key list, so reordering entries changes the
  // logged text the tests compare.
  static constexpr auto Fields() {
    return std::make_tuple(platform::Field("Login", "login", &ServerAuthConfig::Login),
                           platform::Field("Password", "password", &ServerAuthConfig::Password),
                           platform::Field("AllowedIps", "allowed_ips", &ServerAuthConfig::AllowedIps));
  }
};

// One element of `auth_backends`.
struct AuthBackend {
  // An empty Name stops the loader with a fatal line; backends are checked in list order and only
  // the first failing one is reported.
  std::string Name;
  // The comparison is case-sensitive: "URL" is rejected, and any other value also stops the
  // loader.
  std::string Type;  // "url" or "ip"
  // Required when Type is "url"; an ip backend instead needs at least one entry in AllowedIps, and
  // an empty list stops the loader.
  std::string Url;
  std::vector<std::string> AllowedIps;

  static constexpr auto Fields() {
    return std::make_tuple(platform::Field("Name", "name", &AuthBackend::Name),
                           platform::Field("Type", "type", &AuthBackend::Type),
                           platform::Field("Url", "url", &AuthBackend::Url),
                           platform::Field("AllowedIps", "allowed_ips", &AuthBackend::AllowedIps));
  }
};

// The loader fills no defaults here: a file without an `rtmp` member leaves every field at zero.
struct RtmpConfig {
  bool Enable = false;
  std::string Addr;
  std::int64_t GopNum = 0;
  std::int64_t MergeWriteSize = 0;
  bool AddDummyAudioEnable = false;
  std::int64_t AddDummyAudioWaitAudioMs = 0;

  static constexpr auto Fields() {
    // Printed and JSON names differ only in case style, e.g. AddDummyAudioWaitAudioMs is read from
    // add_dummy_audio_wait_audio_ms.
    return std::make_tuple(
        platform::Field("Enable", "enable", &RtmpConfig::Enable), platform::Field("Addr", "addr", &RtmpConfig::Addr),
        platform::Field("GopNum", "gop_num", &RtmpConfig::GopNum),
        platform::Field("MergeWriteSize", "merge_write_size", &RtmpConfig::MergeWriteSize),
        platform::Field("AddDummyAudioEnable", "add_dummy_audio_enable", &RtmpConfig::AddDummyAudioEnable),
        platform::Field("AddDummyAudioWaitAudioMs", "add_dummy_audio_wait_audio_ms",
                        &RtmpConfig::AddDummyAudioWaitAudioMs));
  }
};

// Only ever embedded, so its keys appear directly under the enclosing section, e.g.
// default_http.http_domain rather than a nested object.
struct CommonHttpServerConfig {
  std::string HttpDomain;
  std::string HttpListenAddr;
  bool EnableHttps = false;
  std::string HttpsListenAddr;
  std::string HttpsCertFile;
  std::string HttpsKeyFile;

  static constexpr auto Fields() {
    return std::make_tuple(
        platform::Field("HttpDomain", "http_domain", &CommonHttpServerConfig::HttpDomain),
        platform::Field("HttpListenAddr", "http_listen_addr", &CommonHttpServerConfig::HttpListenAddr),
        platform::Field("EnableHttps", "enable_https", &CommonHttpServerConfig::EnableHttps),
        platform::Field("HttpsListenAddr", "https_listen_addr", &CommonHttpServerConfig::HttpsListenAddr),
        platform::Field("HttpsCertFile", "https_cert_file", &CommonHttpServerConfig::HttpsCertFile),
        platform::Field("HttpsKeyFile", "https_key_file", &CommonHttpServerConfig::HttpsKeyFile));
  }
};

struct DefaultHttpConfig {
  core::CommonHttpServerConfig CommonHttpServerConfig;

  static constexpr auto Fields() {
    // Embedded merges the inner table's keys into this section's JSON object, while %+v still
    // prints a nested CommonHttpServerConfig:{...} group.
    return std::make_tuple(platform::Embedded("CommonHttpServerConfig", &DefaultHttpConfig::CommonHttpServerConfig));
  }
};

struct HttpflvConfig {
  bool Enable = false;
  std::int64_t GopNum = 0;

  static constexpr auto Fields() {
    return std::make_tuple(platform::Field("Enable", "enable", &HttpflvConfig::Enable),
                           platform::Field("GopNum", "gop_num", &HttpflvConfig::GopNum));
  }
};

struct HttptsConfig {
  bool Enable = false;
  std::int64_t GopNum = 0;

  static constexpr auto Fields() {
    return std::make_tuple(platform::Field("Enable", "enable", &HttptsConfig::Enable),
                           platform::Field("GopNum", "gop_num", &HttptsConfig::GopNum));
  }
};

// When Enable is true, the loader sets an absent cleanup_mode to 1 and an absent delete_threshold
// to fragment_num, so fragment_num 6 gives 6. When Enable is false, neither is filled. An explicit
// delete_threshold of 0 is kept.
struct HlsConfig {
  bool Enable = false;
  bool UseMemoryAsDiskFlag = false;
  hls::MuxerConfig MuxerConfig;

  static constexpr auto Fields() {
    // The embedded MuxerConfig adds out_path, fragment_duration_ms, fragment_num, delete_threshold
    // and cleanup_mode directly under `hls`.
    return std::make_tuple(
        platform::Field("Enable", "enable", &HlsConfig::Enable),
        platform::Field("UseMemoryAsDiskFlag", "use_memory_as_disk_flag", &HlsConfig::UseMemoryAsDiskFlag),
        platform::Embedded("MuxerConfig", &HlsConfig::MuxerConfig));
  }
};

struct RtspConfig {
  bool Enable = false;
  std::string Addr;
  bool OutWaitKeyFrameFlag = false;
  // Embedded, so auth_enable, auth_method, username and password are read directly from `rtsp`; a
  // non-empty password is masked as ****** wherever the loader logs the record or the raw text.
  rtsp::ServerAuthConfig ServerAuthConfig;

  static constexpr auto Fields() {
    return std::make_tuple(
        platform::Field("Enable", "enable", &RtspConfig::Enable), platform::Field("Addr", "addr", &RtspConfig::Addr),
        platform::Field("OutWaitKeyFrameFlag", "out_wait_key_frame_flag", &RtspConfig::OutWaitKeyFrameFlag),
        platform::Embedded("ServerAuthConfig", &RtspConfig::ServerAuthConfig));
  }
};

struct RecordConfig {
  bool EnableFlv = false;
  std::string FlvOutPath;
  bool EnableMpegts = false;
  std::string MpegtsOutPath;

  static constexpr auto Fields() {
    return std::make_tuple(platform::Field("EnableFlv", "enable_flv", &RecordConfig::EnableFlv),
                           platform::Field("FlvOutPath", "flv_out_path", &RecordConfig::FlvOutPath),
                           platform::Field("EnableMpegts", "enable_mpegts", &RecordConfig::EnableMpegts),
                           platform::Field("MpegtsOutPath", "mpegts_out_path", &RecordConfig::MpegtsOutPath));
  }
};

struct DvrConfig {
  bool Enable = false;
  std::string OutPath;  // base directory of the archive tree
  // Decoding rejects a number outside 0..255: {"disk_usage_pct": 300} ends the load with an error
  // naming dvr.disk_usage_pct and type uint8.
  std::uint8_t DiskUsagePct = 0;
  std::string IdxPath;  // base directory of the segment indexes; empty: beside the archive

  static constexpr auto Fields() {
    return std::make_tuple(platform::Field("Enable", "enable", &DvrConfig::Enable),
                           platform::Field("OutPath", "out_path", &DvrConfig::OutPath),
                           platform::Field("DiskUsagePct", "disk_usage_pct", &DvrConfig::DiskUsagePct),
                           platform::Field("IdxPath", "idx_path", &DvrConfig::IdxPath));
  }
};

struct HttpNotifyConfig {
  bool Enable = false;
  std::int64_t UpdateIntervalSec = 0;
  std::string OnServerStart;
  std::string OnUpdate;
  std::string OnPubStart;
  std::string OnPubStop;
  std::string OnSubStart;
  std::string OnSubStop;
  std::string OnRelayPullStart;
  std::string OnRelayPullStop;
  std::string OnRtmpConnect;
  std::string OnHlsMakeTs;

  static constexpr auto Fields() {
    return std::make_tuple(
        platform::Field("Enable", "enable", &HttpNotifyConfig::Enable),
        platform::Field("UpdateIntervalSec", "update_interval_sec", &HttpNotifyConfig::UpdateIntervalSec),
        platform::Field("OnServerStart", "on_server_start", &HttpNotifyConfig::OnServerStart),
        platform::Field("OnUpdate", "on_update", &HttpNotifyConfig::OnUpdate),
        platform::Field("OnPubStart", "on_pub_start", &HttpNotifyConfig::OnPubStart),
        platform::Field("OnPubStop", "on_pub_stop", &HttpNotifyConfig::OnPubStop),
        platform::Field("OnSubStart", "on_sub_start", &HttpNotifyConfig::OnSubStart),
        platform::Field("OnSubStop", "on_sub_stop", &HttpNotifyConfig::OnSubStop),
        platform::Field("OnRelayPullStart", "on_relay_pull_start", &HttpNotifyConfig::OnRelayPullStart),
        platform::Field("OnRelayPullStop", "on_relay_pull_stop", &HttpNotifyConfig::OnRelayPullStop),
        platform::Field("OnRtmpConnect", "on_rtmp_connect", &HttpNotifyConfig::OnRtmpConnect),
        platform::Field("OnHlsMakeTs", "on_hls_make_ts", &HttpNotifyConfig::OnHlsMakeTs));
  }
};

struct PprofConfig {
  bool Enable = false;
  std::string Addr;

  static constexpr auto Fields() {
    return std::make_tuple(platform::Field("Enable", "enable", &PprofConfig::Enable),
                           platform::Field("Addr", "addr", &PprofConfig::Addr));
  }
};

struct DebugConfig {
  std::int64_t LogGroupIntervalSec = 0;
  std::int64_t LogGroupMaxGroupNum = 0;
  std::int64_t LogGroupMaxSubNumPerGroup = 0;

  static constexpr auto Fields() {
    return std::make_tuple(
        platform::Field("LogGroupIntervalSec", "log_group_interval_sec", &DebugConfig::LogGroupIntervalSec),
        platform::Field("LogGroupMaxGroupNum", "log_group_max_group_num", &DebugConfig::LogGroupMaxGroupNum),
        platform::Field("LogGroupMaxSubNumPerGroup", "log_group_max_sub_num_per_group",
                        &DebugConfig::LogGroupMaxSubNumPerGroup));
  }
};

// A logger Option with every field at its zero value (mivolog::Option
// itself starts from the logger's package defaults).
inline mivolog::Option ZeroLogOption() {
  mivolog::Option o;
  // `= {}` value-initializes each field: strings become empty, numbers 0 and flags false.
  platform::ForEachField(o, [](const auto&, auto& field) { field = {}; });
  return o;
}

struct Config {
  // The loader compares this with the server's own version; a mismatch, including an empty value,
  // is only logged and loading continues.
  std::string ConfVersion;
  core::ServerAuthConfig ServerAuth;
  // JSON null and [] both give an empty list, which passes the checks.
  std::vector<AuthBackend> AuthBackends;
  // The loader replaces an absent or zero value with 3; a negative value such as -1 is kept as
  // given.
  std::int64_t TaskWorkers = 0;
  core::RtmpConfig RtmpConfig;
  core::DefaultHttpConfig DefaultHttpConfig;
  core::HttpflvConfig HttpflvConfig;
  core::HlsConfig HlsConfig;
  core::HttptsConfig HttptsConfig;
  core::RtspConfig RtspConfig;
  core::RecordConfig RecordConfig;
  core::DvrConfig DvrConfig;
  replicator::ReplicationConfig ReplicationConfig;
  std::string ServerId;
  core::HttpNotifyConfig HttpNotifyConfig;
  core::PprofConfig PprofConfig;
  // Starts from zeros rather than mivolog's package defaults, so the loader can tell absent log
  // keys apart. The key must be exactly `log`: a "Log" member leaves the section at the loader's
  // defaults.
  mivolog::Option LogConfig = ZeroLogOption();
  core::DebugConfig DebugConfig;
  // The loader sets an empty value to "./storage".
  std::string StoragePath;

  static constexpr auto Fields() {
    return std::make_tuple(platform::Field("ConfVersion", "conf_version", &Config::ConfVersion),
                           platform::Field("ServerAuth", "server_auth", &Config::ServerAuth),
                           platform::Field("AuthBackends", "auth_backends", &Config::AuthBackends),
                           platform::Field("TaskWorkers", "task_workers", &Config::TaskWorkers),
                           platform::Field("RtmpConfig", "rtmp", &Config::RtmpConfig),
                           platform::Field("DefaultHttpConfig", "default_http", &Config::DefaultHttpConfig),
                           platform::Field("HttpflvConfig", "httpflv", &Config::HttpflvConfig),
                           platform::Field("HlsConfig", "hls", &Config::HlsConfig),
                           platform::Field("HttptsConfig", "httpts", &Config::HttptsConfig),
                           platform::Field("RtspConfig", "rtsp", &Config::RtspConfig),
                           platform::Field("RecordConfig", "record", &Config::RecordConfig),
                           platform::Field("DvrConfig", "dvr", &Config::DvrConfig),
                           platform::Field("ReplicationConfig", "replication", &Config::ReplicationConfig),
                           platform::Field("ServerId", "server_id", &Config::ServerId),
                           platform::Field("HttpNotifyConfig", "http_notify", &Config::HttpNotifyConfig),
                           platform::Field("PprofConfig", "pprof", &Config::PprofConfig),
                           platform::Field("LogConfig", "log", &Config::LogConfig),
                           platform::Field("DebugConfig", "debug", &Config::DebugConfig),
                           platform::Field("StoragePath", "storage_path", &Config::StoragePath));
  }
};

}  // namespace core
