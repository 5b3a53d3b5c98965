#include "server/reuseport_steer.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/os_error.h"

namespace server {

namespace {

// How long the probes may take to connect, and to show up on this listener.
constexpr int kConnectMillis = 500;
constexpr int kArriveMillis = 200;
// A program that returns an index past the group's end lets the kernel choose by hash.
constexpr uint32_t kKernelChooses = 0xffffffffu;
// The most places probed: a port shared by more listeners than this is not steered.
constexpr int kMaxGroup = 64;

using base::Fd;

uint16_t port_of(const sockaddr_storage& a) {
  return ntohs(a.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(a).sin_port
                                      : reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
}

// The local address as /proc/net/tcp{,6} prints it: the address's 32-bit words as stored,
// each in hexadecimal, then the port.
std::string proc_net_text(const sockaddr_storage& a) {
  char buf[64];
  if (a.ss_family == AF_INET) {
    uint32_t word = reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr;
    std::snprintf(buf, sizeof buf, "%08X:%04X", word, port_of(a));
  } else {
    uint32_t w[4];
    std::memcpy(w, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, sizeof w);
    std::snprintf(buf, sizeof buf, "%08X%08X%08X%08X:%04X", w[0], w[1], w[2], w[3], port_of(a));
  }
  return buf;
}

// Listening sockets of this user on exactly this address and port: the group's size.
int listeners_sharing(const sockaddr_storage& local) {
  std::ifstream in(local.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
  std::string want = proc_net_text(local);
  std::string uid = std::to_string(::geteuid());
  std::string line;
  std::getline(in, line);  // column names
  int count = 0;
  while (std::getline(in, line)) {
    char slot[16], local_text[64], remote[64], state[8], queues[32], timer[32], retransmits[16],
        owner[16];
    if (std::sscanf(line.c_str(), "%15s %63s %63s %7s %31s %31s %15s %15s", slot, local_text,
                    remote, state, queues, timer, retransmits, owner) != 8) {
      continue;
    }
    if (want == local_text && std::strcmp(state, "0A") == 0 && uid == owner) ++count;
  }
  return count;
}

// Where probes connect: the listener's own address, or loopback when it listens on every one.
sockaddr_storage probe_target(const sockaddr_storage& local) {
  sockaddr_storage to = local;
  if (to.ss_family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(to);
    if (v4.sin_addr.s_addr == htonl(INADDR_ANY)) v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(to);
    if (IN6_IS_ADDR_UNSPECIFIED(&v6.sin6_addr)) v6.sin6_addr = in6addr_loopback;
  }
  return to;
}

sock_filter stmt(uint16_t code, uint32_t k) { return BPF_STMT(code, k); }
sock_filter jump(uint16_t code, uint32_t k, uint8_t jt, uint8_t jf) {
  return BPF_JUMP(code, k, jt, jf);
}

// Leaves the TCP source port of the packet in A. The packet is looked at from its IP header
// (IPv4 with any header length, or IPv6): a dual-stack listener gets both.
std::vector<sock_filter> load_source_port() {
  const uint32_t net = static_cast<uint32_t>(SKF_NET_OFF);
  return {
      stmt(BPF_LD | BPF_B | BPF_ABS, net),      // 0: version and header length
      stmt(BPF_ALU | BPF_RSH | BPF_K, 4),       // 1
      jump(BPF_JMP | BPF_JEQ | BPF_K, 6, 6, 0), // 2: IPv6 → 9
      stmt(BPF_LD | BPF_B | BPF_ABS, net),      // 3
      stmt(BPF_ALU | BPF_AND | BPF_K, 0x0f),    // 4
      stmt(BPF_ALU | BPF_LSH | BPF_K, 2),       // 5: IPv4 header length in bytes
      stmt(BPF_MISC | BPF_TAX, 0),              // 6
      stmt(BPF_LD | BPF_H | BPF_IND, net),      // 7: source port after the IPv4 header
      jump(BPF_JMP | BPF_JA, 1, 0, 0),          // 8 → 10
      stmt(BPF_LD | BPF_H | BPF_ABS, net + 40), // 9: source port after the IPv6 header
  };
}

base::Error attach(int fd, std::vector<sock_filter> program) {
  sock_fprog prog{static_cast<unsigned short>(program.size()), program.data()};
  if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, sizeof prog) != 0)
    return base::Error::make(base::os_call_error("setsockopt SO_ATTACH_REUSEPORT_CBPF", errno));
  return {};
}

// Probe i (coming from ports[i]) goes to place i; everything else as the kernel would choose.
std::vector<sock_filter> probe_program(const std::vector<uint16_t>& ports) {
  std::vector<sock_filter> p = load_source_port();
  for (size_t i = 0; i < ports.size(); ++i) {
    p.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, ports[i], 0, 1));
    p.push_back(stmt(BPF_RET | BPF_K, static_cast<uint32_t>(i)));
  }
  p.push_back(stmt(BPF_RET | BPF_K, kKernelChooses));
  return p;
}

