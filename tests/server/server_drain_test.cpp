// A graceful stop under load loses no request: clients on kept connections send request after
// request while the server stops, and each request gets either its whole answer or a clean
// close (the end of the connection, before any byte of an answer) that tells the client it was
// not taken. The last answer on a connection that the server ends says "Connection: close".

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "server/test_server.h"
#include "support/tls_cert.h"

namespace http_server_test {
namespace {

using namespace std::chrono_literals;

// A client connection, plain or TLS, with the one distinction this test needs: the bytes that
// came, a clean end, or anything else (a reset, an error, nothing for a long time).
class Link {
 public:
  enum class Got { bytes, end, broken };

  Link(uint16_t port, SSL_CTX* tls) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};  // a request not answered in 10 s counts as lost
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    if (tls) {
      ssl_ = SSL_new(tls);
      SSL_set_fd(ssl_, fd_);
      if (SSL_connect(ssl_) != 1) {
        ERR_clear_error();
        return;
      }
    }
    ok_ = true;
  }
  ~Link() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

  bool send(const std::string& bytes) {
    if (ssl_) {
      bool sent = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) ==
                  static_cast<int>(bytes.size());
      ERR_clear_error();
      return sent;
    }
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

  Got receive(std::string& into) {
    char buf[16384];
    if (ssl_) {
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) {
        into.append(buf, static_cast<size_t>(n));
        return Got::bytes;
      }
      int why = SSL_get_error(ssl_, n);
      int err = errno;
      ERR_clear_error();
      // close_notify, or the end of the stream right after it was due: both a clean close.
      if (why == SSL_ERROR_ZERO_RETURN || (why == SSL_ERROR_SYSCALL && n == 0 && err == 0))
        return Got::end;
      return Got::broken;
    }
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      return Got::bytes;
    }
    if (n < 0) last_errno_ = errno;
    return n == 0 ? Got::end : Got::broken;
  }
  // The errno of the last plain receive that failed, for the report of a loss.
  int last_errno() const { return last_errno_; }

 private:
  int fd_ = -1;
  int last_errno_ = 0;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
};

enum class Outcome { answered, answered_last, clean_close, lost };

// Sends one request and reads its answer (a Content-Length body) to the end.
Outcome one_request(Link& link, const std::string& path, std::string& why) {
  if (!link.send("GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n")) {
    why = "send failed";
    return Outcome::lost;
  }
  std::string in;
  for (;;) {
    size_t end = in.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string length = field(in, "Content-Length");
      if (length == "<none>") {
        why = "no length: " + in;
        return Outcome::lost;
      }
      if (in.size() >= end + 4 + std::stoul(length)) {
        if (status_line(in) != "HTTP/1.1 200 OK") {
          why = status_line(in);
          return Outcome::lost;
        }
        return field(in, "Connection") == "close" ? Outcome::answered_last : Outcome::answered;
      }
    }
    switch (link.receive(in)) {
      case Link::Got::bytes:
        continue;
      case Link::Got::end:
        if (in.empty()) return Outcome::clean_close;
        why = "the connection ended inside an answer";
        return Outcome::lost;
      case Link::Got::broken:
        why = std::string(in.empty() ? "reset or no answer" : "reset inside an answer") +
              " (errno " + std::to_string(link.last_errno()) + ") to " + path;
        return Outcome::lost;
    }
  }
}

struct Tally {
  std::atomic<int> answered{0}, answered_last{0}, clean_closes{0}, lost{0};
  std::mutex mu;
  std::string first_loss;
};

// Keeps a connection busy with requests until the server no longer takes connections.
void client_loop(uint16_t port, SSL_CTX* tls, int id, Tally& tally) {
  for (int round = 0;; ++round) {
    Link link(port, tls);
    if (!link.ok()) return;  // the listener has closed
    for (int i = 0;; ++i) {
      std::string why;
      // Some requests wait in their handler, so that some are under way when the stop comes.
      std::string path = (i + id) % 3 == 0 ? "/slow" : "/quick";
      Outcome outcome = one_request(link, path, why);
      if (outcome == Outcome::answered) {
        ++tally.answered;
        continue;
      }
      if (outcome == Outcome::answered_last) ++tally.answered_last;
      if (outcome == Outcome::clean_close) ++tally.clean_closes;
      if (outcome == Outcome::lost && tally.lost++ == 0) {
        std::lock_guard lock(tally.mu);
        tally.first_loss = why;
      }
      break;
    }
  }
}

base::Task<void> slow_or_quick(http::Response& w, http::Request& r) {
  if (r.path == "/slow") co_await pause(20ms);
  w.write("answer to " + r.path);
}

// Stops server while clients keep connections busy; every request must be answered or be
// closed on cleanly.
void stop_under_load(TestServer& server, SSL_CTX* tls) {
  constexpr int kClients = 16;
  Tally tally;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] { client_loop(server.port(), tls, c, tally); });
  while (tally.answered < 400 && tally.lost == 0) std::this_thread::sleep_for(5ms);
  server.shutdown(10s);
  for (auto& t : clients) t.join();
  EXPECT_EQ(tally.lost.load(), 0) << "first: " << tally.first_loss;
  EXPECT_GE(tally.answered.load(), 400);
  // The connections busy at the stop had their next request answered, with the word that the
  // connection ends.
  EXPECT_GT(tally.answered_last.load(), 0);
  std::printf("answered %d, last answers %d, clean closes %d\n", tally.answered.load(),
              tally.answered_last.load(), tally.clean_closes.load());
}

TEST(Drain, StopUnderKeepAliveLoadLosesNoRequest) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TestServer server(slow_or_quick);
    stop_under_load(server, nullptr);
  }
}

// A connection still queued on the listener when the stop comes is taken in and answered, also
// when no other connection is open that the stop would wait for anyway. The first I/O thread,
// which accepts, is held busy meanwhile, so that both connections wait in the queue.
TEST(Drain, QueuedConnectionsAreAnsweredWhenNoneOtherIsOpen) {
  server::ServerOptions options;
  options.address = "127.0.0.1:0";
  options.io_threads = 2;
  server::Server server(options, at_once([](http::Response& w, http::Request& r) {
                          w.write("answer to " + r.path);
                        }));
  ASSERT_FALSE(server.listen());
  boost::asio::post(server.executor(), [] { std::this_thread::sleep_for(300ms); });
  std::thread serving([&] { (void)server.run(); });
  RawClient a(server.port()), b(server.port());
  EXPECT_TRUE(a.send("GET /a HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_TRUE(b.send("GET /b HTTP/1.1\r\nHost: h\r\n\r\n"));
  server.shutdown(5s);
  for (auto [client, path] : {std::pair{&a, "/a"}, std::pair{&b, "/b"}}) {
    std::string answer = client->read_response(false, 3000);
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK") << path;
    EXPECT_EQ(body_of(answer), std::string("answer to ") + path);
    EXPECT_EQ(field(answer, "Connection"), "close") << path;
    ::shutdown(client->fd(), SHUT_WR);  // the server stops lingering over it at once
  }
  serving.join();
}

class DrainTls : public TlsServerTest {};

TEST_F(DrainTls, StopUnderKeepAliveLoadLosesNoRequest) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  static const unsigned char http11[] = "\x08http/1.1";
  SSL_CTX_set_alpn_protos(ctx, http11, sizeof http11 - 1);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    start(slow_or_quick);
    stop_under_load(*server_, ctx);
    server_.reset();
    testsupport::remove_tls_cert(cert_);
  }
  SSL_CTX_free(ctx);
}

}  // namespace
}  // namespace http_server_test
