// The archive writer's rate against the disk's: segments of 1 MiB and of
// 188 KiB are staged in the memory layer and handed to OnHlsMakeTs, and the
// same bytes are written with plain write() calls to a file in the same
// directory as the hour file, with one fdatasync() after each group of
// kPendingRowsLimit segments (the store syncs its hour file once per group
// of rows before it commits them). Both are timed in the same run: each
// segment is handed over and then written, and each side's time is summed
// over a round, the store's Stop and the plain file's last sync included,
// so that both sides count every byte reaching the disk; the medians of
// the rounds are printed.
//
// Usage: dvr_write_bench [scratch parent directory, default /tmp]
// DVR_BENCH_ROUNDS=1 in the environment also prints every round.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "pkg/dvr/hls_dvr.h"
#include "pkg/hls/hls.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Drops every line; counts the errors so that a broken run is not taken
// for a fast one.
class quietLog : public mivolog::Logger, public std::enable_shared_from_this<quietLog> {
 public:
  void Out(std::int8_t level, const std::string& text, std::source_location) override {
    if (level >= mivolog::kLevelError) {
      if (errors++ == 0) std::fprintf(stderr, "store error: %s\n", text.c_str());
    }
  }
  mivolog::Option GetOption() override { return {}; }
  platform::Error InitWith(const std::vector<mivolog::ModOption>&) override { return {}; }
  mivolog::LoggerPtr WithPrefix(const std::string&) override { return shared_from_this(); }
  void Sync() override {}
  std::atomic<int> errors{0};
};

constexpr int kDistinct = 8;                    // different segments staged
constexpr std::size_t kRoundBytes = 64 << 20;  // handed over per round
constexpr int kRounds = 15;
// 2024-03-05 07:00:00 UTC; segments 2 s apart stay within the hour.
constexpr std::int64_t kStartMs = 1709622000000;
const char* const kHourDir = "2024/3/5";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct result {
  double storeRate;  // MiB/s
  double writeRate;
  double ratio;  // the median of the rounds' ratios
};

