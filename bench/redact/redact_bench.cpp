// Masking time of hostile texts against a plain pass over the same bytes,
// measured in one run.
//
// 4,000 tokens of 32 bytes (with "/", so with a JSON-escaped form too) are
// kept with AddSecret, and 4,000 stream URLs with AddSecretsOf; the time
// that keeping them takes, with the first Redacted after it, is printed on
// its own. Each text is one shape repeated to the
// size: URL markers, user information, "@", "name=value" pairs, JSON
// members, known values standing whole and known values inside longer
// words, long runs that the kept values share. For each the median of the
// repeats is printed in ms per MiB, next to the baseline, a copy of the
// text and a memchr scan of it, and the ratio of the two.
// Last, a 186-byte log line is masked again and again: time per line, with
// the same values kept.
//
// "redact_bench keep" measures instead what a camera costs as cameras grow:
// each round keeps one new 32-byte token and masks one log line, as the
// import does for each camera's token. At 100, 1,000 and 10,000 kept
// tokens, it times the rounds that take the count from N to 2N (so that
// every rebuild those keepings cause falls in the window), or the first
// `rounds` of them when given. Beside each figure: the time to mask the
// same line alone at that count, and the ratio of the time per round to the
// time per round at 100 kept tokens, the baseline.
//
// Usage: redact_bench [repeats]          (default 3)
//        redact_bench keep [rounds]      (default: N rounds at N kept)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/median.h"
#include "platform/redact.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace redact = platform::redact;

constexpr std::size_t kMiB = 1024 * 1024;

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::vector<std::string> Tokens(int count) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 random(7);
  std::vector<std::string> tokens;
  for (int i = 0; i < count; ++i) {
    std::string t;
    for (int k = 0; k < 32; ++k) t += kAlphabet[random() % 64];
    tokens.push_back(std::move(t));
  }
  return tokens;
}

std::string Repeated(const std::string& unit, std::size_t size) {
  std::string text;
  text.reserve(size + unit.size());
  while (text.size() < size) text += unit;
  return text;
}

// A plain pass over the same bytes: a copy, and a scan of it for a line
// feed (none of the texts holds one).
std::size_t Baseline(const std::string& text) {
  std::string copy(text);
  return copy.size() + (std::memchr(copy.data(), '\n', copy.size()) != nullptr);
}

// Keeps tokens from a counter of its own: each is new, 32 bytes, letters
// and digits only (no JSON-escaped form).
std::string NextToken() {
  static std::mt19937_64 random(11);
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string t;
  for (int k = 0; k < 32; ++k) t += kAlphabet[random() % 62];
  return t;
}

int KeepAndMask(long limit) {
  const std::string line =
      "[cam-4711] get play list: Get \"http://fl-user:pw@10.0.0.5:8080/4711/tracks-v1a1/"
      "archive-1704164400-now.m3u8?token=0a1b2c3d\": 401 Unauthorized";
  std::printf("redact keep: keep one new token, then mask one %zu-byte line, per round\n", line.size());
  std::printf("%10s %8s %14s %14s %10s\n", "kept", "rounds", "round us", "mask-only us", "ratio");
  long kept = 0;
  double base = 0;
  std::size_t sink = 0;
  for (const long n : {100L, 1000L, 10000L}) {
    for (; kept < n; ++kept) platform::redact::AddSecret(NextToken());
    sink += platform::redact::Redacted(line).size();
    const long rounds = limit > 0 ? std::min(limit, n) : n;
    std::vector<std::string> tokens;
    for (long i = 0; i < rounds; ++i) tokens.push_back(NextToken());
    auto start = Clock::now();
    for (const std::string& t : tokens) {
      platform::redact::AddSecret(t);
      sink += platform::redact::Redacted(line).size();
    }
    const double round = Since(start) / static_cast<double>(rounds) * 1e6;
    kept += rounds;
    start = Clock::now();
    for (long i = 0; i < rounds; ++i) sink += platform::redact::Redacted(line).size();
    const double mask = Since(start) / static_cast<double>(rounds) * 1e6;
    if (base == 0) base = round;
    std::printf("%10ld %8ld %14.2f %14.2f %10.2f\n", n, rounds, round, mask, round / base);
  }
  std::printf("(check %zu)\n", sink % 1000);
  return 0;
}

