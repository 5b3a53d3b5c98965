/*
 * Holds loopback TCP sockets opened in bulk. open connects each one and writes one request.
 * read_statuses polls all of them together and parses each answer's status. close_all ends them
 * gracefully or with RST. fds_ keeps the order of opening, so the statuses line up with it.
 */
#include "support/parked_clients.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>

namespace testsupport {

void raise_fd_limit() {
  rlimit lim{};
  // Only raises the limit when the soft limit is below the hard one, so that thousands of sockets
  // fit.
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

ParkedClients::~ParkedClients() { close_all(); }

size_t ParkedClients::open(uint16_t port, size_t n, const std::string& request) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  size_t sent = 0;
  for (size_t i = 0; i < n; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The first failed socket or connect ends the loop, so fewer than n connections may stay open.
    if (fd < 0) break;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      break;
    }
    fds_.push_back(fd);
    size_t off = 0;
    while (off < request.size()) {
      ssize_t w = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    // A socket whose request went out only in part stays in fds_ but is not counted.
    if (off == request.size()) ++sent;
  }
  return sent;
}

std::vector<int> ParkedClients::read_statuses(long timeout_ms) {
  std::vector<std::string> got(fds_.size());
  std::vector<bool> done(fds_.size(), false);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  size_t left = fds_.size();
  while (left > 0 && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> pfds;
    std::vector<size_t> index;
    for (size_t i = 0; i < fds_.size(); ++i) {
      if (done[i]) continue;
      pfds.push_back({fds_[i], POLLIN, 0});
      index.push_back(i);
    }
    // Waits at most 100 ms so the deadline is checked even when nothing arrives.
    int ready = ::poll(pfds.data(), pfds.size(), 100);
    if (ready <= 0) continue;
    for (size_t k = 0; k < pfds.size(); ++k) {
      if (!pfds[k].revents) continue;
      size_t i = index[k];
      char buf[4096];
      ssize_t r = ::recv(fds_[i], buf, sizeof buf, 0);
      if (r > 0) got[i].append(buf, static_cast<size_t>(r));
      // A socket is done at end of stream, on error, or once the head is complete; body bytes
      // after that are left unread.
      if (r <= 0 || got[i].find("\r\n\r\n") != std::string::npos) {
        done[i] = true;
        --left;
      }
    }
  }
  std::vector<int> statuses;
  for (const std::string& text : got) {
    int status = 0;
    // In "HTTP/1.1 200 OK" the code starts at offset 9, so atoi gives 200; any other start, or
    // fewer than 12 bytes, leaves 0.
    if (text.rfind("HTTP/1.", 0) == 0 && text.size() >= 12) status = std::atoi(text.c_str() + 9);
    statuses.push_back(status);
  }
  return statuses;
}

void ParkedClients::close_all(bool reset) {
  for (int fd : fds_) {
    if (reset) {
      // Linger on with a zero timeout makes close send RST and drop unsent data.
      linger l{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(fd);
  }
  fds_.clear();
}

}  // namespace testsupport
