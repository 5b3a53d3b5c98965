#pragma once
// A TLS stream over a non-blocking TCP socket: OpenSSL reads and writes the socket itself and we
// wait for readiness with Asio. Unlike a memory-BIO stream it keeps no buffers of its own, so an
// idle connection costs little more than its OpenSSL object (whose buffers are released when idle).
// One read and one write may be in progress at once (HTTP/2 needs both); all calls on one
// stream come from one thread.

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

namespace server {

class TlsStream {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  using error_code = boost::system::error_code;

  // Takes the accepted socket; the SSL object is made from ctx. ok() tells whether that worked.
  TlsStream(boost::asio::ip::tcp::socket socket, SSL_CTX* ctx);
  ~TlsStream();
  TlsStream(TlsStream&& other) noexcept;
  TlsStream& operator=(TlsStream&&) = delete;

  bool ok() const { return ssl_ != nullptr; }
  executor_type get_executor() { return socket_.get_executor(); }
  boost::asio::ip::tcp::socket& socket() { return socket_; }
  SSL* native_handle() { return ssl_; }
  // Whether bytes wait inside OpenSSL (decrypted, or read ahead from the socket), so a read
  // may complete without the socket becoming readable.
  bool has_pending() const;

  // Sends close_notify if the socket takes it at once, then shuts the sending side down.
  void shutdown_send();
  // Closes the socket; operations in progress complete with operation_aborted.
  void close();

  // The server side of the handshake. Handler: void(error_code, size_t) (the size is 0).
  template <class Token>
  auto async_handshake(Token&& token);
  // Handler: void(error_code, size_t); reads at least one byte, or fails (eof at the end).
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token);
  // Handler: void(error_code, size_t); writes at least one byte of the first buffer, or fails.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token);

  // One attempt at an OpenSSL call: done (result in ec and n), or waiting for the socket.
  enum class Step { done, want_read, want_write };
  // Sets ec and answers true once the socket is closed.
  bool closed(error_code& ec) const;
  Step handshake_step(error_code& ec);
  Step read_step(void* data, size_t size, size_t& n, error_code& ec);
  Step write_step(const void* data, size_t size, size_t& n, error_code& ec);
  // Whether application data can be read without taking it: done with no error when there is
  // some (it stays for the next read), done with ec at the peer's end or an error.
  Step peek_step(error_code& ec);

 private:
  template <class Buffer, class Call>
  struct Op;

  boost::asio::ip::tcp::socket socket_;
  SSL* ssl_ = nullptr;
};

// Retries one OpenSSL call until it is done, waiting for the socket in between. A call that is
// done at once still completes through the executor, never inside the initiating function.
template <class Buffer, class Call>
struct TlsStream::Op {
  TlsStream* stream;
  Buffer buffer;
  Call call;  // Step(TlsStream&, Buffer, size_t& n, error_code& ec)
  enum { fresh, waiting, finished } state = fresh;
  error_code result;
  size_t transferred = 0;

  template <class Self>
  void operator()(Self& self, error_code ec = {}) {
    if (state == finished) return self.complete(result, transferred);
    if (ec) return self.complete(ec, 0);
    Step step = call(*stream, buffer, transferred, result);
    if (step == Step::done) {
      if (state == waiting) return self.complete(result, transferred);
      state = finished;
      return boost::asio::post(stream->get_executor(), std::move(self));
    }
    state = waiting;
    stream->socket_.async_wait(step == Step::want_read ? boost::asio::socket_base::wait_read
                                                       : boost::asio::socket_base::wait_write,
                               std::move(self));
  }
};

namespace tls_detail {

template <class Buffers>
boost::asio::mutable_buffer first_mutable(const Buffers& buffers) {
  for (auto it = boost::asio::buffer_sequence_begin(buffers);
       it != boost::asio::buffer_sequence_end(buffers); ++it) {
    boost::asio::mutable_buffer b(*it);
    if (b.size() > 0) return b;
  }
  return {};
}

template <class Buffers>
boost::asio::const_buffer first_const(const Buffers& buffers) {
  for (auto it = boost::asio::buffer_sequence_begin(buffers);
       it != boost::asio::buffer_sequence_end(buffers); ++it) {
    boost::asio::const_buffer b(*it);
    if (b.size() > 0) return b;
  }
  return {};
}

}  // namespace tls_detail

template <class Token>
auto TlsStream::async_handshake(Token&& token) {
  auto call = [](TlsStream& s, int, size_t&, error_code& ec) { return s.handshake_step(ec); };
  return boost::asio::async_compose<Token, void(error_code, size_t)>(
      Op<int, decltype(call)>{this, 0, call}, token, socket_);
}

template <class MutableBuffers, class Token>
auto TlsStream::async_read_some(const MutableBuffers& buffers, Token&& token) {
  auto call = [](TlsStream& s, boost::asio::mutable_buffer b, size_t& n, error_code& ec) {
    return s.read_step(b.data(), b.size(), n, ec);
  };
  return boost::asio::async_compose<Token, void(error_code, size_t)>(
      Op<boost::asio::mutable_buffer, decltype(call)>{this, tls_detail::first_mutable(buffers),
                                                      call},
      token, socket_);
}

template <class ConstBuffers, class Token>
auto TlsStream::async_write_some(const ConstBuffers& buffers, Token&& token) {
  auto call = [](TlsStream& s, boost::asio::const_buffer b, size_t& n, error_code& ec) {
    return s.write_step(b.data(), b.size(), n, ec);
  };
  return boost::asio::async_compose<Token, void(error_code, size_t)>(
      Op<boost::asio::const_buffer, decltype(call)>{this, tls_detail::first_const(buffers), call},
      token, socket_);
}

}  // namespace server
