// Test helpers of the transfer package: a capture of the package's log
// lines and an in-process fake HTTP peer on a loopback ephemeral port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <gtest/gtest.h>

#include "pkg/utils/mivolog/mivolog.h"
#include "platform/testing/tempdir.h"

namespace transfer::testing {

// Points the global logger at a scratch file for the life of the object;
// lines read back as "LEVEL message" (for example "ERROR Status code: 500
// Internal Server Error"). The default outputs come back afterwards.
class LogCapture {
 public:
  LogCapture() : dir_("transfer_test_"), file_(dir_.path() / "transfer.log") {
    platform::Error err = mivolog::GlobalLogger()->Init([this](mivolog::Option& o) {
      o = mivolog::Option{};
      o.IsToStdout = false;
      o.Filename = file_.string();
      o.ShortFileFlag = false;
    });
    EXPECT_FALSE(err) << err.Text();
  }
  ~LogCapture() {
    (void)mivolog::GlobalLogger()->Init([](mivolog::Option& o) { o = mivolog::Option{}; });
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const {
    mivolog::GlobalLogger()->Sync();
    std::vector<std::string> lines;
    std::istringstream in(platform::testing::ReadFileText(file_));
    for (std::string raw; std::getline(in, raw);) {
      // Colour codes out: "\x1b[31m" and the like.
      std::string line;
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\x1b') {
          std::size_t m = raw.find('m', i);
          if (m != std::string::npos) {
            i = m;
            continue;
          }
        }
        line += raw[i];
      }
      // Once set, the time setting stays on; "2024/01/02 03:04:05.000006\t"
      // is cut off here.
      if (line.size() > 27 && line[4] == '/' && line[26] == '\t') line.erase(0, 27);
      auto tab = line.find('\t');
      if (tab != std::string::npos) line[tab] = ' ';
      lines.push_back(line);
    }
    return lines;
  }
  // A mark in the log: Since(mark) gives the lines written after it.
  std::size_t Mark() const { return Lines().size(); }
  std::vector<std::string> Since(std::size_t mark) const {
    auto lines = Lines();
    if (mark >= lines.size()) return {};
    return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(mark), lines.end());
  }
  // Every line in one text, for "nothing shows this secret" checks.
  std::string Text() const {
    std::string all;
    for (const auto& l : Lines()) all += l + "\n";
    return all;
  }

 private:
  platform::testing::TempDir dir_;
  std::filesystem::path file_;
};

// What a fake peer saw of one request.
struct Seen {
  std::string method;
  std::string target;  // path and query as sent, not decoded
  std::string body;
  httplib::Headers headers;

  bool Has(const std::string& name) const { return headers.find(name) != headers.end(); }
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// A cpp-httplib server on 127.0.0.1 with an ephemeral port, serving from a
// thread of its own until the object goes away. Each reply closes its
// connection, so that stopping never waits on an idle client. Routes are
// added through server() before the first request; Record() keeps what a
// handler saw.
class FakePeer {
 public:
  FakePeer() {
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only works once the accept loop runs.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_.is_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(server_.is_running());
  }
  ~FakePeer() {
    server_.stop();
    thread_.join();
  }
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  httplib::Server& server() { return server_; }
  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return "http://" + host() + path; }

  void Record(const httplib::Request& req) {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back(Seen{req.method, req.target, req.body, req.headers});
  }
  std::vector<Seen> seen() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

// A loopback port with nothing listening on it.
inline int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace transfer::testing
