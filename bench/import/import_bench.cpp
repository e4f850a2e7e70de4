// Helper of the import benchmark (run.sh). Its commands:
//
//   import_bench serve --port P --cameras C --segments N --size BYTES
//       A fast fake of the three peers of `transfer` on 127.0.0.1:P: the
//       camera service below /api/v0/, the control API at /api/ctrl/stream
//       and a Flussonic server for cameras cam1..camC whose domain is
//       127.0.0.1:P. Every camera's archive is N segments of BYTES bytes and
//       2 seconds, the last one starting at the time of the playlist
//       request, so one pass of the import catches up. One thread per
//       connection, keep-alive, segment bodies built once at start.
//
//   import_bench verify --dvr DIR --camera NAME --segments N --size BYTES
//       Reads "file offset size" rows (ordered by timestamp) on standard
//       input and checks that there are N of them and that row k's bytes in
//       DIR/NAME/file are the bytes served for segment k of NAME.
//
//   import_bench rawwrite --dir DIR --cameras C --segments N --size BYTES
//                         --parallel P
//       Writes the same bytes the way the store lays them out: for each
//       camera one file, one write per segment, synced and closed at the
//       end; P cameras at a time.
//
//   import_bench cat --camera NAME --segments N --size BYTES
//       The same bytes of one camera, on standard output (for dd).
//
//   import_bench fetch --port P --cameras C --segments N --size BYTES
//                      --parallel T
//       The fake's own speed: T threads, each over one keep-alive
//       connection, fetch every segment of every camera and throw the
//       bytes away (a client that costs far less than curl).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/testing/segmentname.h"

