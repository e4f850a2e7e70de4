// Masking time of hostile texts against a plain pass over the same bytes,
// measured in one run.
//
// 4,000 tokens of 32 bytes (with "/", so with a JSON-escaped form too) are
// kept with AddSecret, and 4,000 stream URLs with AddSecretsOf, before
// anything is timed; the first Redacted after that builds the matcher, and
// that time is printed on its own. Each text is one shape repeated to the
// size: URL markers, user information, "@", "name=value" pairs, JSON
// members, known values standing whole and known values inside longer
// words, long runs that the kept values share. For each the median of the
// repeats is printed in ms per MiB, next to the baseline, a copy of the
// text and a memchr scan of it, and the ratio of the two.
// Last, a 186-byte log line is masked again and again: time per line, with
// the same values kept.
//
// Usage: redact_bench [repeats]   (default 3)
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

struct Shape {
  const char* name;
  std::string unit;  // repeated to the size
};

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::atoi(argv[1]) : 3;
  if (repeats < 1) {
    std::fprintf(stderr, "usage: %s [repeats >= 1]\n", argv[0]);
    return 2;
  }

  const std::vector<std::string> tokens = Tokens(4000);
  for (const std::string& t : tokens) redact::AddSecret(t);
  for (int i = 0; i < 4000; ++i) {
    redact::AddSecretsOf("rtsp://admin:pw " + std::to_string(i) + "@cam-" + std::to_string(i) + ".example/live");
  }
  // Values that share long runs with the text around them.
  for (int n = 8; n < 200; ++n) redact::AddSecret(std::string(n, 'z') + "y");
  auto start = Clock::now();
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
  std::printf("matcher build on the first line after keeping: %.1f ms\n", build * 1e3);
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
