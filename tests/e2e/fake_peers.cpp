// Fake peers for end-to-end runs of `transfer`: the camera-management
// service, a Flussonic server and the pelorn control API, all on 127.0.0.1.
//
//   fake_peers --telvora-port P --flussonic-port P --ctrl-port P
//              --record FILE [--cameras N] [--segments N]
//              [--failing-camera NAME] [--segment-delay-ms MS] [--odd-list 1]
//              [--failing-ranges 1] [--camera-secrets 1]
//
// Cameras are cam1..camN, listed two per page. Each camera's archive starts
// 90 minutes (rounded down to the hour) before now plus 30 minutes, and
// holds 180 segments (or --segments) of 30 seconds, so 180 of them cross
// one hour boundary. Each peer serves up to 64 connections at once, and
// holds as many more in its listening queue as the system allows. The
// segments of --failing-camera answer 500. With --segment-delay-ms each
// segment is answered after that many milliseconds, so that an import lasts
// long enough to show its progress lines. Every control-API request and
// every camera move is appended to FILE as one JSON line. With --odd-list 1
// the list also names a camera "../evil" on page 1 and cam1 once more on the
// last page, cam3's stream URL carries a password, cam3's move is refused
// with a body that echoes its Authorization value, and every request that
// any peer receives is appended to FILE as a "seen" line. With
// --failing-ranges 1 every camera's recording status answers 500, so that
// each import ends at once. With --camera-secrets 1 each camera has
// secrets of its own, as on a real server: its Flussonic token (64 hex
// digits), which Flussonic then takes for that camera only, and a stream
// URL with a password and a token ("rtsp://viewer:<16 hex
// digits>@source.example/cam7?token=<32 hex digits>"). The program serves
// until it is killed.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform/testing/segmentname.h"