namespace {

// Each segment lasts this many seconds; it spaces the playlist's timestamps and sets the archive's
// duration in recording_status.json.
constexpr int kSegmentSeconds = 2;
// The number of distinct bodies; segments of one camera take them in turn, so neighbouring
// segments never share a body, and the first packet's tag tells apart segments that do.
constexpr int kVariants = 16;
// The size of a transport stream packet; every packet the bodies hold starts with the sync byte
// 0x47.
constexpr std::size_t kPacket = 188;
// Returned by the auth call; no request is checked against it.
constexpr const char* kLoginToken = "bench-login-token";
// Returned by the tokens call and written into every playlist URL; segment requests are answered
// whether or not they carry it.
constexpr const char* kFlusToken = "bench-flus-token";

// Options as a flat map from "--name" to its value, filled by main from the argument pairs.
struct Args {
  std::map<std::string, std::string> v;
  std::string get(const std::string& k, const std::string& def = "") const {
    auto it = v.find(k);
    return it == v.end() ? def : it->second;
  }
  // An absent option gives def; a present one that is not a number makes std::stol throw.
  long num(const std::string& k, long def = 0) const {
    auto it = v.find(k);
    return it == v.end() ? def : std::stol(it->second);
  }
};

// ---- segment bytes ----

// The bodies that segments are cut from: transport packets whose filler
// differs between variants, so that bytes of one segment in the place of
// another's do not compare equal.
std::vector<std::string> makeVariants(std::size_t size) {
  // Builds kVariants bodies of size bytes. The byte at offset 0 of each packet is 0x47; the others
  // depend on packet number p, offset o and variant v. For example, v=1 and i=189 give p=1 and
  // o=1, so the byte is (131+7+29)&0xff = 0xa7.
  std::vector<std::string> out(kVariants);
  for (int v = 0; v < kVariants; ++v) {
    std::string& b = out[v];
    b.resize(size);
    for (std::size_t i = 0; i < size; ++i) {
      std::size_t p = i / kPacket, o = i % kPacket;
      b[i] = o == 0 ? '\x47' : static_cast<char>((p * 131 + o * 7 + static_cast<std::size_t>(v) * 29) & 0xff);
    }
  }
  return out;
}

// Consecutive indexes of one camera give consecutive variants modulo 16. For example, camera 1,
// index 0 gives 7, and camera 2, index 3 gives 17 % 16 = 1.
int variantOf(int camera, long index) { return static_cast<int>((camera * 7 + index) % kVariants); }

// The first packet of a segment names its camera and index.
std::string firstPacket(const std::string& variant, const std::string& camera, long index) {
  // The copy is at most one packet long. The sync byte and the next three bytes are kept, and from
  // offset 4 the tag, cut to fit, overwrites the filler. The length never changes, so the body's
  // own bytes from head.size() on complete the segment.
  std::string p = variant.substr(0, std::min(kPacket, variant.size()));
  std::string tag = camera + ":" + std::to_string(index) + ":";
  if (p.size() > 4) p.replace(4, std::min(tag.size(), p.size() - 4), tag.substr(0, p.size() - 4));
  return p;
}

// Reads the digits after the first three characters, so "cam12" gives 12. Names of three
// characters or fewer, or with no digits there, give 0, which every caller rejects.
int cameraNumber(const std::string& name) { return name.size() > 3 ? std::atoi(name.c_str() + 3) : 0; }

// ---- HTTP serving ----

struct Server {
  // Defaults only; serve overwrites every field from the options before any connection is taken.
  int cameras = 8;
  long segments = 300;
  std::size_t size = 0;
  int port = 80;
  // Built once in serve and then only read by the connection threads.
  std::vector<std::string> variants;
};

// Works on a copy of the iovecs so it can advance through them after a partial send. For example,
// lengths 100 and 500 with 250 bytes sent leave at=1, and entry 1 is trimmed to its last 350
// bytes.
bool sendAll(int fd, const iovec* iov, int n) {
  std::vector<iovec> v(iov, iov + n);
  std::size_t at = 0;
  while (at < v.size()) {
    msghdr m{};
    m.msg_iov = v.data() + at;
    m.msg_iovlen = v.size() - at;
    ssize_t w = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    std::size_t left = static_cast<std::size_t>(w);
    while (at < v.size() && left >= v[at].iov_len) left -= v[at++].iov_len;
    if (at < v.size()) {
      v[at].iov_base = static_cast<char*>(v[at].iov_base) + left;
      v[at].iov_len -= left;
    }
  }
  return true;
}

std::string datePath(std::int64_t t) { return platform::testing::SegmentDatePath(t); }

// Gives the value of the first "key=value" pair whose name is exactly key, so "nn=3" does not
// match "n". The value is not URL-decoded, and an absent key and an empty value both give an empty
// string.
std::string queryValue(std::string_view target, std::string_view key) {
  std::size_t q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view kv = rest.substr(0, amp);
    if (kv.size() > key.size() && kv.substr(0, key.size()) == key && kv[key.size()] == '=') {
      return std::string(kv.substr(key.size() + 1));
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return {};
}

// Answers one request; gives false when the connection is to be closed.
bool answer(const Server& s, int fd, std::string_view method, std::string_view target, bool close) {
  // Echoed in every reply so the client knows whether the connection stays open.
  const char* conn = close ? "close" : "keep-alive";
  auto reply = [&](int status, const std::string& type, const std::string& body) {
    char head[256];
    int n = std::snprintf(head, sizeof head,
                          "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\nConnection: %s\r\n\r\n",
                          status, status == 200 ? "OK" : "Not Found", type.c_str(), body.size(), conn);
    iovec iov[2] = {{head, static_cast<std::size_t>(n)}, {const_cast<char*>(body.data()), body.size()}};
    // False both when sending fails and when the request asked to close, so serveConnection closes
    // in either case.
    return sendAll(fd, iov, 2) && !close;
  };
  // Routing uses only the path; the query is read separately where needed.
  std::string_view path = target.substr(0, target.find('?'));

  // POST bodies have already been read and dropped by serveConnection; only the path picks the
  // reply.
  if (method == "POST") {
    if (path == "/api/v0/auth/") return reply(200, "application/json", std::string("{\"token\":\"") + kLoginToken + "\"}");
    if (path == "/api/v0/cameras/") {
      std::string results;
      // Camera numbers are cam1..camN, matching cameraNumber's parsing. The server domain points
      // back to this port, so the Flussonic requests also arrive here.
      for (int c = 1; c <= s.cameras; ++c) {
        if (c > 1) results += ",";
        results += "{\"number\":\"cam" + std::to_string(c) + "\",\"is_sounding\":false,\"streams\":[\"rtsp://source.example/cam" +
                   std::to_string(c) + "\"]}";
      }
      // One page only, so the client needs a single listing request.
      return reply(200, "application/json",
                   "{\"page\":{\"current\":1,\"all\":1},\"results\":[" + results +
                       "],\"extra\":{\"server\":[{\"domain\":\"127.0.0.1:" + std::to_string(s.port) +
                       "\"}],\"tariff\":[{\"dvr_hours\":48}]}}");
    }
    if (path == "/api/v0/cameras/tokens/") {
      return reply(200, "application/json", std::string("{\"results\":[{\"token\":\"") + kFlusToken + "\"}]}");
    }
    if (path == "/api/v0/cameras/edit/" || path == "/api/ctrl/stream") return reply(200, "application/json", "{}");
    return reply(404, "text/plain", "");
  }

  // GET /<camera>/...
  if (path.size() < 2 || path[0] != '/') return reply(404, "text/plain", "");
  std::size_t slash = path.find('/', 1);
  if (slash == std::string_view::npos) return reply(404, "text/plain", "");
  const std::string camera(path.substr(1, slash - 1));
  const int number = cameraNumber(camera);
  // Covers non-numeric names (number 0) and numbers past --cameras.
  if (number < 1 || number > s.cameras) return reply(404, "text/plain", "");
  std::string_view rest = path.substr(slash + 1);
  const std::int64_t now = std::time(nullptr);
  // The start of segment 0, chosen so segment segments-1 starts at now. For example, 300 segments
  // and now = 1000000 give first = 1000000 - 598 = 999402.
  const std::int64_t first = now - (s.segments - 1) * kSegmentSeconds;

  if (rest == "recording_status.json") {
    return reply(200, "application/json",
                 "{\"" + camera + "\":{\"from\":" + std::to_string(first) +
                     ",\"duration\":" + std::to_string(s.segments * kSegmentSeconds) + "}}");
  }
  // substr(20) skips "tracks-v1a1/archive-". atoll reads the leading digits of the start time and
  // stops at the next '-'. Segments starting before it are left out.
  if (rest.rfind("tracks-v1a1/archive-", 0) == 0) {
    std::int64_t from = std::atoll(std::string(rest.substr(20)).c_str());
    std::string body = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n";
    for (long i = 0; i < s.segments; ++i) {
      std::int64_t t = first + i * kSegmentSeconds;
      if (t < from) continue;
      // The n parameter carries the segment index, so a segment request never has to parse the
      // date path.
      body += "#EXTINF:2.000,\nseg-" + datePath(t) + "-" + std::to_string(kSegmentSeconds) + ".ts?token=" + kFlusToken +
              "&n=" + std::to_string(i) + "\n";
    }
    return reply(200, "application/vnd.apple.mpegurl", body);
  }
  // Only n picks the segment; the name's date path is ignored. Three iovecs send the header, the
  // tagged first packet and the rest of the shared body without copying it.
  if (rest.rfind("tracks-v1a1/seg-", 0) == 0) {
    std::string n = queryValue(target, "n");
    if (n.empty()) return reply(404, "text/plain", "");
    // A non-numeric n gives 0 through atol and so serves segment 0.
    long index = std::atol(n.c_str());
    if (index < 0 || index >= s.segments) return reply(404, "text/plain", "");
    const std::string& body = s.variants[variantOf(number, index)];
    std::string head1 = firstPacket(body, camera, index);
    char head[256];
    // Content-Length is the full body size, because head1 replaces exactly as many bytes as it
    // holds.
    int hn = std::snprintf(head, sizeof head,
                           "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nContent-Length: %zu\r\nConnection: %s\r\n\r\n",
                           body.size(), conn);
    iovec iov[3] = {{head, static_cast<std::size_t>(hn)},
                    {head1.data(), head1.size()},
                    {const_cast<char*>(body.data()) + head1.size(), body.size() - head1.size()}};
    return sendAll(fd, iov, 3) && !close;
  }
  return reply(404, "text/plain", "");
}

// Appends the next bytes the peer sends to buf; false when it closed the
// connection or the read failed.
bool receiveMore(int fd, std::string& buf, char* chunk, std::size_t size) {
  for (;;) {
    ssize_t n = ::recv(fd, chunk, size, 0);
    if (n > 0) {
      buf.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// Handles requests one after another on one connection. buf may already hold bytes of the next
// request, which survive the erase below.
void serveConnection(const Server& s, int fd) {
  std::string buf;
  buf.reserve(16384);
  char chunk[16384];
  for (;;) {
    std::size_t end;
    // Reads until the header block ends. A header block past 1 MiB closes the connection instead
    // of growing buf without limit.
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!receiveMore(fd, buf, chunk, sizeof chunk)) {
        ::close(fd);
        return;
      }
      if (buf.size() > (1u << 20)) {
        ::close(fd);
        return;
      }
    }
    std::string_view head(buf.data(), end);
    std::size_t sp1 = head.find(' ');
    std::size_t sp2 = head.find(' ', sp1 + 1);
    std::size_t eol = head.find("\r\n");
    // A request line without two spaces cannot be split into method, target and version, so the
    // connection is dropped.
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) {
      ::close(fd);
      return;
    }
    std::string method(head.substr(0, sp1));
    std::string target(head.substr(sp1 + 1, sp2 - sp1 - 1));
    std::string_view version = head.substr(sp2 + 1, (eol == std::string_view::npos ? head.size() : eol) - sp2 - 1);
    std::size_t contentLength = 0;
    // Anything but HTTP/1.1 is answered once and then closed.
    bool close = version != "HTTP/1.1";
    std::size_t at = eol == std::string_view::npos ? head.size() : eol + 2;
    while (at < head.size()) {
      std::size_t next = head.find("\r\n", at);
      if (next == std::string_view::npos) next = head.size();
      std::string line(head.substr(at, next - at));
      // Only the header name, up to the colon, is lowercased, so names match in any case.
      for (std::size_t i = 0; i < line.size() && line[i] != ':'; ++i) line[i] = static_cast<char>(std::tolower(line[i]));
      // 15 is the length of "content-length:"; strtoul skips the spaces after it.
      if (line.rfind("content-length:", 0) == 0) contentLength = std::strtoul(line.c_str() + 15, nullptr, 10);
      if (line.rfind("connection:", 0) == 0 && line.find("close") != std::string::npos) close = true;
      at = next + 2;
    }
    // The header block, its blank line, and the body that must be read in full before the next
    // request starts.
    std::size_t total = end + 4 + contentLength;
    while (buf.size() < total) {
      if (!receiveMore(fd, buf, chunk, sizeof chunk)) {
        ::close(fd);
        return;
      }
    }
    bool keep = answer(s, fd, method, target, close);
    // Drops this request and its body; any pipelined bytes after them stay for the next pass.
    buf.erase(0, total);
    if (!keep) {
      ::close(fd);
      return;
    }
  }
}

int serve(const Args& a) {
  // Static so it outlives this call for the detached threads that hold a reference to it.
  static Server s;
  s.port = static_cast<int>(a.num("--port", 80));
  s.cameras = static_cast<int>(a.num("--cameras", 8));
  s.segments = a.num("--segments", 300);
  s.size = static_cast<std::size_t>(a.num("--size", 188 * 1024));
  // Each segment must hold at least one whole packet.
  if (s.size < kPacket) {
    std::cerr << "--size must be at least " << kPacket << "\n";
    return 2;
  }
  s.variants = makeVariants(s.size);
  // Writes to a closed peer then fail with an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);

  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(s.port));
  // The fake listens on the loopback address only.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 1024) != 0) {
    std::perror("bind/listen");
    return 1;
  }
  for (;;) {
    // Interrupted or aborted accepts are retried; any other error ends serve.
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::perror("accept");
      return 1;
    }
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // One detached thread per connection, sharing s by const reference.
    std::thread(serveConnection, std::cref(s), fd).detach();
  }
}

