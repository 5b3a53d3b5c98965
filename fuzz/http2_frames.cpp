// HTTP/2 frames through the server's connection object, as a client would send them over TLS.
//
// Each run opens a socket pair, makes the TLS connection (a pre-shared key and no encryption,
// so the handshake costs next to nothing), hands the server side to the HTTP/2 connection and
// sends, after the connection preface and an empty SETTINGS frame, the input's bytes from the
// client side; what the server sends back is read and dropped. The event loop runs between the
// writes until nothing more happens, then the client ends its side and the loop runs the
// connection to its end.
//
// Input: a byte choosing how the rest is cut into writes (0: one write; n: writes of 8·n bytes,
// or fewer larger ones for a long input), then the frames.
//
// The handler answers by path: "/big" with 100 KiB (flow control, many DATA frames), "/slow"
// never (the client's reset or the connection's end cancels it), "/close" with a response that
// ends the connection, anything else with a short text naming the method and body size.

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fuzz_input.h"
#include "server/http2_connection.h"
#include "server/server_state.h"
#include "server/tls_stream.h"

namespace {

namespace asio = boost::asio;

constexpr std::array<unsigned char, 16> kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// No key exchange and no encryption: only the frames cost time. AES-GCM where a build of
// OpenSSL leaves the null suite out.
constexpr const char* kCiphers = "PSK-NULL-SHA256:PSK-AES128-GCM-SHA256:@SECLEVEL=0";
// Rounds of the event loop (each runs every ready handler) after one write, and at the end.
constexpr int kRounds = 64;
// Writes the input is cut into at most.
constexpr size_t kMaxWrites = 32;

unsigned server_psk(SSL*, const char*, unsigned char* psk, unsigned max) {
  if (max < kKey.size()) return 0;
  std::memcpy(psk, kKey.data(), kKey.size());
  return kKey.size();
}

unsigned client_psk(SSL*, const char*, char* identity, unsigned max_identity, unsigned char* psk,
                    unsigned max) {
  if (max < kKey.size() || max_identity < 2) return 0;
  std::memcpy(identity, "f", 2);
  std::memcpy(psk, kKey.data(), kKey.size());
  return kKey.size();
}

SSL_CTX* make_context(bool server) {
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (!ctx) fuzz::fail("no SSL_CTX");
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_set_cipher_list(ctx, kCiphers) != 1) fuzz::fail("no PSK cipher suite");
  if (server) {
    SSL_CTX_set_psk_server_callback(ctx, &server_psk);
  } else {
    SSL_CTX_set_psk_client_callback(ctx, &client_psk);
  }
  return ctx;
}

base::Task<void> answer(http::Response& w, http::Request& r) {
  if (r.path == "/slow") {
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await forever.async_wait(asio::use_awaitable);
  } else if (r.path == "/big") {
    w.headers.set("Content-Type", "application/octet-stream");
    w.write(std::string(100 * 1024, 'b'));
  } else if (r.path == "/close") {
    w.close = true;
    w.write("bye\n");
  } else {
    w.headers.set("Content-Type", "text/plain");
    w.write(r.method + " " + std::to_string(r.body.size()) + (r.body_too_large ? " too large\n" : "\n"));
  }
}

struct Setup {
  SSL_CTX* server_ctx = make_context(true);
  SSL_CTX* client_ctx = make_context(false);
  std::shared_ptr<const server::ServerState> state = [] {
    auto s = std::make_shared<server::ServerState>();
    s->options.tls = true;
    s->options.max_body_bytes = 16 * 1024;  // small, so the body bounds are reached
    s->options.max_concurrent_streams = 16;
    s->handler = &answer;
    return s;
  }();
};

const Setup& setup() {
  static const Setup s;
  return s;
}