struct Shape {
  const char* name;
  std::string unit;  // repeated to the size
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "keep") == 0) return KeepAndMask(argc > 2 ? std::atol(argv[2]) : 0);
  const int repeats = argc > 1 ? std::atoi(argv[1]) : 3;
  if (repeats < 1) {
    std::fprintf(stderr, "usage: %s [repeats >= 1]\n", argv[0]);
    return 2;
  }

  const std::vector<std::string> tokens = Tokens(4000);
  auto start = Clock::now();
  for (const std::string& t : tokens) redact::AddSecret(t);
  for (int i = 0; i < 4000; ++i) {
    redact::AddSecretsOf("rtsp://admin:pw " + std::to_string(i) + "@cam-" + std::to_string(i) + ".example/live");
  }
  // Values that share long runs with the text around them.
  for (int n = 8; n < 200; ++n) redact::AddSecret(std::string(n, 'z') + "y");
  const std::string first = redact::Redacted("first line " + tokens[0]);
  const double build = Since(start);
  if (first != "first line ******") {
    std::fprintf(stderr, "a kept token is not masked: %s\n", first.c_str());
    return 1;
  }

  std::string whole, inside;
  for (int i = 0; i < 64; ++i) whole += tokens[i * 61] + ' ';
  for (int i = 0; i < 64; ++i) inside += 'x' + tokens[i * 61] + 'x';
  const Shape shapes[] = {
      {"\"pass=\" (one value to the end)", "pass="},
      {"\"pass=x&\" (a value each 7 bytes)", "pass=x&"},
      {"\"a=\" (names, none secret)", "a="},
      {"\"://\" (one URL to the end)", "://"},
      {"\"rtsp://u:p@h \" (a password each 13 bytes)", "rtsp://u:p@h "},
      {"\"@\"", "@"},
      {"\"u:p@\" (one authority)", "u:p@"},
      {"JSON \"password\":\"x\", (a value each 15 bytes)", "\"password\":\"x\","},
      {"JSON \"a\": (names, none secret)", "\"a\":"},
      {"known tokens standing whole", whole},
      {"known tokens inside words", inside},
      {"\"z\" runs that kept values share", "z"},
      {"kept URL passwords (shape form)", "rtsp://admin:pw 17@cam-17.example/live "},
      {"all of the above in turn",
       "pass=://u:p@a=@\"password\":\"x\",\"a\":" + tokens[5] + " x" + tokens[9] + "x zzzzzzzzzzzz :pw 3@ "},
  };

  std::printf("redact: %zu tokens of 32 bytes and %d stream URLs kept, median of %d repeats\n", tokens.size(), 4000,
              repeats);
  std::printf("keeping them, and the first line after: %.1f ms\n", build * 1e3);
  std::printf("%-50s %8s %12s %12s %8s\n", "text", "size", "mask ms/MiB", "base ms/MiB", "ratio");
  std::size_t sink = 0;
  for (const std::size_t size : {kMiB, 64 * kMiB}) {
    for (const Shape& shape : shapes) {
      const std::string text = Repeated(shape.unit, size);
      const double mib = static_cast<double>(text.size()) / kMiB;
      std::vector<double> masked, plain;
      for (int r = 0; r < repeats; ++r) {
        start = Clock::now();
        sink += redact::Redacted(text).size();
        masked.push_back(Since(start));
        start = Clock::now();
        sink += Baseline(text);
        plain.push_back(Since(start));
      }
      const double m = bench::Median(masked) / mib * 1e3, p = bench::Median(plain) / mib * 1e3;
      std::printf("%-50s %5zu MiB %12.2f %12.3f %8.1f\n", shape.name, size / kMiB, m, p, m / p);
    }
  }

  std::string line =
      "[101] get play list: Get \"http://fl-user:******@10.0.0.5:8080/101/tracks-v1a1/"
      "archive-1704164400-now.m3u8?token=******\": 401 Unauthorized, retrying with a new token ";
  line.resize(186, '.');
  const int lines = 200000;
  std::vector<double> masked, plain;
  for (int r = 0; r < repeats; ++r) {
    start = Clock::now();
    for (int i = 0; i < lines; ++i) sink += redact::Redacted(line).size();
    masked.push_back(Since(start));
    start = Clock::now();
    for (int i = 0; i < lines; ++i) sink += Baseline(line);
    plain.push_back(Since(start));
  }
  const double m = bench::Median(masked) / lines * 1e6, p = bench::Median(plain) / lines * 1e6;
  std::printf("a %zu-byte line, %d times: %.2f us per line, baseline %.3f us per line, ratio %.1f (check %zu)\n",
              line.size(), lines, m, p, m / p, sink % 1000);
  return 0;
}