// ---- verify ----

int verify(const Args& a) {
  const std::string dvr = a.get("--dvr");
  const std::string camera = a.get("--camera");
  const long segments = a.num("--segments");
  const std::size_t size = static_cast<std::size_t>(a.num("--size"));
  const int number = cameraNumber(camera);
  // Rebuilt with the same size, so they match the bytes serve sent, since variants depend only on
  // size.
  auto variants = makeVariants(size);

  // Each store file is opened once and kept open for all its rows.
  std::map<std::string, int> fds;
  std::string got(size, '\0');
  long k = 0;
  std::string file;
  long long offset = 0, length = 0;
  // Reading stops at end of input or at the first row that does not parse.
  while (std::cin >> file >> offset >> length) {
    if (k >= segments) {
      std::cerr << camera << ": more than " << segments << " index rows\n";
      return 1;
    }
    if (static_cast<std::size_t>(length) != size) {
      std::cerr << camera << ": row " << k << " has size " << length << ", want " << size << "\n";
      return 1;
    }
    auto it = fds.find(file);
    if (it == fds.end()) {
      int fd = ::open((dvr + "/" + camera + "/" + file).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        std::cerr << camera << ": cannot open " << file << ": " << std::strerror(errno) << "\n";
        return 1;
      }
      it = fds.emplace(file, fd).first;
    }
    // Row k must hold segment k: first its tagged first packet, then the variant's remaining
    // bytes. A short read also fails the row.
    ssize_t n = ::pread(it->second, got.data(), size, offset);
    const std::string& body = variants[variantOf(number, k)];
    const std::string head = firstPacket(body, camera, k);
    if (n != static_cast<ssize_t>(size) || std::memcmp(got.data(), head.data(), head.size()) != 0 ||
        std::memcmp(got.data() + head.size(), body.data() + head.size(), size - head.size()) != 0) {
      std::cerr << camera << ": row " << k << " (" << file << " at " << offset << ") does not hold the bytes served\n";
      return 1;
    }
    ++k;
  }
  for (auto& [_, fd] : fds) ::close(fd);
  // Too few rows is an error as well, so exactly segments rows pass.
  if (k != segments) {
    std::cerr << camera << ": " << k << " index rows, want " << segments << "\n";
    return 1;
  }
  return 0;
}

