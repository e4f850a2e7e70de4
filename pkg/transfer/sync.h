// The import of one camera, with the clock it takes its time from, so that
// a test can run it on a clock of its own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "pkg/transfer/transfer.h"
#include "pkg/utils/mock/mock.h"
#include "platform/errors.h"

namespace transfer {

// What the import of one camera takes its time from: the clock that gives
// the time of day (for the playlist parser, and the end of the sync once
// it has caught up with now), the least time between two progress lines
// "[%s] sync progress %d%%", and the monotonic clock that interval is
// measured on: steady_clock, or a test's own. Setting the time of day
// forward or back changes nothing about the interval.
struct SyncClock {
  using Monotonic = std::function<std::chrono::steady_clock::time_point()>;

  std::shared_ptr<mock::Clock> clock;
  mock::Duration progressEvery;
  Monotonic monotonic = std::chrono::steady_clock::now;
};

// The pace of the progress line in a real import.
inline constexpr std::chrono::seconds kProgressEvery{10};

// Telvora::startDownload with the given clock: startDownload runs it with
// the standard clock and kProgressEvery.
platform::Error importCamera(const Telvora& client, const ArchivePaths& archive, const Cameras& camera,
                             const SyncClock& times);

// The name under which a segment is staged in hls::hlsFileLayer(): the
// camera number joined with the segment name, cleaned ("123/2024/1/2/3/
// 4/5-6.ts"); empty when the segment name would leave the camera's names.
std::string stagedName(const std::string& camera, const std::string& segment);

}  // namespace transfer