namespace {

using nlohmann::json;

constexpr int kSegmentSeconds = 30;
// Connections each peer serves at once: an import thread keeps its
// connections open, and runs may have dozens of threads.
constexpr std::size_t kServerThreads = 64;
constexpr const char* kLoginToken = "login-token-e2e";
constexpr const char* kFlusToken = "flus-token-e2e";

struct Settings {
  int telvora_port = 0;
  int flussonic_port = 0;
  int ctrl_port = 80;
  int cameras = 3;
  int segments = 180;
  std::string record;
  std::string failing_camera;
  int segment_delay_ms = 0;
  bool odd_list = false;
  bool failing_ranges = false;
  bool camera_secrets = false;
};

std::mutex record_mu;

// A camera's own secret of 16 * words hex digits: the same on every call,
// different for each camera and purpose.
std::string CameraSecret(const std::string& camera, const std::string& purpose, int words) {
  std::string out;
  for (int w = 0; w < words; ++w) {
    std::uint64_t h = 14695981039346656037ull;  // FNV-1a
    for (unsigned char c : purpose + "/" + camera + "/" + std::to_string(w)) h = (h ^ c) * 1099511628211ull;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    out += hex;
  }
  return out;
}

// The Flussonic token the camera service gives for a camera.
std::string FlusToken(const Settings& s, const std::string& camera) {
  return s.camera_secrets ? CameraSecret(camera, "flussonic", 4) : kFlusToken;
}

// The camera's source stream as the camera service lists it.
std::string StreamUrl(const Settings& s, int c) {
  const std::string name = "cam" + std::to_string(c);
  if (s.camera_secrets) {
    return "rtsp://viewer:" + CameraSecret(name, "password", 1) + "@source.example/" + name +
           "?token=" + CameraSecret(name, "stream", 2);
  }
  if (s.odd_list && c == 3) return "rtsp://viewer:cam-pass-e2e@source.example/" + name;
  return "rtsp://source.example/" + name;
}

void Record(const Settings& s, const json& line) {
  std::lock_guard<std::mutex> lk(record_mu);
  std::ofstream out(s.record, std::ios::app);
  out << line.dump() << "\n";
}

// Each peer serves kServerThreads connections at once; with --odd-list,
// every request the server receives goes to the record.
void SetUpServer(const Settings& s, httplib::Server& svr, const std::string& peer) {
  svr.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  if (!s.odd_list) return;
  svr.set_logger([&s, peer](const httplib::Request& req, const httplib::Response&) {
    Record(s, {{"kind", "seen"}, {"peer", peer}, {"method", req.method}, {"target", req.target}, {"raw", req.body}});
  });
}

// Serves on 127.0.0.1:port until the process ends. The library listens
// with a backlog of 5; imports at pcount 10 and more, each opening a fresh
// connection for every POST, overflow it, and a dropped connection is only
// tried again a second later. The bound socket's backlog is raised first.
void Listen(httplib::Server& svr, int port) {
  int fd = -1;
  svr.set_socket_options([&fd](socket_t sock) {
    httplib::default_socket_options(sock);
    fd = sock;
  });
  if (!svr.bind_to_port("127.0.0.1", port)) {
    std::cerr << "cannot listen on 127.0.0.1:" << port << "\n";
    std::exit(1);
  }
  ::listen(fd, SOMAXCONN);
  svr.listen_after_bind();
}

std::int64_t ArchiveStart() {
  std::int64_t now = std::time(nullptr);
  return (now - 90 * 60) / 3600 * 3600 + 30 * 60;
}

// "2026/12/16/4/30/0" in UTC.
std::string DatePath(std::int64_t t) { return platform::testing::SegmentDatePath(t); }

// Two 188-byte transport packets that name the camera and the segment.
std::string SegmentBytes(const std::string& camera, const std::string& name) {
  std::string out;
  for (int p = 0; p < 2; ++p) {
    std::string packet(188, '\xff');
    packet[0] = 0x47;
    std::string tag = camera + ":" + name;
    packet.replace(4, std::min<std::size_t>(tag.size(), 180), tag.substr(0, 180));
    out += packet;
  }
  return out;
}

void ServeTelvora(const Settings& s) {
  httplib::Server svr;
  SetUpServer(s, svr, "telvora");
  svr.Post("/api/v0/auth/", [](const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || body.value("username", "") != "operator" || body.value("password", "") != "secret-pass") {
      res.status = 401;
      res.set_content("{\"detail\":\"bad login\"}", "application/json");
      return;
    }
    res.set_content(json{{"token", kLoginToken}}.dump(), "application/json");
  });
  svr.Post("/api/v0/cameras/", [&s](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") != std::string("Bearer ") + kLoginToken) {
      res.status = 403;
      return;
    }
    json body = json::parse(req.body, nullptr, false);
    int page = body.is_object() ? body.value("page", 1) : 1;
    int pages = (s.cameras + 1) / 2;
    json results = json::array();
    for (int c = (page - 1) * 2 + 1; c <= std::min(s.cameras, page * 2); ++c) {
      std::string name = "cam" + std::to_string(c);
      results.push_back({{"number", name}, {"is_sounding", c % 2 == 1}, {"streams", {StreamUrl(s, c)}}});
    }
    if (s.odd_list && page == 1) {
      results.push_back({{"number", "../evil"}, {"is_sounding", false}, {"streams", {"rtsp://source.example/evil"}}});
    }
    if (s.odd_list && page == pages) {
      results.push_back({{"number", "cam1"}, {"is_sounding", true}, {"streams", {"rtsp://source.example/cam1"}}});
    }
    json reply = {{"page", {{"current", page}, {"all", pages}}},
                  {"results", results},
                  {"extra",
                   {{"server", {{{"domain", "127.0.0.1:" + std::to_string(s.flussonic_port)}}}},
                    {"tariff", {{{"dvr_hours", 48}}}}}}};
    res.set_content(reply.dump(), "application/json");
  });
  svr.Post("/api/v0/cameras/tokens/", [&s](const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    std::string camera;
    if (body.is_object() && body.contains("camera_numbers") && body["camera_numbers"].is_array() &&
        !body["camera_numbers"].empty() && body["camera_numbers"][0].is_string()) {
      camera = body["camera_numbers"][0].get<std::string>();
    }
    res.set_content(json{{"results", {{{"token", FlusToken(s, camera)}}}}}.dump(), "application/json");
  });
  svr.Post("/api/v0/cameras/edit/", [&s](const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    Record(s, {{"kind", "move"}, {"auth", req.get_header_value("Authorization")}, {"body", body}});
    if (s.odd_list && body.is_object() && body.value("number", "") == "cam3") {
      std::string auth = req.get_header_value("Authorization");
      res.status = 403;
      json refusal = {{"detail", "no right to move with " + auth}, {"token", auth.substr(auth.find(' ') + 1)}};
      res.set_content(refusal.dump(), "application/json");
      return;
    }
    res.set_content("{}", "application/json");
  });
  Listen(svr, s.telvora_port);
}