// ---- raw write ----

// Writes camera c's segments to fd, one writev per segment (more only when
// one is cut short). False on a failure.
bool writeSegments(int fd, int c, long segments, const std::vector<std::string>& variants) {
  const std::string camera = "cam" + std::to_string(c);
  for (long i = 0; i < segments; ++i) {
    const std::string& body = variants[variantOf(c, i)];
    std::string head = firstPacket(body, camera, i);
    iovec iov[2] = {{head.data(), head.size()},
                    {const_cast<char*>(body.data()) + head.size(), body.size() - head.size()}};
    // Repeats writev until the whole segment is written. After a partial write, done is spent over
    // the entries: for example, 100 bytes with a 188-byte head leave 88 of the head and all of the
    // rest.
    for (std::size_t left = body.size(); left > 0;) {
      const ssize_t w = ::writev(fd, iov, 2);
      if (w < 0 && errno == EINTR) continue;
      // A write of 0 bytes counts as a failure, so the loop cannot spin.
      if (w <= 0) return false;
      left -= static_cast<std::size_t>(w);
      auto done = static_cast<std::size_t>(w);
      for (iovec& v : iov) {
        const std::size_t n = std::min(v.iov_len, done);
        v.iov_base = static_cast<char*>(v.iov_base) + n;
        v.iov_len -= n;
        done -= n;
      }
    }
  }
  return true;
}

