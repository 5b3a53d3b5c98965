#include "server/http1_connection.h"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <type_traits>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "base/log.h"
#include "base/read_at.h"
#include "server/connection_registry.h"
#include "server/deadline.h"
#include "server/handler_call.h"
#include "server/linger.h"
#include "server/http1_parser.h"
#include "server/server_response.h"
#include "server/server_socket.h"
#include "server/server_target.h"

namespace server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// Small bodies leave in the same write as the head: one system call, one TLS record.
constexpr size_t kInlineBodyBytes = 16 * 1024;
// A file body is read and sent this much at a time, so a large file never sits in memory.
constexpr size_t kFileChunkBytes = 64 * 1024;
// Over plain TCP the kernel sends it, up to this much a call.
constexpr size_t kSendfileBytes = 1024 * 1024;
// An idle plain connection reads into this much; the head of a request continues from there.
constexpr size_t kIdleReadBytes = 1024;
// A connection waiting for a request while the server stops (its first, or the next on a kept
// connection) has this long to send it. A client with requests to make sends the next one as
// soon as it has the last answer, and gets it answered (with "Connection: close"); closing at
// once would race with it, and lose the request it already sent.
constexpr std::chrono::milliseconds kDrainWait{1000};

using Clock = std::chrono::steady_clock;

tcp::socket& lowest(tcp::socket& s) { return s; }
tcp::socket& lowest(TlsStream& s) { return s.socket(); }
bool has_pending(tcp::socket&) { return false; }
bool has_pending(TlsStream& s) { return s.has_pending(); }
void shutdown_send(tcp::socket& s) {
  error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
}
void shutdown_send(TlsStream& s) { s.shutdown_send(); }