// The client's end: a TLS connection over the other socket of the pair.
class Client {
 public:
  Client(SSL_CTX* ctx, int fd) : ssl_(SSL_new(ctx)), fd_(fd) {
    if (!ssl_ || SSL_set_fd(ssl_, fd) != 1) fuzz::fail("no client SSL");
    SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_connect_state(ssl_);
  }
  ~Client() {
    SSL_free(ssl_);
    ::close(fd_);
    ERR_clear_error();
  }

  // One handshake step; true once done.
  bool handshake() { return SSL_do_handshake(ssl_) == 1; }

  // Writes what it can of data; the bytes written.
  size_t write(std::string_view data) {
    if (data.empty()) return 0;
    int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
    if (n > 0) return static_cast<size_t>(n);
    ERR_clear_error();
    return 0;
  }

  // Reads and drops what the server sent; the bytes read.
  size_t drain() {
    std::array<char, 16 * 1024> sink;
    size_t total = 0;
    for (;;) {
      int n = SSL_read(ssl_, sink.data(), static_cast<int>(sink.size()));
      if (n <= 0) break;
      total += static_cast<size_t>(n);
    }
    ERR_clear_error();
    return total;
  }

  // The client is done sending.
  void end() { ::shutdown(fd_, SHUT_WR); }

 private:
  SSL* ssl_;
  int fd_;
};

// Runs the loop and reads the server's answers until neither moves any more.
void settle(asio::io_context& io, Client& client) {
  for (int i = 0; i < kRounds; ++i) {
    if (io.stopped()) io.restart();
    size_t ran = io.poll();
    size_t read = client.drain();
    if (ran == 0 && read == 0) return;
  }
}

}  // namespace

// Each run makes two TLS connections and an HTTP/2 session, which is mostly allocation: with
// AddressSanitizer's default quarantine of 256 MiB every run faults in fresh pages, at a third of
// the speed. A smaller one still catches a use after free within a run. (ASAN_OPTIONS overrides.)
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A peer that hung up is an error of the write, not the end of the process.
  ::signal(SIGPIPE, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Setup& s = setup();
  fuzz::Input in(data, size);
  size_t chunk = in.byte() * size_t{8};
  std::string_view frames = in.rest();
  // At most kMaxWrites writes: a run costs about as much as the bytes it sends.
  if (chunk == 0) chunk = frames.size();
  chunk = std::max(chunk, frames.size() / kMaxWrites + 1);

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) fuzz::fail("socketpair");
  asio::io_context io;
  Client client(s.client_ctx, fds[1]);
  {
    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.assign(asio::ip::tcp::v4(), fds[0], ec);
    if (ec) fuzz::fail("assign");
    server::TlsStream stream(std::move(socket), s.server_ctx);
    if (!stream.ok()) fuzz::fail("no server SSL");
    bool server_done = false, client_done = false;
    for (int i = 0; i < 16 && !(server_done && client_done); ++i) {
      if (!client_done) client_done = client.handshake();
      if (!server_done) {
        server::TlsStream::Step step = stream.handshake_step(ec);
        server_done = step == server::TlsStream::Step::done;
        if (server_done && ec) fuzz::fail("the TLS handshake failed");
      }
    }
    if (!server_done || !client_done) fuzz::fail("the TLS handshake did not finish");
    server::serve_http2(std::move(stream), s.state, "192.0.2.1");
  }

  // The preface: the magic and an empty SETTINGS frame.
  static constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\4\0\0\0\0\0";
  std::string_view preface(kPreface, sizeof kPreface - 1);
  client.write(preface);
  settle(io, client);
  while (!frames.empty()) {
    std::string_view piece = frames.substr(0, chunk);
    size_t written = 0;
    for (int tries = 0; written < piece.size() && tries < kRounds; ++tries) {
      written += client.write(piece.substr(written));
      settle(io, client);
    }
    if (written < piece.size()) break;  // the server stopped reading
    frames.remove_prefix(piece.size());
  }
  client.end();
  settle(io, client);
  // Whatever still waits (timers, a handler that never answers) is destroyed with the loop.
  return 0;
}
