// A sign-in flood over plain HTTP/1.1: CONNECTIONS keep-alive connections to 127.0.0.1:PORT post
// wrong sign-ins for SECONDS, each from one of ADDRESSES client addresses (X-Forwarded-For,
// 10.77.x.y; the server must trust 127.0.0.1 as a proxy) and one of 500 user names, on one
// thread with epoll. Meanwhile a member (USER, PASSWORD) signs in TRIES times, evenly spread,
// each time from a fresh address (192.0.2.n) on a new connection. Prints how many of the
// member's sign-ins succeeded within 2 s, their latencies, and what the flood got back.
//
//   sign_in_flood_h1 PORT USER PASSWORD [SECONDS 30] [CONNECTIONS 2000] [ADDRESSES 50] [TRIES 20]

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

// One flood connection: fd is -1 while the slot has no socket, out holds the request, sent is how
// much of it has been written, in holds answer bytes not yet consumed, and index is the slot's
// place in conns, which epoll hands back as the event's key.
struct Conn {
  int fd = -1;
  std::string out;
  size_t sent = 0;
  std::string in;
  int index = 0;
};

std::string request_for(int index, int addresses) {
  int a = index % addresses;
  std::string form = "username=flood" + std::to_string(index % 500) + "&password=wrong-password";
  return "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Forwarded-For: 10.77." + std::to_string(a / 256) + "." +
         std::to_string(a % 256) +
         "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(form.size()) +
         "\r\n\r\n" + form;
}

