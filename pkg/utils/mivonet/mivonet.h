// UDP helpers: `AvailUdpConnPool` hands out UDP sockets bound to free ports
// of a fixed range, and `ErrMivonet()` is the package's error value,
// compared by identity.
//
// A pool remembers the last port it handed out; `Acquire` tries the ports
// after it in turn, wrapping from the top of the range to the bottom, and
// binds the first one that is free, so ports are handed out round the range
// rather than the same one again. A new pool starts with `lastPort` at
// `minPort`, so its first socket gets the port after `minPort` when that one
// is free. A port goes back to the system when its `UdpConn` is closed or
// destroyed; the pool keeps no list of its own. Port 0 is never handed out.
//
// Thread contract: `Acquire` may be called from any thread; it holds the
// pool's mutex `m` for the whole search. A `UdpConn` belongs to one thread
// at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/errors.h"

namespace mivonet {

// "mivonet: fxxk"
const platform::Error& ErrMivonet();

// A bound UDP socket. Move-only; closes the socket on destruction.
class UdpConn {
 public:
  UdpConn() = default;
  UdpConn(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  UdpConn(UdpConn&& o) noexcept;
  UdpConn& operator=(UdpConn&& o) noexcept;
  UdpConn(const UdpConn&) = delete;
  UdpConn& operator=(const UdpConn&) = delete;
  ~UdpConn() { Close(); }

  // The socket descriptor, or -1.
  int Fd() const { return fd_; }
  // The local port, or 0.
  std::uint16_t Port() const { return port_; }
  // Closes the socket; further calls do nothing.
  void Close();

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

class AvailUdpConnPool {
 public:
  AvailUdpConnPool(std::uint16_t minPort, std::uint16_t maxPort)
      : minPort(minPort), maxPort(maxPort), lastPort(minPort) {}

  // A UDP socket bound to ip (an IPv4 address text) and a free port of the
  // range. Errors: an ip that is not an IPv4 address, an empty range
  // (minPort above maxPort) and a range with no free port wrap ErrMivonet();
  // a failure of the system other than a port in use is returned as it is.
  platform::Result<UdpConn> Acquire(const std::string& ip);

  std::uint16_t MinPort() const { return minPort; }
  std::uint16_t MaxPort() const { return maxPort; }
  // The last port handed out (minPort before the first).
  std::uint16_t LastPort();

 private:
  const std::uint16_t minPort;
  const std::uint16_t maxPort;
  std::mutex m;
  std::uint16_t lastPort;  // guarded by m
};

// A new pool over [minPort, maxPort] whose lastPort is minPort.
std::shared_ptr<AvailUdpConnPool> NewAvailUdpConnPool(std::uint16_t minPort, std::uint16_t maxPort);

}  // namespace mivonet