// Every place but `own`, chosen by source port. Once this listener has left, the places past
// the group's new end fall back to the kernel's choice, so no listener is ever left out.
std::vector<sock_filter> steer_program(uint32_t group, uint32_t own) {
  std::vector<sock_filter> p = load_source_port();
  p.push_back(stmt(BPF_ALU | BPF_MOD | BPF_K, group - 1));
  p.push_back(jump(BPF_JMP | BPF_JGE | BPF_K, own, 0, 1));
  p.push_back(stmt(BPF_ALU | BPF_ADD | BPF_K, 1));
  p.push_back(stmt(BPF_RET | BPF_A, 0));
  return p;
}

// A probe: from the probes' address (the one they connect to) and one of their ports.
int probe_index(const sockaddr_storage& peer, const sockaddr_storage& to,
                const std::vector<uint16_t>& ports) {
  if (peer.ss_family != to.ss_family) return -1;
  bool same = peer.ss_family == AF_INET
                  ? reinterpret_cast<const sockaddr_in&>(peer).sin_addr.s_addr ==
                        reinterpret_cast<const sockaddr_in&>(to).sin_addr.s_addr
                  : IN6_ARE_ADDR_EQUAL(&reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr,
                                       &reinterpret_cast<const sockaddr_in6&>(to).sin6_addr);
  if (!same) return -1;
  for (size_t i = 0; i < ports.size(); ++i)
    if (port_of(peer) == ports[i]) return static_cast<int>(i);
  return -1;
}

int elapsed_millis(std::chrono::steady_clock::time_point since) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - since)
                              .count());
}

// Connects a probe without waiting; the connection completes (or not) on its own.
base::Result<uint16_t> start_probe(const sockaddr_storage& to, socklen_t len, std::vector<Fd>& fds) {
  Fd fd(::socket(to.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return {0, base::Error::make(base::os_call_error("socket", errno))};
  sockaddr_storage from = to;
  if (from.ss_family == AF_INET) reinterpret_cast<sockaddr_in&>(from).sin_port = 0;
  else reinterpret_cast<sockaddr_in6&>(from).sin6_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), len) != 0)
    return {0, base::Error::make(base::os_call_error("bind", errno))};
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0)
    return {0, base::Error::make(base::os_call_error("getsockname", errno))};
  fds.push_back(std::move(fd));
  return {port_of(bound), {}};
}

}  // namespace

base::Result<bool> steer_new_connections_away(int listen_fd, const std::function<void(int fd)>& take) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&local), &len) != 0)
    return {false, base::Error::make(base::os_call_error("getsockname", errno))};
  int group = listeners_sharing(local);
  if (group < 2) return {false, {}};
  if (group > kMaxGroup) return {false, base::Error::make("more than 64 listeners share the port")};

  sockaddr_storage to = probe_target(local);
  std::vector<Fd> probes;
  std::vector<uint16_t> ports;
  for (int i = 0; i < group; ++i) {
    auto [port, err] = start_probe(to, len, probes);
    if (err) return {false, err};
    ports.push_back(port);
  }
  if (base::Error err = attach(listen_fd, probe_program(ports))) return {false, err};
  auto started = std::chrono::steady_clock::now();
  for (Fd& probe : probes) {
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&to), len) != 0 &&
        errno != EINPROGRESS) {
      return {false, base::Error::make(base::os_call_error("connect", errno))};
    }
  }
  for (Fd& probe : probes) {
    pollfd p{probe.get(), POLLOUT, 0};
    int left = kConnectMillis - elapsed_millis(started);
    if (left <= 0 || ::poll(&p, 1, left) != 1)
      return {false, base::Error::make("a probe connection did not complete")};
  }

  // Exactly one probe lands here; connections that are not probes are served as usual.
  started = std::chrono::steady_clock::now();
  int own = -1;
  while (own < 0) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED && errno != EINTR)
        return {false, base::Error::make(base::os_call_error("accept4", errno))};
      pollfd p{listen_fd, POLLIN, 0};
      int left = kArriveMillis - elapsed_millis(started);
      if (left <= 0) return {false, base::Error::make("no probe reached this listener")};
      (void)::poll(&p, 1, left);  // woken or timed out: the loop looks again either way
      continue;
    }
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    int probe = -1;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0)
      probe = probe_index(peer, to, ports);
    if (probe < 0) {
      take(fd);
      continue;
    }
    ::close(fd);
    own = probe;
  }
  if (base::Error err = attach(listen_fd, steer_program(static_cast<uint32_t>(group),
                                                        static_cast<uint32_t>(own)))) {
    return {false, err};
  }
  return {true, {}};
}

}  // namespace server
