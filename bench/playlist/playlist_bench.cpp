// The cost of a camera's first playlist: time and peak memory to fetch it
// over loopback and walk its entries, against the body's own size and a
// plain libcurl download of the same bytes, measured in one run.
//
// A playlist of N segments (an "#EXTINF" line and a segment line each,
// about 54 bytes a segment, the shape of a real archive playlist) is served
// by a child process, so that the server's copy of the body counts in
// neither side's memory. It answers with a Content-Length, or, for the
// "no length" cases, without one (the body ends when the connection
// closes). Three ways of taking it are measured in turn, `repeats` times:
//   playlist  what the import does: getPlayList, then every entry walked
//             (its length summed, the comment lines counted);
//   curl      libcurl alone, the body received into one buffer reserved
//             from Content-Length, no entry looked at (the baseline);
//   copies    the body split into one std::string per entry, as a list of
//             texts would hold it (up to 2 M segments only: it costs about
//             20 times the body).
// For each the wall time and the peak resident memory it added (VmHWM
// reset before it, less VmRSS before it) are taken; medians are printed,
// then the ratios: peak memory over the body's size, time over curl's.
//
// Usage: playlist_bench [segments ...] [-r repeats]
//        (default: 1000000 10000000, 3 repeats)
#include <arpa/inet.h>
#include <curl/curl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bench/median.h"
#include "pkg/transfer/flussonic.h"
#include "platform/testing/segmentname.h"

namespace {

// 2024-01-02 03:00:00 UTC: the first segment's start.
constexpr std::int64_t kStart = 1704164400;
constexpr std::int64_t kCopiesUpTo = 2000000;

// ---- the playlist and its server ----

std::string MakePlaylist(std::int64_t segments) {
  std::string body = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n";
  body.reserve(static_cast<std::size_t>(segments) * 56 + 64);
  for (std::int64_t i = 0; i < segments; ++i) {
    body += "#EXTINF:2.000,\n";
    body += "s-";
    body += platform::testing::SegmentDatePath(kStart + 2 * i);
    body += "-2.ts?token=bench-7f3a9c\n";
  }
  body += "#EXT-X-ENDLIST\n";
  return body;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Serves the body to every request, one connection at a time, until killed.
[[noreturn]] void Serve(int listener, const std::string& body, bool withLength) {
  const std::string head = withLength ? "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                            "\r\nConnection: close\r\n\r\n"
                                      : std::string("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
  for (;;) {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    WriteAll(fd, head);
    WriteAll(fd, body);
    ::close(fd);
  }
}

struct Server {
  pid_t pid = -1;
  int port = 0;
  std::size_t size = 0;  // of the body
};

// A child process that makes the playlist and serves it on 127.0.0.1.
Server StartServer(std::int64_t segments, bool withLength) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 16) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  int ready[2];
  if (::pipe(ready) != 0) std::exit(1);
  Server s;
  s.port = ntohs(addr.sin_port);
  s.pid = ::fork();
  if (s.pid == 0) {
    ::close(ready[0]);
    const std::string body = MakePlaylist(segments);
    const std::uint64_t size = body.size();
    if (::write(ready[1], &size, sizeof size) != sizeof size) _exit(1);
    ::close(ready[1]);
    Serve(listener, body, withLength);
  }
  ::close(listener);
  ::close(ready[1]);
  std::uint64_t size = 0;
  if (::read(ready[0], &size, sizeof size) != sizeof size) {
    std::fprintf(stderr, "the server did not start\n");
    std::exit(1);
  }
  ::close(ready[0]);
  s.size = static_cast<std::size_t>(size);
  return s;
}

void StopServer(const Server& s) {
  ::kill(s.pid, SIGTERM);
  ::waitpid(s.pid, nullptr, 0);
}

// ---- what is measured ----

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
std::int64_t StatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::atoll(line.c_str() + prefix.size());
  }
  return -1;
}

struct Sample {
  double seconds = 0;
  double peakMiB = 0;  // added to the resident memory before the run
};

// Runs fn once; its time, and the most resident memory it added.
Sample Measure(const std::function<void()>& fn) {
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";  // VmHWM starts again at VmRSS
  const std::int64_t before = StatusKiB("VmRSS");
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  const auto t1 = std::chrono::steady_clock::now();
  const std::int64_t peak = StatusKiB("VmHWM");
  return {std::chrono::duration<double>(t1 - t0).count(), static_cast<double>(peak - before) / 1024};
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "FAIL: %s\n", what.c_str());
  std::exit(1);
}

// What the walk over the entries finds; checked against the playlist made.
struct Walked {
  std::size_t entries = 0, comments = 0, bytes = 0;
};

void Check(const Walked& w, std::int64_t segments) {
  const auto want = static_cast<std::size_t>(2 * segments + 4);
  if (w.entries != want || w.comments != static_cast<std::size_t>(segments + 4)) {
    Fail("the playlist has " + std::to_string(w.entries) + " entries, want " + std::to_string(want));
  }
}