result measure(const std::string& dir, std::size_t size, const std::shared_ptr<quietLog>& log) {
  auto layer = hls::hlsFileLayer();
  std::vector<std::vector<std::uint8_t>> data(kDistinct, std::vector<std::uint8_t>(size));
  std::vector<std::string> names;
  for (int k = 0; k < kDistinct; ++k) {
    for (std::size_t i = 0; i < size; ++i) data[k][i] = static_cast<std::uint8_t>(i * 31 + k * 7 + (i >> 9));
    names.push_back("bench/seg-" + std::to_string(size) + "-" + std::to_string(k));
    if (platform::Error err = layer->WriteFile(names.back(), data[k], 0644)) {
      std::fprintf(stderr, "stage: %s\n", err.Text().c_str());
      exit(1);
    }
  }
  const int count = static_cast<int>(kRoundBytes / size);
  const double mib = static_cast<double>(count) * size / (1 << 20);
  const std::string out = dir + "/out";
  const std::string hourDir = out + "/cam/" + kHourDir;

  // One round: each segment is handed to the store and then written with
  // write() to a file beside the hour file, so that both meet the same
  // state of the machine; each side's time is summed over the round.
  auto round = [&](std::vector<double>& storeRates, std::vector<double>& writeRates) {
    fs::remove_all(out);
    auto [store, err] = dvr::NewHlsDvr(out, "", "cam", 1000h, taskpool::DefaultPool(),
                                       {[&](dvr::DvrOption* o) { o->Log = log; }});
    if (err) {
      std::fprintf(stderr, "store: %s\n", err.Text().c_str());
      exit(1);
    }
    store->Start();
    fs::create_directories(hourDir);
    const std::string file = hourDir + "/plain.ts";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::perror(file.c_str());
      exit(1);
    }
    Clock::duration storeTime{}, writeTime{};
    auto datasync = [&] {
      if (::fdatasync(fd) != 0) {
        std::perror("fdatasync");
        exit(1);
      }
    };
    for (int i = 0; i < count; ++i) {
      const auto t0 = Clock::now();
      store->OnHlsMakeTs({"close", "cam", names[i % kDistinct], i, 2.0, kStartMs + i * 2000LL, false});
      const auto t1 = Clock::now();
      const auto& d = data[i % kDistinct];
      for (std::size_t done = 0; done < d.size();) {
        const ssize_t n = ::write(fd, d.data() + done, d.size() - done);
        if (n < 0) {
          std::perror("write");
          exit(1);
        }
        done += static_cast<std::size_t>(n);
      }
      if ((i + 1) % dvr::kPendingRowsLimit == 0) datasync();
      const auto t2 = Clock::now();
      storeTime += t1 - t0;
      writeTime += t2 - t1;
    }
    // The last group on each side: the store commits its rows at Stop.
    const auto t0 = Clock::now();
    store->Stop();
    const auto t1 = Clock::now();
    if (count % dvr::kPendingRowsLimit != 0) datasync();
    const auto t2 = Clock::now();
    storeTime += t1 - t0;
    writeTime += t2 - t1;
    ::close(fd);
    if (store->Err()) {
      std::fprintf(stderr, "store: %s\n", store->Err().Text().c_str());
      exit(1);
    }
    storeRates.push_back(mib / std::chrono::duration<double>(storeTime).count());
    writeRates.push_back(mib / std::chrono::duration<double>(writeTime).count());
  };

  std::vector<double> storeRates, writeRates;
  for (int r = 0; r < kRounds; ++r) round(storeRates, writeRates);
  std::vector<double> ratios;
  for (int r = 0; r < kRounds; ++r) ratios.push_back(storeRates[r] / writeRates[r]);
  if (getenv("DVR_BENCH_ROUNDS")) {
    for (int r = 0; r < kRounds; ++r) {
      std::printf("  round %2d: OnHlsMakeTs %6.0f MiB/s, write()+fdatasync %6.0f MiB/s\n", r, storeRates[r],
                  writeRates[r]);
    }
  }
  fs::remove_all(out);
  for (const std::string& name : names) (void)layer->Remove(name);  // memory only, gone at exit anyway
  return {median(storeRates), median(writeRates), median(ratios)};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string parent = argc > 1 ? argv[1] : "/tmp";
  std::string pattern = parent + "/dvr_write_bench_XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror(pattern.c_str());
    return 1;
  }
  const std::string dir = pattern;
  hls::SetUseMemoryAsDiskFlag(true);
  auto log = std::make_shared<quietLog>();

  const struct {
    const char* name;
    std::size_t size;
    double target;
  } cases[] = {{"1 MiB", 1 << 20, 0.8}, {"188 KiB", 188 << 10, 0.6}};
  std::vector<std::pair<double, double>> ratios;
  std::printf("dvr_write: %d rounds of %zu MiB per segment size, medians, in %s\n", kRounds, kRoundBytes >> 20,
              dir.c_str());
  for (const auto& c : cases) {
    const result r = measure(dir, c.size, log);
    std::printf("%-8s segments: OnHlsMakeTs %8.1f MiB/s, write()+fdatasync per %zu %8.1f MiB/s\n", c.name,
                r.storeRate, dvr::kPendingRowsLimit, r.writeRate);
    ratios.emplace_back(r.ratio, c.target);
  }
  fs::remove_all(dir);
  for (std::size_t i = 0; i < ratios.size(); ++i) {
    std::printf("ratio %-8s OnHlsMakeTs / write()+fdatasync: %.2f (target %.1f)\n", cases[i].name, ratios[i].first,
                ratios[i].second);
  }
  if (log->errors > 0) {
    std::fprintf(stderr, "%d store errors\n", log->errors.load());
    return 1;
  }
  return 0;
}
