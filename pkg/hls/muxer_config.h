// The HLS muxer's settings as the configuration file gives them; the `hls`
// section of the configuration embeds this record. A plain value: copy
// freely, no locking of its own.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "platform/reflect.h"

namespace hls {

struct MuxerConfig {
  std::string OutPath;
  std::int64_t FragmentDurationMs = 0;
  std::int64_t FragmentNum = 0;
  std::int64_t DeleteThreshold = 0;
  std::int64_t CleanupMode = 0;

  static constexpr auto Fields() {
    return std::make_tuple(
        platform::Field("OutPath", "out_path", &MuxerConfig::OutPath),
        platform::Field("FragmentDurationMs", "fragment_duration_ms", &MuxerConfig::FragmentDurationMs),
        platform::Field("FragmentNum", "fragment_num", &MuxerConfig::FragmentNum),
        platform::Field("DeleteThreshold", "delete_threshold", &MuxerConfig::DeleteThreshold),
        platform::Field("CleanupMode", "cleanup_mode", &MuxerConfig::CleanupMode));
  }
};

}  // namespace hls
