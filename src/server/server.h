#pragma once
// The HTTP server: a TCP listener (plain or TLS), HTTP/1.1 and, over TLS, HTTP/2 chosen by ALPN.
// Each connection lives on one I/O thread, which reads its requests, runs their handlers as
// coroutines and writes the answers; nothing there blocks.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "base/error.h"
#include "http/handler.h"

namespace server {

struct ServerOptions {
  // "host:port"; an empty host means every interface, an empty address ":80" (":443" with TLS).
  std::string address;
  bool tls = false;
  std::string cert_file;  // PEM: certificate followed by its chain
  std::string key_file;   // PEM: private key
  // Bounds on what a client may send.
  size_t max_header_bytes = 64 * 1024;   // request line and headers together; 431 beyond
  size_t max_headers = 100;              // header fields; 431 beyond
  size_t max_target_bytes = 8 * 1024;    // request-target; 414 beyond
  size_t max_body_bytes = 1024 * 1024;   // beyond: Request::body_too_large, connection closed after
  // HTTP/2 streams open at once on one connection; a client going past it is refused.
  uint32_t max_concurrent_streams = 100;
  // Time limits, as the well-known servers set them by default. The header limit also bounds
  // a TLS handshake.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(60)};  // to receive a request head
  std::chrono::milliseconds body_timeout{std::chrono::seconds(60)};    // between two body reads
  // A whole request body must arrive within body_deadline of its head; a larger body may take
  // longer while it keeps coming at min_body_rate bytes a second on average since the head
  // (0: no longer). Past that the request is answered 408 (HTTP/2: then its stream is reset)
  // and an HTTP/1.1 connection closes.
  std::chrono::milliseconds body_deadline{std::chrono::seconds(60)};
  size_t min_body_rate = 1024;
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(75)};    // keep-alive, no request
  std::chrono::milliseconds send_timeout{std::chrono::seconds(60)};    // between two writes
  // I/O threads, each with its own event loop; 0 means one per core.
  unsigned io_threads = 0;
  // SO_REUSEPORT on the listener: a new process may listen on the same address before this one
  // stops. Off, a second server on a taken address fails with "address already in use".
  bool reuse_port = false;
};

// Connections open at one moment, by what they speak.
struct ConnectionCounts {
  size_t handshakes = 0;  // TLS handshakes under way
  size_t http1 = 0;
  size_t http2 = 0;
};

class Server {
 public:
  // Making a server sets SIGPIPE to be ignored for the process: a peer that hangs up is an
  // error of that connection's write, never the end of the process.
  Server(ServerOptions options, http::Handler handler);
  // Stops serving. Handlers still suspended are destroyed with their connections.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener, then (with TLS) loads the certificate and key. Errors use the
  // platform's wording, e.g. "listen tcp 127.0.0.1:8080: bind: address already in use".
  base::Error listen();
  // The bound port, once listen() succeeded (useful with port 0).
  uint16_t port() const;
  // Serves until stop() or a lasting accept failure; returns that failure (empty after stop()).
  // REQUIRES: listen() succeeded.
  base::Error run();
  // Stops serving; run() returns. Safe from any thread, also before run() starts.
  void stop();
  // Stops gracefully: accepts what is already queued on the listener, closes it, answers
  // requests already received and closes those connections after their answers (HTTP/1.1:
  // "Connection: close" on the last; HTTP/2: GOAWAY announced in two steps, every stream up to
  // the last one it names is answered). A connection waiting for a request gets a moment (1 s)
  // for it, then closes cleanly, before any byte of a request is read. run() returns once no
  // connection is left, or when grace has passed (then as stop()). Safe from any thread; a later
  // stop() ends at once.
  void shutdown(std::chrono::milliseconds grace);
  // Reads the certificate and key files again; new connections use the new pair, those made use
  // theirs. On an error (unreadable file, mismatched pair) the pair in service stays. Plain
  // servers: no effect. Safe from any thread.
  base::Error reload_tls();
  // The connections open now (any thread).
  ConnectionCounts connections() const;
  // The executor of the first I/O thread, for work that runs beside the connections (such as
  // the mail sender); its loop runs while run() does. Valid as long as the server lives.
  boost::asio::any_io_executor executor() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Raises the soft limit on open files to the hard limit, so many idle keep-alive connections
// fit. Call once at start-up, before serving.
base::Error raise_open_file_limit();

}  // namespace server