std::string serialize_head(const http::Response& w, bool keep_alive, bool http10) {
  std::string head;
  head.reserve(256);
  head += "HTTP/1.1 ";
  head += std::to_string(w.status);
  head += ' ';
  head += reason_phrase(w.status);
  head += "\r\n";
  for (const http::Header& h : w.headers) {
    head += h.name;
    head += ": ";
    head += h.value;
    head += "\r\n";
  }
  if (!keep_alive) {
    head += "Connection: close\r\n";
  } else if (http10) {
    head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";
  return head;
}

// What the client's side of a connection shows while a handler runs: bytes of a further
// request, nothing yet, or its end (or an error).
enum class Peek { data, nothing, gone };

Peek peek_client(tcp::socket& s) {
  char c;
  ssize_t n = ::recv(s.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return Peek::data;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Peek::nothing;
  return Peek::gone;
}

Peek peek_client(TlsStream& s) {
  error_code ec;
  switch (s.peek_step(ec)) {
    case TlsStream::Step::done:
      return ec ? Peek::gone : Peek::data;
    case TlsStream::Step::want_read:
    case TlsStream::Step::want_write:
      break;
  }
  return Peek::nothing;
}

// Whether the client has sent bytes the server has not read yet (for TLS, still encrypted).
bool bytes_waiting(tcp::socket& s) {
  char c;
  return ::recv(s.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// Host values: a registered name, an IPv4 address or a bracketed IPv6 one, and a port.
bool valid_host(std::string_view host) {
  for (unsigned char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) ok = std::string_view("-._~!$&'()*+,;=:[]%").find(static_cast<char>(c)) !=
                  std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Whether the start of a header that went over the header limit is a request line whose
// target alone is too long (414 rather than 431).
bool long_target(std::string_view head, size_t max_target) {
  size_t sp = head.find(' ');
  if (sp == std::string_view::npos) return false;
  std::string_view rest = head.substr(sp + 1);
  size_t end = rest.find_first_of(" \r\n");
  return (end == std::string_view::npos ? rest.size() : end) > max_target;
}

bool is_parse_error(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category();
}

template <class Stream>
class Http1Connection : public std::enable_shared_from_this<Http1Connection<Stream>>,
                        public Drainable {
 public:
  Http1Connection(Stream stream, std::shared_ptr<const ServerState> state, std::string remote_addr)
      : stream_(std::move(stream)),
        state_(std::move(state)),
        remote_addr_(std::move(remote_addr)),
        deadline_(lowest(stream_).get_executor()),
        buffer_(state_->limits.max_header_bytes + 4096) {}

  void start() {
    first_due_ = Clock::now() + state_->options.header_timeout;
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      // Writes are tried at once and only wait when the socket takes nothing (see do_write).
      error_code ec;
      stream_.non_blocking(true, ec);
      if (ec) return close_now();
    }
    do_wait_request();
  }

  // The server stops: a connection waiting for a request gets a moment for it (see kDrainWait)
  // and then closes cleanly, one with a request in hand answers it and then closes. Either way
  // the last answer says "Connection: close".
  void drain() override {
    if (!idle_) return;
    arm_idle(std::min(deadline_.expiry(), Clock::now() + kDrainWait));
  }

 private:
  // Deadlines: one for whatever the connection waits for; when it passes the socket is closed
  // and the pending operation ends with an error.
  void arm(std::chrono::milliseconds limit) {
    deadline_.arm(limit, [self = this->shared_from_this()] { self->close_now(); });
  }
  // The wait for a request of which no byte is in hand; when it passes the connection closes
  // cleanly (see close_idle).
  void arm_idle(Clock::time_point when) {
    deadline_.arm_at(when, [self = this->shared_from_this()] { self->close_idle(); });
  }
  // The wait for the rest of a request body: the limit between two reads, or the one on the whole
  // body (server::body_due), whichever comes first. Either passing is answered 408.
  void arm_body() {
    const ServerOptions& o = state_->options;
    Clock::time_point due =
        server::body_due(head_end_, request_.body.size(), o.body_deadline, o.min_body_rate);
    deadline_.arm_at(std::min(Clock::now() + o.body_timeout, due),
                     [self = this->shared_from_this()] { self->on_body_late(); });
  }
  void on_body_late() {
    body_late_ = true;
    error_code ignored;
    lowest(stream_).cancel(ignored);  // the read under way ends, and on_read_body answers
  }
  void arm_send() {
    deadline_.arm_send(lowest(stream_), state_->options.send_timeout,
                       [self = this->shared_from_this()] { self->close_now(); });
  }
  // Also how a connection error ends the connection: quietly, as clients going away is ordinary.
  void close_now() {
    error_code ignored;
    deadline_.clear();
    lowest(stream_).close(ignored);
  }

  // Waiting for a request without a byte of it in hand: over plain TCP a read into a small
  // buffer, over TLS a wait for the socket to become readable, so that an idle TLS connection
  // holds no buffer. The first request must arrive within the header limit, later ones within
  // the idle limit.
  void do_wait_request() {
    if (buffer_.size() > 0 || has_pending(stream_)) {
      if (first_request_) deadline_.arm_at(first_due_, [self = this->shared_from_this()] {
        self->close_now();
      });
      else arm(state_->options.header_timeout);
      return do_read_header();
    }
    Clock::time_point due =
        first_request_ ? first_due_ : Clock::now() + state_->options.idle_timeout;
    if (state_->draining) due = std::min(due, Clock::now() + kDrainWait);
    arm_idle(due);
    idle_ = true;
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      // Plain TCP: read straight away into a small buffer. Asio knows whether the last read
      // emptied the socket, so this costs no system call until the client sends, where
      // waiting for readiness would re-arm the descriptor (one epoll_ctl per request).
      stream_.async_read_some(buffer_.prepare(kIdleReadBytes),
                              [self = this->shared_from_this()](error_code ec, size_t n) {
                                self->buffer_.commit(n);
                                self->on_readable(ec);
                              });
    } else {
      // TLS: no buffer while idle; OpenSSL releases its own too.
      lowest(stream_).async_wait(
          tcp::socket::wait_read,
          [self = this->shared_from_this()](error_code ec) { self->on_readable(ec); });
    }
  }

  void on_readable(error_code ec) {
    idle_ = false;
    if (closing_idle_) {
      closing_idle_ = false;
      // The wait was cancelled to close; unless a request came just before, close cleanly.
      if (ec == asio::error::operation_aborted) return do_close();
    }
    if (ec) return close_now();
    if (first_request_) {
      deadline_.arm_at(first_due_, [self = this->shared_from_this()] { self->close_now(); });
    } else {
      arm(state_->options.header_timeout);
    }
    do_read_header();
  }

  // The wait for a request passed (the idle limit, or the moment a stopping server gives). No
  // byte of a request has been read, so the connection ends with a clean close the client can
  // tell from a lost answer: sending side first (FIN, over TLS after close_notify), then what
  // still comes is dropped for a moment. A request already arriving is read and answered instead.
  void close_idle() {
    if (!idle_) return close_now();
    if (bytes_waiting(lowest(stream_))) {
      // The wait ends on its own in a moment; the head then has its usual limit.
      arm(state_->options.header_timeout);
      return;
    }
    closing_idle_ = true;
    error_code ignored;
    lowest(stream_).cancel(ignored);  // on_readable closes
  }

  void do_read_header() {
    parser_.emplace(request_, state_->limits);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = this->shared_from_this()](error_code ec, size_t) {
                               self->on_read_header(ec);
                             });
  }

  void on_read_header(error_code ec) {
    if (ec) {
      if (parser_->rejection() == Rejection::target_too_long) return answer_error(414, "");
      if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
        std::string_view head(static_cast<const char*>(buffer_.data().data()), buffer_.size());
        bool target = !parser_->request_line_done() &&
                      long_target(head, state_->limits.max_target_bytes);
        return answer_error(target ? 414 : 431, "");
      }
      if (ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
          is_parse_error(ec))
        return answer_error(400, "");
      return close_now();
    }
    if (parser_->version() / 10 != 1) return answer_error(505, "unsupported protocol version");
    request_.http_version = parser_->version() == 10 ? 10 : 11;
    request_.tls = std::is_same_v<Stream, TlsStream>;
    request_.remote_addr = remote_addr_;
    head_end_ = Clock::now();

    std::optional<RequestTarget> target = parse_request_target(request_.target);
    if (!target) return answer_error(400, "");
    request_.path = std::move(target->path);
    request_.raw_path = std::move(target->raw_path);
    request_.query = std::move(target->query);

    std::vector<std::string_view> hosts = request_.headers.values("Host");
    if (hosts.size() > 1) return answer_error(400, "too many Host headers");
    if (hosts.empty() && request_.http_version == 11 && target->authority.empty())
      return answer_error(400, "missing required Host header");
    if (!hosts.empty() && !valid_host(hosts[0])) return answer_error(400, "malformed Host header");
    request_.host = !target->authority.empty() ? target->authority
                                               : std::string(hosts.empty() ? "" : hosts[0]);

    bool expect_continue = false;
    if (request_.http_version == 11 && request_.headers.has("Expect")) {
      if (!http::iequals(request_.headers.value("Expect"), "100-continue"))
        return answer_error(417, "");
      expect_continue = true;
    }

    if (parser_->is_done()) return dispatch();
    auto length = parser_->content_length();
    if (length && *length > state_->limits.max_body_bytes) {
      request_.body_too_large = true;
      return dispatch();
    }
    if (expect_continue && buffer_.size() == 0) return do_write_continue();
    do_read_body();
  }

  void do_write_continue() {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    arm_send();
    asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = this->shared_from_this()](error_code ec, size_t) {
                        if (ec) return self->close_now();
                        self->do_read_body();
                      });
  }

  void do_read_body() {
    parser_->eager(true);
    arm_body();
    async_read_body_some(stream_, buffer_, *parser_,
                         [self = this->shared_from_this()](error_code ec, size_t) {
                           self->on_read_body(ec);
                         });
  }

  void on_read_body(error_code ec) {
    if (body_late_) return answer_error(408, "");
    if (ec == bhttp::error::body_limit && parser_->rejection() == Rejection::body_too_large) {
      request_.body_too_large = true;
      return dispatch();
    }
    if (ec == bhttp::error::buffer_overflow) return answer_error(431, "");
    if (ec && ec != bhttp::error::partial_message && is_parse_error(ec))
      return answer_error(400, "");
    if (ec) return close_now();
    if (parser_->is_done()) return dispatch();
    do_read_body();
  }

  // The handler runs here, on this connection's thread, as a coroutine; the connection waits
  // for it without a deadline, since a slow handler is not the client's doing. Meanwhile a
  // client that goes away cancels it.
  void dispatch() {
    keep_alive_ = parser_->keep_alive() && !request_.body_too_large;
    request_.connection_record = record_;
    deadline_.clear();
    if (state_->handler.answers_now(request_)) return answer_at_once();
    handling_ = true;
    ++generation_;
    server::spawn_handler(lowest(stream_).get_executor(), state_->handler, response_, request_,
                          signal_, [self = this->shared_from_this()](std::exception_ptr e) {
                            self->on_handled(e);
                          });
    // Watching the client's end costs a system call. Queued behind the handler's first run, so
    // a handler that answers without waiting (a file, a cached page) has finished by then.
    asio::post(lowest(stream_).get_executor(), [self = this->shared_from_this(), g = generation_] {
      if (self->handling_ && self->generation_ == g) self->watch_client();
    });
  }

  // Only while no byte of a further request is in hand: bytes that came are a pipelined
  // request, read once this one is answered, and say nothing of the client's end.
  void watch_client() {
    if (buffer_.size() > 0 || has_pending(stream_)) return;
    lowest(stream_).async_wait(tcp::socket::wait_read,
                               [self = this->shared_from_this(), g = generation_](error_code ec) {
                                 self->on_client_readable(ec, g);
                               });
  }

  void on_client_readable(error_code ec, uint64_t generation) {
    if (generation != generation_ || !handling_) return;  // that handler has finished
    if (!ec) {
      switch (peek_client(stream_)) {
        case Peek::data:
          return;
        case Peek::nothing:
          return watch_client();
        case Peek::gone:
          break;
      }
    }
    // The client closed or the connection broke: nobody will read the answer.
    cancelled_ = true;
    close_now();
    signal_.emit(asio::cancellation_type::terminal);
  }

  // A request the handler answers within the call (a file): no coroutine, no executor turn,
  // and no watch for the client's end.
  void answer_at_once() {
    std::exception_ptr error;
    try {
      state_->handler.answer_now(response_, request_);
    } catch (...) {
      error = std::current_exception();
    }
    on_handled(error);
  }

  void on_handled(std::exception_ptr error) {
    handling_ = false;
    if (cancelled_) return;  // the client is gone: nothing to send, the connection ends
    error_code ignored;
    lowest(stream_).cancel(ignored);  // the watch for the client's end
    if (error) server::answer_handler_failure(error, response_, request_);
    finish_response(response_, request_);
    // A stopping server keeps the connection only for a further request already arriving; the
    // last answer says "Connection: close".
    if (response_.close || (state_->draining && !further_request_in_hand())) keep_alive_ = false;
    head_ = serialize_head(response_, keep_alive_, request_.http_version == 10);
    if (!response_.file && response_.body.size() <= kInlineBodyBytes) {
      head_ += response_.body;
      response_.body.clear();
    } else if (response_.file && response_.file->length <= kInlineBodyBytes) {
      inline_small_file();
    }
    do_write();
  }

  bool further_request_in_hand() {
    return buffer_.size() > 0 || has_pending(stream_) || bytes_waiting(lowest(stream_));
  }

  // A small file is read into the same write as the head. When the read comes up short the file
  // stays, and the write finds it short and closes.
  void inline_small_file() {
    const http::FileBody& f = *response_.file;
    size_t head_size = head_.size();
    head_.resize(head_size + static_cast<size_t>(f.length));
    ssize_t n = base::read_at(*f.fd, head_.data() + head_size, static_cast<size_t>(f.length), f.offset);
    if (n != static_cast<ssize_t>(f.length)) {
      head_.resize(head_size);
      return;
    }
    response_.file.reset();
  }

  void answer_error(int code, std::string_view detail) {
    deadline_.clear();
    body_late_ = false;
    response_ = server::error_answer(code, detail);
    response_.headers.set("Content-Length", std::to_string(response_.body.size()));
    response_.headers.set("Date", http_date_now());
    head_ = serialize_head(response_, false, false) + response_.body;
    response_.body.clear();
    keep_alive_ = false;
    do_write();
  }

  // Writing: the head, then the in-memory body or the file range a chunk at a time. Each write
  // is tried at once; only when the socket takes nothing does the connection wait, under the
  // send deadline (so an answer that fits the socket costs no timer and no ioctl). Each wait
  // that ends in progress resets that deadline, so a slow reader that keeps reading is served
  // to the end.
  void do_write() {
    base::log::flush_thread();  // what was logged for this answer is out before it is
    for (;;) {
      std::array<asio::const_buffer, 2> out;  // unused places stay empty buffers
      size_t count = 0;
      if (head_sent_ < head_.size())
        out[count++] = asio::buffer(head_.data() + head_sent_, head_.size() - head_sent_);
      if (body_sent_ < response_.body.size()) {
        out[count++] =
            asio::buffer(response_.body.data() + body_sent_, response_.body.size() - body_sent_);
      }
      if (count == 0 && chunk_sent_ < chunk_.size())
        out[count++] = asio::buffer(chunk_.data() + chunk_sent_, chunk_.size() - chunk_sent_);
      if (count == 0) {
        if (response_.file && file_sent_ < response_.file->length) {
          if constexpr (std::is_same_v<Stream, tcp::socket>) return do_sendfile();
          if (!read_file_chunk()) return close_now();
          continue;
        }
        return on_response_sent();
      }
      error_code ec;
      size_t n = write_now(out, ec);
      if (!ec && n > 0) {
        sent(n);
        continue;
      }
      if (ec && ec != asio::error::would_block) return close_now();
      arm_send();
      stream_.async_write_some(out, [self = this->shared_from_this()](error_code wec, size_t wn) {
        self->on_write(wec, wn);
      });
      return;
    }
  }

  // One attempt without waiting: the bytes taken, or would_block, or the connection's error.
  size_t write_now(const std::array<asio::const_buffer, 2>& out, error_code& ec) {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      return stream_.write_some(out, ec);  // non-blocking (see start)
    } else {
      // The first buffer is never empty (do_write fills them in order); OpenSSL takes one.
      size_t n = 0;
      if (stream_.write_step(out[0].data(), out[0].size(), n, ec) != TlsStream::Step::done)
        ec = asio::error::would_block;
      return n;
    }
  }

  void on_write(error_code ec, size_t n) {
    if (ec) return close_now();
    sent(n);
    do_write();
  }

  void sent(size_t n) {
    size_t head_part = std::min(n, head_.size() - head_sent_);
    head_sent_ += head_part;
    n -= head_part;
    size_t body_part = std::min(n, response_.body.size() - body_sent_);
    body_sent_ += body_part;
    n -= body_part;
    chunk_sent_ += n;
  }

  // Plain TCP: the kernel copies the file range to the socket itself. A few rounds at a time,
  // so one large file does not hold the thread from the other connections.
  void do_sendfile() {
    const http::FileBody& f = *response_.file;
    tcp::socket& socket = lowest(stream_);  // non-blocking since start
    for (int round = 0; round < 4; ++round) {
      uint64_t left = f.length - file_sent_;
      if (left == 0) return on_response_sent();
      off_t offset = static_cast<off_t>(f.offset + file_sent_);
      ssize_t n = ::sendfile(socket.native_handle(), *f.fd, &offset,
                             static_cast<size_t>(std::min<uint64_t>(left, kSendfileBytes)));
      if (n > 0) {
        file_sent_ += static_cast<uint64_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        arm_send();
        socket.async_wait(tcp::socket::wait_write,
                          [self = this->shared_from_this()](error_code wait_ec) {
                            if (wait_ec) return self->close_now();
                            self->do_sendfile();
                          });
        return;
      }
      return close_now();  // the file ended early or failed: the length cannot be kept
    }
    asio::post(socket.get_executor(), [self = this->shared_from_this()] { self->do_sendfile(); });
  }

  // Reads the next piece of the file range; false when the file ended early or failed (the
  // promised length cannot be kept, so the connection must end).
  bool read_file_chunk() {
    const http::FileBody& f = *response_.file;
    size_t want = static_cast<size_t>(std::min<uint64_t>(kFileChunkBytes, f.length - file_sent_));
    chunk_.resize(want);
    ssize_t n = base::read_at(*f.fd, chunk_.data(), want, f.offset + file_sent_);
    if (n <= 0) return false;
    chunk_.resize(static_cast<size_t>(n));
    chunk_sent_ = 0;
    file_sent_ += static_cast<uint64_t>(n);
    return true;
  }

  void on_response_sent() {
    if (!keep_alive_) return do_close();
    reset_for_next();
    // An idle connection keeps at most a small read buffer (none over TLS).
    if (buffer_.size() == 0 &&
        (!std::is_same_v<Stream, tcp::socket> || buffer_.capacity() > kIdleReadBytes))
      buffer_.shrink_to_fit();
    do_wait_request();
  }

  void reset_for_next() {
    first_request_ = false;
    parser_.reset();
    request_ = http::Request{};
    response_ = http::Response{};
    head_ = std::string();
    chunk_ = std::string();
    head_sent_ = body_sent_ = chunk_sent_ = 0;
    file_sent_ = 0;
  }

  // The last answer is out: stop sending, drop what the client still sends for a moment, close.
  void do_close() {
    shutdown_send(stream_);
    arm(kLingerTime);
    buffer_.clear();
    do_linger();
  }

  void do_linger() {
    lowest(stream_).async_read_some(
        buffer_.prepare(4096), [self = this->shared_from_this()](error_code ec, size_t n) {
          self->lingered_ += n;
          if (ec || self->lingered_ > kLingerBytes) return self->close_now();
          self->do_linger();
        });
  }

  Stream stream_;
  std::shared_ptr<const ServerState> state_;
  std::string remote_addr_;
  server::Deadline deadline_;
  beast::flat_buffer buffer_;
  std::optional<Http1Parser> parser_;
  http::Request request_;
  http::Response response_;
  // The application's record of this connection, shared by its requests (see
  // Request::connection_record).
  std::shared_ptr<std::any> record_ = std::make_shared<std::any>();
  bool first_request_ = true;
  bool keep_alive_ = false;
  // The handler of the current request: whether it runs, its cancellation, and a count that
  // tells a stale watch of an earlier request's client from the current one.
  asio::cancellation_signal signal_;
  bool handling_ = false;
  bool cancelled_ = false;
  uint64_t generation_ = 0;
  // What goes out: the head (with a small body), the in-memory body, the file chunk in hand.
  std::string head_;
  std::string chunk_;
  size_t head_sent_ = 0;
  size_t body_sent_ = 0;
  size_t chunk_sent_ = 0;
  uint64_t file_sent_ = 0;
  size_t lingered_ = 0;
  bool idle_ = false;  // waiting for a request without a byte of it
  bool closing_idle_ = false;  // that wait is being cancelled to close (see close_idle)
  Clock::time_point first_due_;  // the first request's head must be in by then
  Clock::time_point head_end_;   // when the current request's head was read
  bool body_late_ = false;       // its body passed its limit (see arm_body)
  Registration registration_{this, Protocol::http1};
};

}  // namespace

void serve_http1(tcp::socket socket, std::shared_ptr<const ServerState> state,
                 std::string remote_addr) {
  std::make_shared<Http1Connection<tcp::socket>>(std::move(socket), std::move(state),
                                                 std::move(remote_addr))
      ->start();
}

void serve_http1(TlsStream stream, std::shared_ptr<const ServerState> state,
                 std::string remote_addr) {
  std::make_shared<Http1Connection<TlsStream>>(std::move(stream), std::move(state),
                                               std::move(remote_addr))
      ->start();
}

}  // namespace server