void ServeFlussonic(const Settings& s) {
  httplib::Server svr;
  SetUpServer(s, svr, "flussonic");
  svr.Get(R"(/([^/]+)/recording_status\.json)", [&s](const httplib::Request& req, httplib::Response& res) {
    std::string camera = req.matches[1];
    if (s.failing_ranges) {
      res.status = 500;
      return;
    }
    if (req.get_param_value("token") != FlusToken(s, camera)) {
      res.status = 403;
      return;
    }
    res.set_content(json{{camera, {{"from", ArchiveStart()}, {"duration", s.segments * kSegmentSeconds}}}}.dump(),
                    "application/json");
  });
  svr.Get(R"(/([^/]+)/tracks-v1a1/archive-(-?[0-9]+)-now\.m3u8)", [&s](const httplib::Request& req,
                                                                   httplib::Response& res) {
    const std::string token = FlusToken(s, req.matches[1]);
    if (req.get_param_value("token") != token || req.get_header_value("Authorization") != token) {
      res.status = 403;
      return;
    }
    std::int64_t from = std::stoll(req.matches[2]);
    std::int64_t start = ArchiveStart();
    std::string body = "#EXTM3U\n#EXT-X-TARGETDURATION:30\n";
    for (int i = 0; i < s.segments; ++i) {
      std::int64_t t = start + static_cast<std::int64_t>(i) * kSegmentSeconds;
      if (t < from) continue;
      body += "#EXTINF:30.000,\n";
      body += "seg-" + DatePath(t) + "-" + std::to_string(kSegmentSeconds) + ".ts?token=" + token + "\r\n";
    }
    res.set_content(body, "application/vnd.apple.mpegurl");
  });
  svr.Get(R"(/([^/]+)/tracks-v1a1/(seg-.+\.ts))", [&s](const httplib::Request& req, httplib::Response& res) {
    std::string camera = req.matches[1];
    if (camera == s.failing_camera) {
      res.status = 500;
      return;
    }
    if (s.segment_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(s.segment_delay_ms));
    res.set_content(SegmentBytes(camera, req.matches[2]), "video/mp2t");
  });
  Listen(svr, s.flussonic_port);
}

void ServeCtrl(const Settings& s) {
  httplib::Server svr;
  SetUpServer(s, svr, "ctrl");
  svr.Post("/api/ctrl/stream", [&s](const httplib::Request& req, httplib::Response& res) {
    Record(s, {{"kind", "ctrl"}, {"auth", req.get_header_value("Authorization")},
               {"content_type", req.get_header_value("Content-Type")}, {"raw", req.body}});
    res.set_content("{}", "application/json");
  });
  Listen(svr, s.ctrl_port);
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--telvora-port") s.telvora_port = std::stoi(v);
    else if (k == "--flussonic-port") s.flussonic_port = std::stoi(v);
    else if (k == "--ctrl-port") s.ctrl_port = std::stoi(v);
    else if (k == "--cameras") s.cameras = std::stoi(v);
    else if (k == "--segments") s.segments = std::stoi(v);
    else if (k == "--record") s.record = v;
    else if (k == "--failing-camera") s.failing_camera = v;
    else if (k == "--segment-delay-ms") s.segment_delay_ms = std::stoi(v);
    else if (k == "--odd-list") s.odd_list = v == "1";
    else if (k == "--failing-ranges") s.failing_ranges = v == "1";
    else if (k == "--camera-secrets") s.camera_secrets = v == "1";
    else {
      std::cerr << "unknown option " << k << "\n";
      return 2;
    }
  }
  if (s.telvora_port == 0 || s.flussonic_port == 0 || s.record.empty()) {
    std::cerr << "usage: fake_peers --telvora-port P --flussonic-port P --ctrl-port P --record FILE\n";
    return 2;
  }
  std::thread t1(ServeTelvora, std::cref(s));
  std::thread t2(ServeFlussonic, std::cref(s));
  std::thread t3(ServeCtrl, std::cref(s));
  t1.join();
  t2.join();
  t3.join();
  return 0;
}