void TakePlaylist(const Server& s, std::int64_t segments) {
  auto [playlist, err] = transfer::getPlayList("bench-7f3a9c", "7", "127.0.0.1:" + std::to_string(s.port), 0);
  if (err) Fail("getPlayList: " + err.Text());
  Walked w;
  for (std::string_view entry : playlist) {
    ++w.entries;
    w.bytes += entry.size();
    if (entry.starts_with('#')) ++w.comments;
  }
  if (w.entries != playlist.size()) Fail("the playlist counts its entries wrong");
  Check(w, segments);
}

std::size_t OnCurlBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* body = static_cast<std::vector<char>*>(user);
  body->insert(body->end(), data, data + size * n);
  return size * n;
}

// Room for the whole body once its length is known, as the client makes it.
std::size_t OnCurlHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* body = static_cast<std::vector<char>*>(user);
  std::string_view line(data, size * n);
  if (line.size() > 16 && strncasecmp(line.data(), "Content-Length:", 15) == 0) {
    body->reserve(static_cast<std::size_t>(std::atoll(std::string(line.substr(15)).c_str())));
  }
  return size * n;
}

// The playlist's bytes through libcurl alone.
std::vector<char> CurlFetch(const Server& s) {
  std::vector<char> body;
  CURL* h = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(s.port) + "/7/tracks-v1a1/archive-0-now.m3u8";
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnCurlHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &body);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnCurlBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(h);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK) Fail(std::string("curl: ") + curl_easy_strerror(rc));
  if (body.size() != s.size) Fail("curl got " + std::to_string(body.size()) + " bytes");
  return body;
}

void TakeWithCurl(const Server& s) { (void)CurlFetch(s); }

void TakeAsCopies(const Server& s, std::int64_t segments) {
  std::vector<char> body = CurlFetch(s);
  std::vector<std::string> fields;
  const std::string_view text(body.data(), body.size());
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  for (std::size_t i = text.find_first_not_of(kSpace); i != std::string_view::npos;
       i = text.find_first_not_of(kSpace, i)) {
    std::size_t e = std::min(text.find_first_of(kSpace, i), text.size());
    fields.emplace_back(text.substr(i, e - i));
    i = e;
  }
  std::vector<char>().swap(body);
  Walked w;
  for (const std::string& f : fields) {
    ++w.entries;
    w.bytes += f.size();
    if (f.starts_with('#')) ++w.comments;
  }
  Check(w, segments);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::int64_t> sizes;
  int repeats = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-r") == 0 && i + 1 < argc) {
      repeats = std::max(1, std::atoi(argv[++i]));
    } else {
      sizes.push_back(std::atoll(argv[i]));
    }
  }
  if (sizes.empty()) sizes = {1000000, 10000000};
  curl_global_init(CURL_GLOBAL_DEFAULT);

  struct Row {
    std::string label, what;
    double bodyMiB, seconds, peakMiB;
  };
  std::vector<Row> rows;
  for (std::int64_t segments : sizes) {
    for (bool withLength : {true, false}) {
      const Server server = StartServer(segments, withLength);
      const double bodyMiB = static_cast<double>(server.size) / (1 << 20);
      const std::string label = std::to_string(segments) + (withLength ? "" : " no length");
      std::map<std::string, std::vector<double>> seconds, peaks;
      std::vector<std::string> order = {"playlist", "curl"};
      if (withLength && segments <= kCopiesUpTo) order.push_back("copies");
      for (int r = 0; r < repeats; ++r) {
        for (const std::string& what : order) {
          Sample s;
          if (what == "playlist") s = Measure([&] { TakePlaylist(server, segments); });
          if (what == "curl") s = Measure([&] { TakeWithCurl(server); });
          if (what == "copies") s = Measure([&] { TakeAsCopies(server, segments); });
          seconds[what].push_back(s.seconds);
          peaks[what].push_back(s.peakMiB);
        }
      }
      StopServer(server);
      for (const std::string& what : order) {
        rows.push_back({label, what, bodyMiB, bench::Median(seconds[what]), bench::Median(peaks[what])});
      }
      std::fprintf(stderr, "  %s done\n", label.c_str());
    }
  }

  std::printf("%-20s %-9s %10s %9s %14s\n", "segments", "what", "body MiB", "time s", "peak RSS MiB");
  for (const Row& r : rows) {
    std::printf("%-20s %-9s %10.1f %9.3f %14.1f\n", r.label.c_str(), r.what.c_str(), r.bodyMiB, r.seconds,
                r.peakMiB);
  }
  std::printf("\n%-20s %-9s %16s %16s\n", "ratios", "what", "peak RSS/body", "time/curl");
  for (const Row& r : rows) {
    double curl = 0;
    for (const Row& c : rows) {
      if (c.label == r.label && c.what == "curl") curl = c.seconds;
    }
    std::printf("%-20s %-9s %16.2f %16.2f\n", r.label.c_str(), r.what.c_str(), r.peakMiB / r.bodyMiB,
                curl > 0 ? r.seconds / curl : 0.0);
  }
  return 0;
}
