#include "server/tls_stream.h"

#include <openssl/err.h>

#include <cerrno>
#include <climits>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

namespace server {

namespace asio = boost::asio;

namespace {

// What an OpenSSL call that did not succeed means for us. REQUIRES: errno as the call left it.
TlsStream::Step failed(SSL* ssl, int rc, TlsStream::error_code& ec) {
  int saved_errno = errno;
  switch (SSL_get_error(ssl, rc)) {
    case SSL_ERROR_WANT_READ:
      return TlsStream::Step::want_read;
    case SSL_ERROR_WANT_WRITE:
      return TlsStream::Step::want_write;
    case SSL_ERROR_ZERO_RETURN:
      ec = asio::error::eof;
      break;
    case SSL_ERROR_SYSCALL:
      ec = saved_errno != 0 ? TlsStream::error_code(saved_errno, boost::system::system_category())
                            : TlsStream::error_code(asio::error::eof);
      break;
    default:
      ec = TlsStream::error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category());
      break;
  }
  // The error queue is per thread and shared by every connection of this thread.
  ERR_clear_error();
  return TlsStream::Step::done;
}

int clamp_int(size_t n) { return n > INT_MAX ? INT_MAX : static_cast<int>(n); }

}  // namespace

TlsStream::TlsStream(asio::ip::tcp::socket socket, SSL_CTX* ctx) : socket_(std::move(socket)) {
  error_code ec;
  socket_.non_blocking(true, ec);
  if (ec) return;
  ssl_ = SSL_new(ctx);
  if (!ssl_) {
    ERR_clear_error();
    return;
  }
  if (SSL_set_fd(ssl_, static_cast<int>(socket_.native_handle())) != 1) {
    ERR_clear_error();
    SSL_free(ssl_);
    ssl_ = nullptr;
    return;
  }
  SSL_set_accept_state(ssl_);
}

TlsStream::~TlsStream() {
  if (ssl_) SSL_free(ssl_);
}

TlsStream::TlsStream(TlsStream&& other) noexcept
    : socket_(std::move(other.socket_)), ssl_(std::exchange(other.ssl_, nullptr)) {}

bool TlsStream::has_pending() const { return ssl_ && SSL_has_pending(ssl_) == 1; }

void TlsStream::shutdown_send() {
  if (ssl_ && socket_.is_open() && SSL_is_init_finished(ssl_)) {
    // One try: close_notify is a courtesy, and waiting for the socket would let a client that
    // stopped reading hold the connection.
    errno = 0;
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_send, ignored);
}

void TlsStream::close() {
  error_code ignored;
  socket_.close(ignored);
}

// OpenSSL keeps the descriptor's number, not the socket: once the socket is closed, that number
// may already belong to another connection or a file, so nothing may reach OpenSSL any more. A
// completion queued before the close still runs, with success, and must stop here.
bool TlsStream::closed(error_code& ec) const {
  if (socket_.is_open()) return false;
  ec = asio::error::bad_descriptor;
  return true;
}

TlsStream::Step TlsStream::handshake_step(error_code& ec) {
  ec = {};
  if (!ssl_ || closed(ec)) {
    ec = asio::error::bad_descriptor;
    return Step::done;
  }
  errno = 0;
  int rc = SSL_do_handshake(ssl_);
  if (rc == 1) return Step::done;
  return failed(ssl_, rc, ec);
}

TlsStream::Step TlsStream::read_step(void* data, size_t size, size_t& n, error_code& ec) {
  ec = {};
  n = 0;
  if (closed(ec)) return Step::done;
  if (size == 0) return Step::done;
  errno = 0;
  int rc = SSL_read(ssl_, data, clamp_int(size));
  if (rc > 0) {
    n = static_cast<size_t>(rc);
    return Step::done;
  }
  return failed(ssl_, rc, ec);
}

TlsStream::Step TlsStream::write_step(const void* data, size_t size, size_t& n, error_code& ec) {
  ec = {};
  n = 0;
  if (closed(ec)) return Step::done;
  if (size == 0) return Step::done;
  errno = 0;
  int rc = SSL_write(ssl_, data, clamp_int(size));
  if (rc > 0) {
    n = static_cast<size_t>(rc);
    return Step::done;
  }
  return failed(ssl_, rc, ec);
}

TlsStream::Step TlsStream::peek_step(error_code& ec) {
  ec = {};
  if (closed(ec)) return Step::done;
  char c;
  errno = 0;
  int rc = SSL_peek(ssl_, &c, 1);
  if (rc > 0) return Step::done;
  return failed(ssl_, rc, ec);
}

}  // namespace server