int rawwrite(const Args& a) {
  const std::string dir = a.get("--dir");
  const int cameras = static_cast<int>(a.num("--cameras", 8));
  const long segments = a.num("--segments");
  const std::size_t size = static_cast<std::size_t>(a.num("--size"));
  const int parallel = static_cast<int>(a.num("--parallel", 1));
  auto variants = makeVariants(size);
  // A shared counter hands out camera numbers 1..cameras, each to exactly one thread.
  std::atomic<int> next{1};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < parallel; ++t) {
    threads.emplace_back([&] {
      // Each fetch-add takes the next camera. A thread stops once the counter passes cameras.
      for (int c = next++; c <= cameras; c = next++) {
        const std::string camera = "cam" + std::to_string(c);
        int fd = ::open((dir + "/" + camera + ".ts").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
          // A failed open ends only this thread; the others go on with their cameras.
          failed = true;
          return;
        }
        if (!writeSegments(fd, c, segments, variants)) failed = true;
        // Sync first, then close; a failure of either marks the run as failed.
        if (::fsync(fd) != 0 || ::close(fd) != 0) failed = true;
      }
    });
  }
  for (auto& th : threads) th.join();
  return failed ? 1 : 0;
}

// ---- cat ----

int cat(const Args& a) {
  const std::string camera = a.get("--camera");
  const long segments = a.num("--segments");
  const std::size_t size = static_cast<std::size_t>(a.num("--size"));
  const int number = cameraNumber(camera);
  // The name must give a camera number of at least 1, as in serve.
  if (number <= 0) return 2;
  // File descriptor 1 is standard output, which gets exactly the bytes rawwrite writes for that
  // camera.
  return writeSegments(1, number, segments, makeVariants(size)) ? 0 : 1;
}

