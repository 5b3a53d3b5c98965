// Steering a closing listener's new connections to the others sharing its port: after it, the
// listener gets no new connection at all, and no connection is lost on the way.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/reuseport_steer.h"

namespace {

struct Family {
  const char* name;
  int listen_family;      // the listeners' family
  const char* client_ip;  // where the clients connect
};

void PrintTo(const Family& f, std::ostream* os) { *os << f.name; }

sockaddr_storage address(int family, const char* ip, uint16_t port) {
  sockaddr_storage a{};
  if (family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(a);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    inet_pton(AF_INET, ip, &v4.sin_addr);
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(a);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    inet_pton(AF_INET6, ip, &v6.sin6_addr);
  }
  return a;
}

socklen_t length(const sockaddr_storage& a) {
  return a.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// A listening socket with SO_REUSEPORT, as the server opens one; IPv6 ones take IPv4 too.
int listener(int family, uint16_t port) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int on = 1, off = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_storage any = address(family, family == AF_INET ? "0.0.0.0" : "::", port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), length(any)) != 0 || ::listen(fd, 1024) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t bound_port(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(a).sin_port
                                      : reinterpret_cast<sockaddr_in6&>(a).sin6_port);
}

// Connects (blocking) and keeps the client end open; the connection is complete on return.
int connect_to(const char* ip, uint16_t port) {
  sockaddr_storage to = address(std::strchr(ip, ':') ? AF_INET6 : AF_INET, ip, port);
  int fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), length(to)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Accepts whatever is queued, waiting briefly for stragglers.
int accept_all(int listen_fd) {
  int n = 0;
  for (;;) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      ++n;
      continue;
    }
    pollfd p{listen_fd, POLLIN, 0};
    if (::poll(&p, 1, 50) != 1) return n;
  }
}

class Steer : public testing::TestWithParam<Family> {};

TEST_P(Steer, NewConnectionsGoToTheOtherListenersAndNoneIsLost) {
  const Family& f = GetParam();
  int closing = listener(f.listen_family, 0);
  ASSERT_GE(closing, 0) << std::strerror(errno);
  uint16_t port = bound_port(closing);
  std::vector<int> others{listener(f.listen_family, port), listener(f.listen_family, port)};
  for (int fd : others) ASSERT_GE(fd, 0) << std::strerror(errno);

  // Some connections are already queued on the closing listener before it steers.
  std::vector<int> clients;
  for (int i = 0; i < 30; ++i) clients.push_back(connect_to(f.client_ip, port));
  int taken = 0;
  auto [steered, err] = server::steer_new_connections_away(closing, [&](int fd) {
    ::close(fd);
    ++taken;
  });
  ASSERT_FALSE(err) << err.text();
  ASSERT_TRUE(steered);
  int queued_before = accept_all(closing);

  for (int i = 0; i < 300; ++i) clients.push_back(connect_to(f.client_ip, port));
  EXPECT_EQ(accept_all(closing), 0) << "the steered listener still gets new connections";
  int elsewhere = 0;
  for (int fd : others) elsewhere += accept_all(fd);
  for (int fd : clients) ASSERT_GE(fd, 0);
  // Every connection is somewhere: taken while probing, queued here, or on another listener,
  // which also got the probes sent to its place (one each).
  EXPECT_EQ(taken + queued_before + elsewhere, 330 + static_cast<int>(others.size()));

  for (int fd : clients) ::close(fd);
  for (int fd : others) ::close(fd);
  ::close(closing);
}

INSTANTIATE_TEST_SUITE_P(Families, Steer,
                         testing::Values(Family{"ipv4", AF_INET, "127.0.0.1"},
                                         Family{"dual_stack_over_ipv4", AF_INET6, "127.0.0.1"},
                                         Family{"dual_stack_over_ipv6", AF_INET6, "::1"}),
                         [](const auto& instance) { return std::string(instance.param.name); });

TEST(SteerAlone, ALoneListenerIsLeftAsItIs) {
  int fd = listener(AF_INET, 0);
  ASSERT_GE(fd, 0);
  auto [steered, err] = server::steer_new_connections_away(fd, [](int c) { ::close(c); });
  EXPECT_FALSE(err) << err.text();
  EXPECT_FALSE(steered);
  int client = connect_to("127.0.0.1", bound_port(fd));
  EXPECT_EQ(accept_all(fd), 1);
  ::close(client);
  ::close(fd);
}

}  // namespace
