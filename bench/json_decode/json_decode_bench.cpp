// Decoding time of a large JSON reply against a plain parse of the same text
// by the JSON library alone, measured in one run.
//
// The text is a recording-status ranges reply with one member per camera
// (`{"0":{"from":...,"to":...},"1":{...},...}`). Two decodings are timed:
//   ranges  the parse and the walk the Flussonic client does: every inner
//           member read as an integer, the camera's "from" picked out;
//   record  the parse and the decoding into a record through its field
//           table, every member matched against the table.
// Each is timed with the destruction of what it built, as is the plain
// parse. The three run in turn, repeats times; medians are printed, and the
// ratios of the medians last.
//
// Usage: json_decode_bench [members [repeats]]   (default 1000000 5)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/median.h"
#include "pkg/transfer/flussonic.h"
#include "platform/json.h"

namespace {

using platform::Error;
namespace json = platform::json;

std::string RangesReply(int members) {
  std::string text = "{";
  for (int i = 0; i < members; ++i) {
    if (i > 0) text += ',';
    const std::int64_t from = 1600000000 + i;
    text += '"' + std::to_string(i) + "\":{\"from\":" + std::to_string(from) + ",\"to\":" +
            std::to_string(from + 3600) + '}';
  }
  text += '}';
  return text;
}

// The Flussonic client's decoding of a ranges reply.
std::int64_t DecodeRanges(const std::string& body, const std::string& camera) {
  auto [from, err] = transfer::decodeRanges(body, camera);
  if (err) {
    std::fprintf(stderr, "ranges: %s\n", err.Text().c_str());
    std::exit(1);
  }
  return from;
}

struct Range {
  std::int64_t From = 0;
  std::int64_t To = 0;
  static constexpr auto Fields() {
    return std::make_tuple(platform::Field("From", "from", &Range::From), platform::Field("To", "to", &Range::To));
  }
};

struct Reply {
  Range First;
  Range Camera;
  static constexpr auto Fields() {
    return std::make_tuple(platform::Field("First", "0", &Reply::First), platform::Field("Camera", "7", &Reply::Camera));
  }
};

std::int64_t DecodeRecord(const std::string& body) {
  Reply reply;
  if (Error err = json::Unmarshal(body, &reply)) {
    std::fprintf(stderr, "record: %s\n", err.Text().c_str());
    std::exit(1);
  }
  return reply.Camera.From;
}

std::int64_t PlainParse(const std::string& body) {
  nlohmann::json value = nlohmann::json::parse(body);
  return value.size();
}

template <class F>
double Seconds(F&& f, std::int64_t* sink) {
  auto start = std::chrono::steady_clock::now();
  *sink += f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int members = argc > 1 ? std::atoi(argv[1]) : 1000000;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
  if (members < 8 || repeats < 1) {
    std::fprintf(stderr, "usage: %s [members >= 8 [repeats >= 1]]\n", argv[0]);
    return 2;
  }
  const std::string text = RangesReply(members);
  std::int64_t sink = 0;
  if (DecodeRanges(text, "7") != 1600000007 || DecodeRecord(text) != 1600000007) {
    std::fprintf(stderr, "decoding gave a wrong value\n");
    return 1;
  }

  std::vector<double> plain, ranges, record;
  for (int r = 0; r < repeats; ++r) {
    plain.push_back(Seconds([&] { return PlainParse(text); }, &sink));
    ranges.push_back(Seconds([&] { return DecodeRanges(text, "7"); }, &sink));
    record.push_back(Seconds([&] { return DecodeRecord(text); }, &sink));
  }
  const double p = bench::Median(plain), g = bench::Median(ranges), d = bench::Median(record);
  std::printf("json_decode: %d members, %zu bytes, median of %d repeats (check %lld)\n", members, text.size(),
              repeats, static_cast<long long>(sink % 1000));
  std::printf("plain parse (nlohmann::json::parse): %.3f s\n", p);
  std::printf("ranges decode (parse and walk):      %.3f s\n", g);
  std::printf("record decode (into a field table):  %.3f s\n", d);
  std::printf("ratio ranges/plain: %.2f\n", g / p);
  std::printf("ratio record/plain: %.2f\n", d / p);
  return 0;
}