// ---- fetch ----

int fetch(const Args& a) {
  const int port = static_cast<int>(a.num("--port", 80));
  const int cameras = static_cast<int>(a.num("--cameras", 8));
  const long segments = a.num("--segments");
  const std::size_t size = static_cast<std::size_t>(a.num("--size"));
  const int parallel = static_cast<int>(a.num("--parallel", 16));
  // Work items are numbered camera-major: with 8 cameras, k=17 is cam2, segment 2, so the threads
  // interleave across cameras.
  const long total = cameras * segments;
  std::atomic<long> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < parallel; ++t) {
    threads.emplace_back([&] {
      // Each thread opens one connection and reuses it for all its requests.
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<std::uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        failed = true;
        return;
      }
      std::vector<char> buf(256 * 1024);
      // Stops taking work as soon as any thread has failed.
      for (long k = next++; k < total && !failed; k = next++) {
        const long c = k % cameras + 1, i = k / cameras;
        // The segment name is fixed because the fake reads only n.
        std::string req = "GET /cam" + std::to_string(c) + "/tracks-v1a1/seg-0-2.ts?token=" + kFlusToken +
                          "&n=" + std::to_string(i) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        iovec iov{req.data(), req.size()};
        if (!sendAll(fd, &iov, 1)) {
          failed = true;
          break;
        }
        // Headers, then exactly the body's length.
        std::string head;
        std::size_t end, have = 0, body = 0;
        // Reads until the header block ends; bytes past it are the start of the body.
        while ((end = head.find("\r\n\r\n")) == std::string::npos) {
          ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
          if (n <= 0) {
            failed = true;
            break;
          }
          head.append(buf.data(), static_cast<std::size_t>(n));
        }
        if (failed) break;
        std::size_t cl = head.find("Content-Length: ");
        if (head.rfind("HTTP/1.1 200", 0) != 0 || cl == std::string::npos) {
          failed = true;
          break;
        }
        // 16 is the length of "Content-Length: ".
        body = std::strtoul(head.c_str() + cl + 16, nullptr, 10);
        have = head.size() - (end + 4);
        while (have < body) {
          // Never asks for more than the body's remainder, so the stream stays aligned on the next
          // response.
          ssize_t n = ::recv(fd, buf.data(), std::min(buf.size(), body - have), 0);
          if (n <= 0) {
            failed = true;
            break;
          }
          have += static_cast<std::size_t>(n);
        }
        // Every body must be exactly --size bytes.
        if (body != size) failed = true;
      }
      ::close(fd);
    });
  }
  for (auto& th : threads) th.join();
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: import_bench serve|verify|rawwrite|cat|fetch [--option value]...\n";
    return 2;
  }
  Args a;
  // Options are read as name/value pairs from argv[2] on. A trailing name without a value is
  // ignored, and a repeated name keeps its last value.
  for (int i = 2; i + 1 < argc; i += 2) a.v[argv[i]] = argv[i + 1];
  const std::string cmd = argv[1];
  if (cmd == "serve") return serve(a);
  if (cmd == "verify") return verify(a);
  if (cmd == "rawwrite") return rawwrite(a);
  if (cmd == "cat") return cat(a);
  if (cmd == "fetch") return fetch(a);
  std::cerr << "unknown command " << cmd << "\n";
  return 2;
}
