// A loopback HTTP/1.1 server for tests that speaks raw bytes: it hands each
// request, exactly as it arrived (head and body), to a handler and writes
// back the handler's bytes unchanged. Tests use it where they need to see a
// request byte for byte, or need a reply that ordinary server libraries do
// not write (an unusual reason phrase, a body cut short).
//
// It listens on 127.0.0.1 on an ephemeral port and serves all connections
// from one thread of its own, which the destructor stops and joins. With
// keep_alive false each connection is closed after one reply; with true it
// stays open for further requests until the client closes it. An empty
// reply closes the connection without a word, in either mode: a peer that
// reads a request and hangs up. A reply that stops short of its length
// (keep_alive true) leaves the connection open and silent: a stalled peer.
//
// A streaming handler writes its reply itself, at its own pace, through a
// `RawStream` (an endless body, a peer that drips), and the connection is
// closed when it returns. It runs on the server's thread, so other
// connections wait until it returns; it returns at once when the client
// goes or the server stops.
//
// Thread contract: `requests` and `connections` may be read from any thread
// while the server runs; the handler runs on the server's thread.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace platform::testing {

// The connection a streaming handler writes to.
class RawStream {
 public:
  RawStream(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}

  // Writes all of data; false once the client has gone or the server stops.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      pollfd fds[] = {{stop_fd_, POLLIN, 0}, {fd_, POLLOUT, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (fds[0].revents != 0) return false;
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Waits that long, or less when the server stops; false when it stops.
  bool Pause(std::chrono::milliseconds time) {
    pollfd stop = {stop_fd_, POLLIN, 0};
    return ::poll(&stop, 1, static_cast<int>(time.count())) == 0;
  }

 private:
  int fd_;
  int stop_fd_;
};

class RawHttpServer {
 public:
  using Handler = std::function<std::string(const std::string& request)>;
  using Streamer = std::function<void(const std::string& request, RawStream& out)>;

  explicit RawHttpServer(Handler handler, bool keep_alive = false)
      : handler_(std::move(handler)), keep_alive_(keep_alive) {
    Start();
  }
  explicit RawHttpServer(Streamer streamer) : streamer_(std::move(streamer)), keep_alive_(false) { Start(); }

  ~RawHttpServer() {
    char b = 0;
    (void)::write(wake_[1], &b, 1);
    thread_.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
    ::close(listen_);
  }

  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // Every request received so far, in order.
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  // The number of connections accepted so far.
  int connections() const {
    std::lock_guard<std::mutex> lock(mu_);
    return connections_;
  }

 private:
  void Start() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(listen_);
      throw std::runtime_error("bind or listen failed");
    }
    port_ = ntohs(addr.sin_port);
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
      ::close(listen_);
      throw std::runtime_error("pipe failed");
    }
    thread_ = std::thread([this] { Run(); });
  }

  // The length of the first whole request in buf, or 0 when it is not
  // complete yet.
  static std::size_t RequestLength(const std::string& buf) {
    auto end = buf.find("\r\n\r\n");
    if (end == std::string::npos) return 0;
    std::size_t head = end + 4;
    std::size_t body = 0;
    std::string lower = buf.substr(0, head);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto cl = lower.find("\r\ncontent-length:");
    if (cl != std::string::npos) body = std::stoul(lower.substr(cl + 17));
    return buf.size() >= head + body ? head + body : 0;
  }

  static void WriteAll(int fd, const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }

  void Run() {
    std::map<int, std::string> clients;
    while (true) {
      std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
      for (const auto& c : clients) fds.push_back({c.first, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents != 0) break;
      if (fds[1].revents & POLLIN) {
        int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          clients[fd];
          std::lock_guard<std::mutex> lock(mu_);
          ++connections_;
        }
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        int fd = fds[i].fd;
        char chunk[65536];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
          ::close(fd);
          clients.erase(fd);
          continue;
        }
        std::string& buf = clients[fd];
        buf.append(chunk, static_cast<std::size_t>(n));
        while (std::size_t len = RequestLength(buf)) {
          std::string request = buf.substr(0, len);
          buf.erase(0, len);
          {
            std::lock_guard<std::mutex> lock(mu_);
            requests_.push_back(request);
          }
          std::string reply;
          if (streamer_) {
            RawStream out(fd, wake_[0]);
            streamer_(request, out);
          } else {
            reply = handler_(request);
            WriteAll(fd, reply);
          }
          if (!keep_alive_ || reply.empty()) {
            ::close(fd);
            clients.erase(fd);  // buf goes with it: leave the loop at once
            break;
          }
        }
      }
    }
    for (const auto& c : clients) ::close(c.first);
  }

  Handler handler_;
  Streamer streamer_;
  bool keep_alive_;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  int connections_ = 0;
};

// A whole reply: the status line "HTTP/1.1 <status>", the extra header
// lines given (each ending in CR LF), Content-Length of body, and the body.
inline std::string RawReply(const std::string& status, const std::string& body, const std::string& headers = "") {
  return "HTTP/1.1 " + status + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

}  // namespace platform::testing
