#pragma once
// An in-process server on 127.0.0.1 and a free port, serving on a background thread, and raw
// socket helpers for the bytes curl would never send.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/task.h"
#include "http/handler.h"
#include "server/server.h"
#include "support/tls_cert.h"

namespace http_server_test {

// A handler with nothing to wait for, made from a plain function of (Response&, Request&): the
// server answers it within the call, as it does a static file.
template <class F>
http::Handler at_once(F f) {
  return http::Handler::at_once(std::move(f));
}

// Waits for d on a timer, holding no thread; throws operation_aborted when cancelled.
inline base::Task<void> pause(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Writes what the handler sees, one "name=value" line a field (the body as its size), for
// echo handlers whose tests look for lines.
inline void write_request_fields(http::Response& w, const http::Request& r) {
  w.headers.set("Content-Type", "text/plain");
  w.write("method=" + r.method + "\n");
  w.write("target=" + r.target + "\n");
  w.write("path=" + r.path + "\n");
  w.write("raw_path=" + r.raw_path + "\n");
  w.write("query=" + r.query + "\n");
  w.write("host=" + r.host + "\n");
  w.write("version=" + std::to_string(r.http_version) + "\n");
  w.write("tls=" + std::to_string(r.tls) + "\n");
  w.write("too_large=" + std::to_string(r.body_too_large) + "\n");
  w.write("remote_is_loopback=" + std::to_string(r.remote_addr.rfind("127.0.0.1:", 0) == 0) + "\n");
  w.write("x=" + std::string(r.headers.value("X-Test")) + "\n");
  w.write("cookie=" + std::string(r.headers.value("Cookie")) + "\n");
  w.write("body_size=" + std::to_string(r.body.size()) + "\n");
}

class TestServer {
 public:
  // Starts serving handler with options (address "127.0.0.1:0" unless one is given).
  explicit TestServer(http::Handler handler, server::ServerOptions options = {}) {
    if (options.address.empty()) options.address = "127.0.0.1:0";
    if (options.io_threads == 0) options.io_threads = 2;
    server_ = std::make_unique<server::Server>(options, std::move(handler));
    base::Error err = server_->listen();
    EXPECT_FALSE(err) << err.text();
    if (err) return;
    thread_ = std::thread([this] { run_error_ = server_->run(); });
  }
  // The same for a plain function with nothing to wait for.
  template <class F>
    requires std::is_void_v<std::invoke_result_t<F&, http::Response&, http::Request&>>
  explicit TestServer(F f, server::ServerOptions options = {})
      : TestServer(at_once(std::move(f)), std::move(options)) {}
  ~TestServer() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  uint16_t port() const { return server_->port(); }
  // Stops gracefully (see server::Server::shutdown) and waits until serving has ended.
  void shutdown(std::chrono::milliseconds grace) {
    server_->shutdown(grace);
    if (thread_.joinable()) thread_.join();
  }
  std::string url(const std::string& path = "/", bool tls = false) const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + path;
  }

 private:
  std::unique_ptr<server::Server> server_;
  std::thread thread_;
  base::Error run_error_;
};

// A fixture whose tests talk to one TestServer over TLS, with a throwaway certificate that goes
// with it: the suite's SetUp calls start().
class TlsServerTest : public testing::Test {
 protected:
  // Makes the certificate and serves handler (a Handler or a plain function) over TLS with
  // options, whose tls and file fields are filled in here.
  template <class H>
  void start(H handler, server::ServerOptions options = {}) {
    cert_ = testsupport::make_tls_cert();
    ASSERT_TRUE(cert_.ok()) << cert_.error;
    options.tls = true;
    options.cert_file = cert_.cert_file;
    options.key_file = cert_.key_file;
    server_ = std::make_unique<TestServer>(std::move(handler), std::move(options));
  }
  void TearDown() override {
    server_.reset();
    testsupport::remove_tls_cert(cert_);
  }
  std::string url(const std::string& path) const { return server_->url(path, true); }
  uint16_t port() const { return server_->port(); }

  testsupport::TlsCert cert_;
  std::unique_ptr<TestServer> server_;
};

// A connected loopback socket, closed when it goes.
class RawClient {
 public:
  explicit RawClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads what arrives until the server closes or nothing comes for quiet_ms.
  std::string read_all(int quiet_ms = 3000) {
    std::string out;
    char buf[65536];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, quiet_ms) <= 0) break;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  // Reads one whole response with a Content-Length body (HEAD: head only) within timeout_ms.
  std::string read_response(bool head_only = false, int timeout_ms = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[65536];
    for (;;) {
      size_t end = pending_.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t length = 0;
        if (!head_only) {
          std::string lower = pending_.substr(0, end);
          for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          size_t at = lower.find("\r\ncontent-length:");
          if (at != std::string::npos) length = std::stoul(lower.substr(at + 17));
        }
        if (pending_.size() >= end + 4 + length) {
          std::string one = pending_.substr(0, end + 4 + length);
          pending_.erase(0, end + 4 + length);
          return one;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) return "";
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) return "";
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        return "";
      }
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

  // Whether the server has closed the connection (waiting up to timeout_ms for it).
  bool closed_by_server(int timeout_ms = 3000) {
    if (closed_) return true;
    char buf[4096];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return closed_ = true;
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool closed_ = false;
  std::string pending_;
};

// The body of a raw response text (after the blank line).
inline std::string body_of(const std::string& response) {
  size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

// The status line of a raw response text.
inline std::string status_line(const std::string& response) {
  return response.substr(0, response.find("\r\n"));
}

// The value of the first field called name (any case) in the head of a raw response, or
// nothing ("<none>").
inline std::string field(const std::string& response, const std::string& name) {
  std::string head = response.substr(0, response.find("\r\n\r\n"));
  size_t at = head.find("\r\n");
  while (at != std::string::npos) {
    size_t start = at + 2;
    size_t end = head.find("\r\n", start);
    std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t colon = line.find(':');
    if (colon != std::string::npos && colon == name.size() &&
        strncasecmp(line.data(), name.data(), name.size()) == 0) {
      size_t v = line.find_first_not_of(' ', colon + 1);
      return v == std::string::npos ? "" : line.substr(v);
    }
    at = end;
  }
  return "<none>";
}

// Runs a shell command and gives its standard output.
inline std::string run_command(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace http_server_test
