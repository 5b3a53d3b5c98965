/*
 * Runs the server side of a TLS handshake on an accepted TCP socket, under a deadline, and then
 * hands the encrypted stream to the HTTP/2 server when ALPN chose "h2" and to the HTTP/1 server
 * otherwise. serve_tls creates one TlsHandshake per connection. The object is kept alive only by
 * the shared pointers captured in its timer and handshake callbacks. on_handshake is the single
 * exit: it cancels the timer and then either logs and closes the stream or moves the stream on.
 */
#include "http/tls_handshake.h"

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/log.h"
#include "http/http1_connection.h"
#include "http/http2_connection.h"
#include "http/tls_stream.h"

namespace http {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

namespace {

class TlsHandshake : public std::enable_shared_from_this<TlsHandshake> {
 public:
  // The stream must be built before timer_, because the timer takes the stream's executor.
  // Declaring stream_ ahead of timer_ gives that order.
  TlsHandshake(asio::ip::tcp::socket socket, std::shared_ptr<const ServerState> state,
               std::string remote_addr)
      : stream_(std::move(socket), state->tls.get()),
        state_(std::move(state)),
        remote_addr_(std::move(remote_addr)),
        timer_(stream_.get_executor()) {}

  void start() {
    if (!stream_.ok()) return;  // out of memory for the TLS object: drop the connection
    // A client that never finishes the handshake must not hold the connection for ever.
    timer_.expires_after(state_->options.header_timeout);
    // A cancelled wait completes with an error code, which is why on_handshake's cancel leaves the
    // stream alone here.
    timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec) return;
      self->timed_out_ = true;
      // Setting timed_out_ before closing makes on_handshake report the timeout instead of the
      // error the close produces.
      self->stream_.close();
    });
    stream_.async_handshake(
        [self = shared_from_this()](error_code ec, size_t) { self->on_handshake(ec); });
  }

 private:
  void on_handshake(error_code ec) {
    // Stops the deadline. If it already fired, timed_out_ is set and the branch below closes the
    // stream.
    timer_.cancel();
    if (ec || timed_out_) {
      std::string why = timed_out_                  ? "handshake timed out"
                        : ec == asio::error::eof     ? "EOF"
                                                     : ec.message();
      base::log::line("http: TLS handshake error from " + remote_addr_ + ": " + why);
      stream_.close();
      return;
    }
    // After the stream is moved out, this object owns nothing. It is freed once the handshake
    // callback's shared pointer goes away.
    if (alpn_protocol(stream_.native_handle()) == "h2")
      return serve_http2(std::move(stream_), state_, std::move(remote_addr_));
    serve_http1(std::move(stream_), state_, std::move(remote_addr_));
  }

  TlsStream stream_;
  std::shared_ptr<const ServerState> state_;
  std::string remote_addr_;
  asio::steady_timer timer_;
  bool timed_out_ = false;
};

}  // namespace

void serve_tls(asio::ip::tcp::socket socket, std::shared_ptr<const ServerState> state,
               std::string remote_addr) {
  // make_shared is needed because start calls shared_from_this, which requires the object to be
  // owned by a shared_ptr.
  std::make_shared<TlsHandshake>(std::move(socket), std::move(state), std::move(remote_addr))
      ->start();
}

}  // namespace http
