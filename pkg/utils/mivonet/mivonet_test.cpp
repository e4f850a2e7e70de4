#include "pkg/utils/mivonet/mivonet.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace mivonet {
namespace {

// Binds a UDP socket to 127.0.0.1:port (0 for any free port); an empty
// UdpConn when the bind fails.
UdpConn bindLoopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return {};
  }
  return UdpConn(fd, ntohs(addr.sin_port));
}

std::uint16_t boundPort(const UdpConn& c) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(c.Fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

// A range of n ports that holds `held`, a port this test keeps bound.
struct Range {
  UdpConn held;
  std::uint16_t lo = 0;
  std::uint16_t hi = 0;
};

Range rangeAroundHeldPort(std::uint16_t n) {
  Range r;
  r.held = bindLoopback(0);
  const std::uint16_t p = r.held.Port();
  r.lo = p <= 65535 - (n - 1) ? p : static_cast<std::uint16_t>(p - (n - 1));
  r.hi = static_cast<std::uint16_t>(r.lo + (n - 1));
  return r;
}

TEST(AvailUdpConnPoolTest, NewPoolStartsAtItsLowestPort) {
  auto pool = NewAvailUdpConnPool(30000, 60000);
  EXPECT_EQ(pool->MinPort(), 30000);
  EXPECT_EQ(pool->MaxPort(), 60000);
  EXPECT_EQ(pool->LastPort(), 30000);
}

TEST(MivonetValuesTest, ErrorValue) {
  EXPECT_EQ(ErrMivonet().Text(), "mivonet: fxxk");
  EXPECT_EQ(ErrMivonet(), ErrMivonet());
}

TEST(AvailUdpConnPoolTest, HandsOutFreePortsUntilTheRangeIsExhausted) {
  auto r = rangeAroundHeldPort(8);
  ASSERT_NE(r.held.Fd(), -1);
  auto pool = NewAvailUdpConnPool(r.lo, r.hi);

  std::vector<UdpConn> conns;
  platform::Error last;
  for (int i = 0; i < 9 && !last; ++i) {
    auto [conn, err] = pool->Acquire("127.0.0.1");
    if (err) {
      last = err;
      break;
    }
    ASSERT_NE(conn.Fd(), -1);
    EXPECT_EQ(boundPort(conn), conn.Port());
    EXPECT_GE(conn.Port(), r.lo);
    EXPECT_LE(conn.Port(), r.hi);
    EXPECT_NE(conn.Port(), r.held.Port());
    EXPECT_EQ(pool->LastPort(), conn.Port());
    conns.push_back(std::move(conn));
  }
  ASSERT_TRUE(last) << "a range of 8 ports with one held gave 8 sockets";
  EXPECT_TRUE(platform::Is(last, ErrMivonet())) << last.Text();
  ASSERT_FALSE(conns.empty());
  std::set<std::uint16_t> ports;
  for (const auto& c : conns) ports.insert(c.Port());
  EXPECT_EQ(ports.size(), conns.size());

  // Exhausted means every port of the range is really taken.
  for (std::uint32_t p = r.lo; p <= r.hi; ++p) {
    EXPECT_EQ(bindLoopback(static_cast<std::uint16_t>(p)).Fd(), -1) << "port " << p << " was free";
  }

  // A closed socket gives its port back to the pool.
  const std::uint16_t freed = conns.front().Port();
  conns.front().Close();
  auto [again, err] = pool->Acquire("127.0.0.1");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(again.Port(), freed);
}

TEST(AvailUdpConnPoolTest, GoesRoundTheRangeInsteadOfReusingTheLastPort) {
  auto r = rangeAroundHeldPort(8);
  ASSERT_NE(r.held.Fd(), -1);
  r.held.Close();  // the whole range may be free now
  auto pool = NewAvailUdpConnPool(r.lo, r.hi);

  std::vector<std::uint16_t> seen;
  for (int i = 0; i < 3; ++i) {
    auto [conn, err] = pool->Acquire("127.0.0.1");
    ASSERT_FALSE(err) << err.Text();
    seen.push_back(conn.Port());
    // conn is closed here, so its port is free again at the next call.
  }
  // Each call starts after the previous port (wrapping at the top), so a
  // released port is not handed out again at once.
  EXPECT_NE(seen[0], r.lo) << "a new pool starts after its lowest port";
  EXPECT_NE(seen[1], seen[0]);
  EXPECT_NE(seen[2], seen[1]);
}

TEST(AvailUdpConnPoolTest, SinglePortRange) {
  auto r = rangeAroundHeldPort(1);
  ASSERT_NE(r.held.Fd(), -1);
  auto pool = NewAvailUdpConnPool(r.lo, r.lo);
  auto [none, busy] = pool->Acquire("127.0.0.1");
  EXPECT_TRUE(platform::Is(busy, ErrMivonet())) << busy.Text();
  EXPECT_EQ(none.Fd(), -1);

  r.held.Close();
  auto [conn, err] = pool->Acquire("127.0.0.1");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(conn.Port(), r.lo);
  auto [second, err2] = pool->Acquire("127.0.0.1");
  EXPECT_TRUE(platform::Is(err2, ErrMivonet())) << err2.Text();
}

TEST(AvailUdpConnPoolTest, RefusedRequests) {
  auto r = rangeAroundHeldPort(2);
  ASSERT_NE(r.held.Fd(), -1);
  const std::uint16_t p = r.lo;

  struct Case {
    const char* name;
    std::uint16_t lo, hi;
    const char* ip;
  };
  const Case refused[] = {
      {"host name", p, p, "localhost"},
      {"bad octet", p, p, "256.0.0.1"},
      {"empty ip", p, p, ""},
      {"ipv6", p, p, "::1"},
      {"empty range", static_cast<std::uint16_t>(p + 1), p, "127.0.0.1"},
  };
  for (const auto& c : refused) {
    auto [conn, err] = NewAvailUdpConnPool(c.lo, c.hi)->Acquire(c.ip);
    EXPECT_TRUE(platform::Is(err, ErrMivonet())) << c.name << ": " << err.Text();
    EXPECT_EQ(conn.Fd(), -1) << c.name;
  }

  // An address that is not this machine's fails at once with the system's
  // reason; the search does not go on through the range.
  auto pool = NewAvailUdpConnPool(30000, 60000);
  auto [conn, err] = pool->Acquire("192.0.2.1");
  ASSERT_TRUE(err);
  EXPECT_FALSE(platform::Is(err, ErrMivonet())) << err.Text();
  EXPECT_EQ(err.Errno(), EADDRNOTAVAIL) << err.Text();
  EXPECT_EQ(pool->LastPort(), 30000);
}

TEST(AvailUdpConnPoolTest, ConcurrentCallersGetDistinctPorts) {
  auto r = rangeAroundHeldPort(64);
  ASSERT_NE(r.held.Fd(), -1);
  auto pool = NewAvailUdpConnPool(r.lo, r.hi);
  constexpr int kThreads = 4;
  constexpr int kEach = 8;
  std::vector<std::vector<UdpConn>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto [conn, err] = pool->Acquire("127.0.0.1");
        if (!err) got[t].push_back(std::move(conn));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::uint16_t> ports;
  std::size_t total = 0;
  for (const auto& g : got) {
    for (const auto& c : g) ports.insert(c.Port());
    total += g.size();
  }
  EXPECT_GT(total, 0u);
  EXPECT_EQ(ports.size(), total);
}

}  // namespace
}  // namespace mivonet