int open_conn(uint16_t port) {
  // The socket is non-blocking, so connect usually returns EINPROGRESS; whether it succeeded shows
  // up later as EPOLLOUT, or as EPOLLERR or EPOLLHUP, in the event loop.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

// Length of one whole answer at the start of in (headers and Content-Length body), 0 if not yet.
size_t whole_answer(const std::string& in, int& status) {
  size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  // The status is read as the number after the 9-byte "HTTP/1.1 " prefix of the status line.
  status = std::atoi(in.c_str() + 9);
  size_t length = 0;
  size_t at = 0;
  std::string head = in.substr(0, end);
  // Header names are matched on a lowercased copy, and the search starts at "\r\n", so only a
  // header line can match, never the status line; 17 is that needle's length. With no
  // Content-Length the body is taken as empty. Example: headers ending at offset 100 with a length
  // of 20 give a whole answer of 124 bytes, once 124 bytes are in.
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if ((at = head.find("\r\ncontent-length:")) != std::string::npos) length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
  if (in.size() < end + 4 + length) return 0;
  return end + 4 + length;
}

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s PORT USER PASSWORD [SECONDS] [CONNECTIONS] [ADDRESSES] [TRIES]\n", argv[0]);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
  const std::string user = argv[2], password = argv[3];
  // Arguments out of range are clamped, not refused: a SECONDS of 0 runs for 1 second.
  const int seconds = argc > 4 ? std::clamp(std::atoi(argv[4]), 1, 600) : 30;
  const int connections = argc > 5 ? std::clamp(std::atoi(argv[5]), 1, 20000) : 2000;
  const int addresses = argc > 6 ? std::clamp(std::atoi(argv[6]), 1, 65000) : 50;
  const int tries = argc > 7 ? std::clamp(std::atoi(argv[7]), 1, 1000) : 20;
  curl_global_init(CURL_GLOBAL_DEFAULT);

  const Clock::time_point start = Clock::now();
  const Clock::time_point until = start + std::chrono::seconds(seconds);
  std::atomic<bool> done{false};

  // The member, on a thread of its own.
  std::vector<double> member_ms;
  std::vector<long> member_status;
  std::thread member([&] {
    std::this_thread::sleep_for(std::chrono::seconds(2));  // let the flood get going
    // Tries are spread over SECONDS - 3 seconds from the 2-second mark: with 30 seconds and 20
    // tries, one every 1.35 s, the last at 27.65 s.
    auto span = std::chrono::duration<double>(seconds - 3) / tries;
    for (int i = 0; i < tries; ++i) {
      auto at = start + std::chrono::seconds(2) + std::chrono::duration_cast<Clock::duration>(span * i);
      std::this_thread::sleep_until(at);
      std::string form = "username=" + user + "&password=" + password;
      std::string url = "http://127.0.0.1:" + std::to_string(port) + "/login";
      std::string xff = "X-Forwarded-For: 192.0.2." + std::to_string(i + 1);
      CURL* c = curl_easy_init();
      curl_slist* headers = curl_slist_append(nullptr, xff.c_str());
      curl_easy_setopt(c, CURLOPT_URL, url.c_str());
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, form.c_str());
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 20000L);
      auto t0 = Clock::now();
      long status = 0;
      if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
      member_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      member_status.push_back(status);
      curl_slist_free_all(headers);
      curl_easy_cleanup(c);
    }
    done = true;
  });

  // The flood.
  int ep = epoll_create1(0);
  std::vector<Conn> conns(static_cast<size_t>(connections));
  std::map<int, long> answers;
  long reconnects = 0;
  auto arm = [&](Conn& c) {
    c.fd = open_conn(port);
    // When the connection cannot be opened, the slot keeps fd -1 and is not registered, so it
    // stays idle for the rest of the run.
    if (c.fd < 0) return;
    c.out = request_for(c.index, addresses);
    c.sent = 0;
    c.in.clear();
    epoll_event ev{};
    // Both directions are watched, level-triggered: EPOLLOUT fires once the pending connect
    // completes and the request can be written.
    ev.events = EPOLLIN | EPOLLOUT;
    ev.data.u32 = static_cast<uint32_t>(c.index);
    epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
  };
  for (int i = 0; i < connections; ++i) {
    conns[static_cast<size_t>(i)].index = i;
    arm(conns[static_cast<size_t>(i)]);
  }
  std::vector<epoll_event> events(1024);
  char buf[65536];
  while (Clock::now() < until) {
    // The 100 ms timeout lets the loop notice until even when no connection is active.
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
    for (int k = 0; k < n; ++k) {
      Conn& c = conns[events[static_cast<size_t>(k)].data.u32];
      if (c.fd < 0) continue;
      bool broken = (events[static_cast<size_t>(k)].events & (EPOLLERR | EPOLLHUP)) != 0;
      if (!broken && c.sent < c.out.size() && (events[static_cast<size_t>(k)].events & EPOLLOUT)) {
        ssize_t w = write(c.fd, c.out.data() + c.sent, c.out.size() - c.sent);
        if (w > 0) c.sent += static_cast<size_t>(w);
        else if (w < 0 && errno != EAGAIN) broken = true;
      }
      if (!broken && (events[static_cast<size_t>(k)].events & EPOLLIN)) {
        ssize_t r = read(c.fd, buf, sizeof buf);
        if (r > 0) {
          c.in.append(buf, static_cast<size_t>(r));
          int status = 0;
          if (size_t whole = whole_answer(c.in, status)) {
            ++answers[status];
            c.in.erase(0, whole);
            // The same request bytes are sent again on the kept-alive connection, and EPOLLOUT is
            // watched again so they can be written.
            c.sent = 0;  // the next wrong sign-in on the same connection
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLOUT;
            ev.data.u32 = static_cast<uint32_t>(c.index);
            epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
          }
        } else if (r == 0 || errno != EAGAIN) {
          broken = true;
        }
      }
      // With the request fully written, only EPOLLIN is watched; otherwise a level-triggered
      // writable socket would wake the loop on every pass.
      if (!broken && c.sent == c.out.size()) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = static_cast<uint32_t>(c.index);
        epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
      }
      // A broken connection is replaced in the same slot with the same request and counted as a
      // reconnect.
      if (broken) {
        epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        close(c.fd);
        ++reconnects;
        arm(c);
      }
    }
  }
  for (Conn& c : conns)
    if (c.fd >= 0) close(c.fd);
  close(ep);
  // The member thread may still be inside a transfer of up to 20 s after the flood stops; its
  // vectors are read only after this join.
  member.join();

  long total = 0;
  for (auto& [s, n] : answers) total += n;
  std::printf("flood: %d connections from %d addresses for %d s: %ld answers (", connections, addresses, seconds, total);
  bool first = true;
  for (auto& [s, n] : answers) {
    std::printf("%s%d: %ld", first ? "" : ", ", s, n);
    first = false;
  }
  std::printf("), %ld reconnects\n", reconnects);
  int ok = 0;
  std::vector<double> sorted = member_ms;
  std::sort(sorted.begin(), sorted.end());
  for (size_t i = 0; i < member_ms.size(); ++i)
    if (member_status[i] == 303 && member_ms[i] <= 2000) ++ok;
  // The median is sorted[size / 2], the upper middle for an even count: with 20 tries, the 11th
  // fastest.
  std::printf("member from fresh addresses: %d of %zu signed in within 2 s (goal: at least 19 of 20); latency median %.0f ms, max %.0f ms; statuses:",
              ok, member_ms.size(), sorted.empty() ? 0 : sorted[sorted.size() / 2], sorted.empty() ? 0 : sorted.back());
  for (long s : member_status) std::printf(" %ld", s);
  std::printf("\n");
  curl_global_cleanup();
  return 0;
}
