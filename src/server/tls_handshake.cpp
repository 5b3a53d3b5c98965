#include "server/tls_handshake.h"

#include <sys/socket.h>

#include <string_view>

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/log.h"
#include "server/connection_registry.h"
#include "server/http1_connection.h"
#include "server/http2_connection.h"
#include "server/tls_stream.h"

namespace server {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

namespace {

class TlsHandshake : public std::enable_shared_from_this<TlsHandshake>, public Drainable {
 public:
  TlsHandshake(asio::ip::tcp::socket socket, std::shared_ptr<const ServerState> state,
               std::string remote_addr)
      : stream_(std::move(socket), state->current_tls().get()),
        state_(std::move(state)),
        remote_addr_(std::move(remote_addr)),
        timer_(stream_.get_executor()) {}

  void start() {
    if (!stream_.ok()) return;  // out of memory for the TLS object: drop the connection
    // A client that never finishes the handshake must not hold the connection for ever.
    timer_.expires_after(state_->options.header_timeout);
    timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec) return;
      self->timed_out_ = true;
      self->stream_.close();
    });
    stream_.socket().async_wait(
        asio::socket_base::wait_read,
        [self = shared_from_this()](error_code ec) { self->on_first_bytes(ec); });
  }

  // A handshake under way finishes; the connection it becomes is drained by itself.
  void drain() override {}

 private:
  // A plain HTTP request on the TLS port gets a plain answer saying so, not a TLS alert that
  // a browser would show as gibberish.
  void on_first_bytes(error_code ec) {
    // The time limit may have closed the socket while this wait's success was queued.
    if (ec || timed_out_) return on_handshake(ec);
    char head[5];
    ssize_t n = ::recv(stream_.socket().native_handle(), head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(sizeof head) && looks_like_http(std::string_view(head, 5))) {
      timer_.cancel();
      static constexpr std::string_view kAnswer =
          "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
      // Best effort, without waiting: the answer fits any socket buffer.
      ::send(stream_.socket().native_handle(), kAnswer.data(), kAnswer.size(),
             MSG_DONTWAIT | MSG_NOSIGNAL);
      base::log::line("http: TLS handshake error from " + remote_addr_ +
                      ": client sent an HTTP request to an HTTPS server");
      stream_.socket().shutdown(asio::socket_base::shutdown_send, ec);
      stream_.close();
      return;
    }
    stream_.async_handshake(
        [self = shared_from_this()](error_code hs_ec, size_t) { self->on_handshake(hs_ec); });
  }

  static bool looks_like_http(std::string_view head) {
    for (std::string_view method : {"GET /", "HEAD ", "POST ", "PUT /", "OPTIO", "DELET", "PATCH",
                                    "CONNE", "TRACE"})
      if (head == method.substr(0, 5)) return true;
    return false;
  }

  void on_handshake(error_code ec) {
    timer_.cancel();
    if (ec || timed_out_) {
      std::string why = timed_out_                  ? "handshake timed out"
                        : ec == asio::error::eof     ? "EOF"
                                                     : ec.message();
      base::log::line("http: TLS handshake error from " + remote_addr_ + ": " + why);
      stream_.close();
      return;
    }
    if (alpn_protocol(stream_.native_handle()) == "h2")
      return serve_http2(std::move(stream_), state_, std::move(remote_addr_));
    serve_http1(std::move(stream_), state_, std::move(remote_addr_));
  }

  TlsStream stream_;
  std::shared_ptr<const ServerState> state_;
  std::string remote_addr_;
  asio::steady_timer timer_;
  bool timed_out_ = false;
  Registration registration_{this, Protocol::handshake};
};

}  // namespace

void serve_tls(asio::ip::tcp::socket socket, std::shared_ptr<const ServerState> state,
               std::string remote_addr) {
  std::make_shared<TlsHandshake>(std::move(socket), std::move(state), std::move(remote_addr))
      ->start();
}

}  // namespace server
