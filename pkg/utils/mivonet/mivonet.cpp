/*
 * Binds IPv4 UDP sockets to ports from a pool's range and wraps each in a UdpConn, whose move
 * operations hand the descriptor over and leave the source at -1 and port 0. Acquire checks the
 * address and the range, then, under the pool's mutex, tries ports in turn starting just after
 * lastPort and records each port it binds there. Bad input and an exhausted range give errors that
 * wrap the ErrMivonet sentinel; other socket and bind failures return system errors at once.
 */
#include "pkg/utils/mivonet/mivonet.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "platform/fmt.h"

namespace mivonet {

const platform::Error& ErrMivonet() {
  // Never destroyed: threads may still use it while the process exits.
  static const auto* err = new platform::Error(platform::Error::New("mivonet: fxxk"));
  return *err;
}

UdpConn::UdpConn(UdpConn&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), port_(std::exchange(o.port_, std::uint16_t{0})) {}

UdpConn& UdpConn::operator=(UdpConn&& o) noexcept {
  if (this != &o) {
    // Closes the socket already held before taking the other's; the self-check stops a self-move
    // from closing its own descriptor.
    Close();
    fd_ = std::exchange(o.fd_, -1);
    port_ = std::exchange(o.port_, std::uint16_t{0});
  }
  return *this;
}

void UdpConn::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  port_ = 0;
}

std::shared_ptr<AvailUdpConnPool> NewAvailUdpConnPool(std::uint16_t minPort, std::uint16_t maxPort) {
  return std::make_shared<AvailUdpConnPool>(minPort, maxPort);
}

std::uint16_t AvailUdpConnPool::LastPort() {
  std::lock_guard lock(m);
  return lastPort;
}

platform::Result<UdpConn> AvailUdpConnPool::Acquire(const std::string& ip) {
  namespace fmt = platform::fmt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) {
    return {{}, fmt::Errorf("udp pool: invalid ip %q: %w", ip, ErrMivonet())};
  }
  if (minPort > maxPort) {
    return {{}, fmt::Errorf("udp pool: empty port range [%d, %d]: %w", minPort, maxPort, ErrMivonet())};
  }

  std::lock_guard lock(m);
  const std::uint32_t count = std::uint32_t{maxPort} - minPort + 1;
  // Start after the last port handed out; one full turn of the range.
  const std::uint32_t start = (lastPort >= minPort && lastPort < maxPort) ? lastPort + 1u - minPort : 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto port = static_cast<std::uint16_t>(minPort + (start + i) % count);
    if (port == 0) continue;  // would bind an ephemeral port outside the range
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {{}, platform::Error::Sys("socket", "", errno)};
    addr.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      lastPort = port;
      return {UdpConn(fd, port), {}};
    }
    // errno is saved before close can change it; only EADDRINUSE moves on to the next port.
    const int e = errno;
    ::close(fd);
    if (e != EADDRINUSE) return {{}, platform::Error::Sys("bind", fmt::Sprintf("%s:%d", ip, port), e)};
  }
  return {{}, fmt::Errorf("udp pool: no free port in [%d, %d]: %w", minPort, maxPort, ErrMivonet())};
}

namespace {

// Makes the package's values while the process starts, before the entry
// point runs.
[[maybe_unused]] const bool setUpAtStart = (ErrMivonet(), true);

}  // namespace

}  // namespace mivonet
