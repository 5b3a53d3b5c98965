#include "server/http2_connection.h"

#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "base/log.h"
#include "base/read_at.h"
#include "base/strings.h"
#include "server/connection_registry.h"
#include "server/deadline.h"
#include "server/handler_call.h"
#include "server/linger.h"
#include "server/server_response.h"
#include "server/server_socket.h"
#include "server/server_target.h"

namespace server {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

namespace {

// Reads go into one buffer per I/O thread and straight into nghttp2, so an idle connection
// holds no read buffer of its own.
constexpr size_t kReadBytes = 16 * 1024;
// Reads handled before other connections of the thread get a turn.
constexpr int kReadsPerTurn = 8;
// Frames gathered into one write.
constexpr size_t kWriteBatchBytes = 64 * 1024;
// Per-stream receive window: a form or webhook body arrives without waiting for updates.
constexpr int32_t kStreamWindow = 256 * 1024;
// Floods: frames that cost work without moving any request on (tiny window updates, empty DATA
// frames, PINGs, SETTINGS, PRIORITY). A connection may send this many, and a few more for each
// request it makes, before it is ended with GOAWAY (ENHANCE_YOUR_CALM); clients send a handful.
constexpr uint64_t kFloodAllowance = 1000;
constexpr uint64_t kFloodAllowancePerRequest = 20;
// A window update smaller than this lets little data through for the work it costs.
constexpr int32_t kSmallWindowUpdate = 1024;
// A header list decoded past this many times the header bound (HPACK references to one large
// table entry, repeated) is an attack, not a request: the connection ends the same way, as it
// does after this many streams refused for their headers (over the bound, or malformed so that
// nghttp2 reset them): each costs decoding and moves nothing on.
constexpr size_t kHeaderFloodFactor = 16;
constexpr uint64_t kRefusedHeaderLists = 16;
// A graceful end is announced twice (RFC 9113, 6.8): first a GOAWAY that takes every stream
// (2^31-1) with a PING behind it, then, once the PING comes back (the client has seen the first
// and opens no more streams) or after this long at most, the GOAWAY that names the last stream
// taken. So no stream the client opened while the end was on its way is refused.
constexpr std::chrono::milliseconds kGoAwayNotice{1000};
constexpr uint8_t kGoAwayPing[8] = {'g', 'o', 'i', 'n', 'g', 'a', 'w', 'y'};

struct H2Stream {
  int32_t id = 0;
  http::Request request;
  http::Response response;
  std::string cookie;          // the cookie fields joined, as HTTP/1.1 sends them
  size_t header_bytes = 0;     // as HTTP/2 counts a header list: name, value and 32 each
  size_t fields = 0;
  bool headers_too_large = false;
  bool request_done = false;   // the client ended its side
  bool dispatched = false;
  bool closed = false;         // nghttp2 is done with it; a late answer is dropped
  uint64_t sent = 0;           // body bytes handed to nghttp2
  size_t buffered = 0;         // request body bytes held, counted against the connection
  bool refused = false;        // reset for holding too much; the rest of its body is dropped
  // When its header block ended, for a stream whose body is to follow (see check_bodies).
  std::chrono::steady_clock::time_point head_end{};
  // Its handler: running, cancelled (the client reset the stream or the connection ended), and
  // the signal that cancels it.
  bool handling = false;
  bool cancelled = false;
  asio::cancellation_signal signal;
  // The answer's status and field names as HTTP/2 sends them (lower case), handed to nghttp2
  // without a copy: they stay here until the stream is closed, after its HEADERS frame.
  char status[4] = {};
  std::string names;

  // Makes a finished stream ready for the connection's next one. Everything is as in a new
  // stream; only the storage of the strings and fields that every request fills again is kept.
  void reuse() {
    http::Headers request_headers = std::move(request.headers);
    http::Headers response_headers = std::move(response.headers);
    std::string target = std::move(request.target), path = std::move(request.path);
    std::string remote = std::move(request.remote_addr);
    request_headers.recycle();
    response_headers.recycle();
    target.clear();
    path.clear();
    remote.clear();
    std::string kept_names = std::move(names);
    kept_names.clear();
    std::string kept_cookie = std::move(cookie);
    kept_cookie.clear();
    id = 0;
    request = http::Request{};
    response = http::Response{};
    request.headers = std::move(request_headers);
    response.headers = std::move(response_headers);
    request.target = std::move(target);
    request.path = std::move(path);
    request.remote_addr = std::move(remote);
    cookie = std::move(kept_cookie);
    header_bytes = 0;
    fields = 0;
    headers_too_large = false;
    request_done = false;
    dispatched = false;
    closed = false;
    sent = 0;
    buffered = 0;
    refused = false;
    head_end = {};
    handling = false;
    cancelled = false;
    std::memset(status, 0, sizeof status);
    names = std::move(kept_names);
  }
};

// Streams a connection keeps for its next ones (see H2Stream::reuse): as many as a client
// usually keeps open at once.
constexpr size_t kPooledStreams = 16;

// A field for nghttp2 that it does not copy (the strings outlive the HEADERS frame).
nghttp2_nv nv_no_copy(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
}

class Http2Connection : public std::enable_shared_from_this<Http2Connection>, public Drainable {
 public:
  Http2Connection(TlsStream stream, std::shared_ptr<const ServerState> state,
                  std::string remote_addr)
      : stream_(std::move(stream)),
        state_(std::move(state)),
        remote_addr_(std::move(remote_addr)),
        deadline_(stream_.get_executor()),
        drain_timer_(stream_.get_executor()),
        body_timer_(stream_.get_executor()) {}

  ~Http2Connection() {
    if (session_) nghttp2_session_del(session_);
  }

  void start() {
    if (!make_session()) return close_now();
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, state_->options.max_concurrent_streams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
         static_cast<uint32_t>(std::min<size_t>(state_->options.max_header_bytes, UINT32_MAX))},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
    };
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0)
      return close_now();
    do_write();
    update_timer();
    do_read();
    if (state_->draining) drain();
  }

  // The server stops: GOAWAY in two steps (see go_away), the streams taken finish, then the
  // connection closes. A connection that has not yet sent a request gets its first answered.
  void drain() override {
    if (closed_) return;
    if (seen_stream_) return go_away();
    // A client that has not yet sent a request gets a moment for it, as over HTTP/1.1.
    drain_timer_.expires_after(std::chrono::seconds(1));
    drain_timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec && !self->closed_) self->go_away();
    });
  }

 private:
  using Clock = std::chrono::steady_clock;

  bool make_session() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &on_frame_send);
    int rc = nghttp2_session_server_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    return rc == 0;
  }

  static Http2Connection& self_of(void* user_data) {
    return *static_cast<Http2Connection*>(user_data);
  }

  // A stream from the pool, or a new one.
  std::shared_ptr<H2Stream> new_stream() {
    if (free_streams_.empty()) return std::make_shared<H2Stream>();
    std::shared_ptr<H2Stream> st = std::move(free_streams_.back());
    free_streams_.pop_back();
    return st;
  }

  // Takes back a stream nghttp2 is done with, when nothing else holds it (its handler, a
  // cancellation on its way): the next stream uses it again.
  void release_stream(std::shared_ptr<H2Stream> st) {
    if (st.use_count() != 1 || st->handling || free_streams_.size() >= kPooledStreams) return;
    st->reuse();
    free_streams_.push_back(std::move(st));
  }

  std::shared_ptr<H2Stream> find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  // --- Frames in ---------------------------------------------------------------------------

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Http2Connection& c = self_of(user_data);
    std::shared_ptr<H2Stream> st = c.new_stream();
    st->id = frame->hd.stream_id;
    st->request.http_version = 20;
    st->request.tls = true;
    st->request.remote_addr = c.remote_addr_;
    c.streams_[st->id] = std::move(st);
    ++c.requests_;
    c.seen_stream_ = true;
    c.progress_ = true;
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name_data,
                       size_t name_len, const uint8_t* value_data, size_t value_len, uint8_t,
                       void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    Http2Connection& c = self_of(user_data);
    std::shared_ptr<H2Stream> st = c.find(frame->hd.stream_id);
    if (!st) return 0;
    std::string_view name(reinterpret_cast<const char*>(name_data), name_len);
    std::string_view value(reinterpret_cast<const char*>(value_data), value_len);
    // The same bounds as HTTP/1.1: the whole list, and the number of fields.
    st->header_bytes += name_len + value_len + 32;
    if (st->header_bytes > kHeaderFloodFactor * c.state_->options.max_header_bytes) {
      c.calm_ = true;
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    if (st->headers_too_large) return 0;
    if (!name.empty() && name[0] != ':') ++st->fields;
    if (st->header_bytes > c.state_->options.max_header_bytes ||
        st->fields > c.state_->options.max_headers) {
      st->headers_too_large = true;
      return c.refused_headers_past_bound() ? NGHTTP2_ERR_CALLBACK_FAILURE : 0;
    }
    if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers: nobody reads them
    http::Request& r = st->request;
    if (name == ":method") {
      r.method = std::string(value);
    } else if (name == ":path") {
      r.target = std::string(value);
    } else if (name == ":authority") {
      r.host = std::string(value);
    } else if (name == "cookie") {
      if (!st->cookie.empty()) st->cookie += "; ";
      st->cookie.append(value);
    } else if (name[0] != ':') {
      r.headers.add(name, value);
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Http2Connection& c = self_of(user_data);
    if (unproductive(*frame) && ++c.unproductive_ > c.flood_allowance()) {
      c.calm_ = true;
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK) &&
        std::memcmp(frame->ping.opaque_data, kGoAwayPing, sizeof kGoAwayPing) == 0) {
      // The client has seen the notice: what it opened before is in. Not from inside nghttp2.
      asio::post(c.stream_.get_executor(), [self = c.shared_from_this()] { self->final_go_away(); });
      return 0;
    }
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    std::shared_ptr<H2Stream> st = c.find(frame->hd.stream_id);
    if (!st || st->dispatched) return 0;
    c.progress_ = true;
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
      st->request_done = true;
      c.dispatch(st);
    } else if (frame->hd.type == NGHTTP2_HEADERS && c.announced_too_large(*st)) {
      // Too large by its announced length: the handler is told at once, nothing is read.
      st->request.body_too_large = true;
      c.dispatch(st);
    } else if (frame->hd.type == NGHTTP2_HEADERS &&
               frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      st->head_end = Clock::now();
      c.check_bodies_by(st->head_end + c.state_->options.body_deadline);
    }
    return 0;
  }

  static bool unproductive(const nghttp2_frame& frame) {
    switch (frame.hd.type) {
      case NGHTTP2_WINDOW_UPDATE:
        return frame.window_update.window_size_increment < kSmallWindowUpdate;
      case NGHTTP2_DATA:
        return frame.hd.length == 0 && !(frame.hd.flags & NGHTTP2_FLAG_END_STREAM);
      case NGHTTP2_PING:
      case NGHTTP2_SETTINGS:
        return !(frame.hd.flags & NGHTTP2_FLAG_ACK);
      case NGHTTP2_PRIORITY:
        return true;
      default:
        return false;
    }
  }

  // Counts a stream refused for its header list; past the bound the session ends with GOAWAY
  // (ENHANCE_YOUR_CALM) and this answers true.
  bool refused_headers_past_bound() {
    if (++refused_headers_ <= kRefusedHeaderLists) return false;
    if (!calm_) end_session(NGHTTP2_ENHANCE_YOUR_CALM);
    calm_ = true;
    return true;
  }

  uint64_t flood_allowance() const {
    return kFloodAllowance + kFloodAllowancePerRequest * requests_;
  }

  bool announced_too_large(const H2Stream& st) const {
    std::string_view length = st.request.headers.value("content-length");
    if (length.empty() || length.size() > 19) return !length.empty();
    uint64_t n = 0;
    for (char ch : length) {
      if (ch < '0' || ch > '9') return false;  // nghttp2 has refused such a stream already
      n = n * 10 + static_cast<uint64_t>(ch - '0');
    }
    return n > state_->options.max_body_bytes;
  }

  static int on_data_chunk_recv(nghttp2_session*, uint8_t, int32_t stream_id,
                                const uint8_t* data, size_t len, void* user_data) {
    Http2Connection& c = self_of(user_data);
    std::shared_ptr<H2Stream> st = c.find(stream_id);
    // After a too-large body, or a refusal, the rest is dropped.
    if (!st || st->dispatched || st->refused) return 0;
    c.progress_ = true;
    // One connection may hold a few bodies' worth, not max_concurrent_streams of them: a stream
    // that would go past that is refused (the client may send it again later).
    if (c.buffered_ + len > c.max_buffered_bytes()) {
      st->refused = true;
      c.reset_stream(stream_id, NGHTTP2_REFUSED_STREAM);
      return 0;
    }
    std::string& body = st->request.body;
    size_t room = c.state_->options.max_body_bytes - body.size();
    size_t take = std::min(len, room);
    body.append(reinterpret_cast<const char*>(data), take);
    st->buffered += take;
    c.buffered_ += take;
    if (len > room) {
      // Not read further: the handler decides the answer, then the stream is reset.
      st->request.body_too_large = true;
      c.dispatch(st);
    }
    return 0;
  }

  size_t max_buffered_bytes() const { return 4 * state_->options.max_body_bytes; }

  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t error_code,
                             void* user_data) {
    Http2Connection& c = self_of(user_data);
    auto it = c.streams_.find(stream_id);
    if (it == c.streams_.end()) return 0;
    // Streams nghttp2 reset for malformed headers count as refused header lists. (Called while
    // the reset is sent too, where a failure would end the connection without its GOAWAY.)
    if (!it->second->dispatched && error_code == NGHTTP2_PROTOCOL_ERROR)
      c.refused_headers_past_bound();
    it->second->closed = true;
    // Reset while its handler runs: nobody waits for the answer any more. The handler is
    // cancelled from the executor's queue, not from inside nghttp2.
    if (it->second->handling) {
      it->second->cancelled = true;
      asio::post(c.stream_.get_executor(), [st = it->second] {
        if (st->handling) st->signal.emit(asio::cancellation_type::terminal);
      });
    }
    c.buffered_ -= it->second->buffered;
    std::shared_ptr<H2Stream> done = std::move(it->second);
    c.streams_.erase(it);
    c.release_stream(std::move(done));
    c.progress_ = true;
    return 0;
  }

  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Http2Connection& c = self_of(user_data);
    c.progress_ = true;  // an answer moving on: a slow reader that keeps reading is not cut off
    if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    std::shared_ptr<H2Stream> st = c.find(frame->hd.stream_id);
    // The answer is complete but the client is still sending a body we will not read: ask it
    // to stop, without error.
    if (st && !st->request_done) c.reset_stream(st->id, NGHTTP2_NO_ERROR);
    return 0;
  }

  // --- Requests to handlers and back -----------------------------------------------------

  void dispatch(const std::shared_ptr<H2Stream>& st) {
    st->dispatched = true;
    http::Request& r = st->request;
    if (st->headers_too_large) return answer_error(*st, 431);
    std::optional<RequestTarget> target;
    if (r.method != "CONNECT") target = parse_request_target(r.target);
    if (!target) return answer_error(*st, 400);
    r.path = std::move(target->path);
    r.raw_path = std::move(target->raw_path);
    r.query = std::move(target->query);
    if (r.host.empty()) r.host = std::string(r.headers.value("Host"));
    if (!st->cookie.empty()) r.headers.add("Cookie", st->cookie);
    r.connection_record = record_;
    if (state_->handler.answers_now(r)) return answer_at_once(*st);
    // Streams a client reset still hold their handlers: bound those too, not only open streams.
    if (handling_.size() >= state_->options.max_concurrent_streams) {
      return reset_stream(st->id, NGHTTP2_REFUSED_STREAM);
    }
    st->handling = true;
    handling_.insert(st);
    update_timer();
    server::spawn_handler(stream_.get_executor(), state_->handler, st->response, st->request,
                          st->signal,
                          [self = shared_from_this(), st](std::exception_ptr e) {
                            self->on_handled(st, e);
                          });
  }

  // A request the handler answers within the call (a file): no coroutine, no executor turn.
  // This runs inside nghttp2's callback, which may submit but not send: the read that called
  // it sends once nghttp2 is done with the bytes.
  void answer_at_once(H2Stream& st) {
    progress_ = true;
    try {
      state_->handler.answer_now(st.response, st.request);
    } catch (...) {
      server::answer_handler_failure(std::current_exception(), st.response, st.request);
    }
    finish_response(st.response, st.request);
    submit_response(st);
    if (st.response.close || state_->draining) submit_go_away();
  }

  void on_handled(const std::shared_ptr<H2Stream>& st, std::exception_ptr error) {
    st->handling = false;
    handling_.erase(st);
    progress_ = true;
    if (closed_) return;
    if (!st->closed && !st->cancelled) {
      if (error) server::answer_handler_failure(error, st->response, st->request);
      finish_response(st->response, st->request);
      submit_response(*st);
      // Response::close ends the connection: no new streams, those open finish.
      if (st->response.close) go_away();
    }
    if (state_->draining) go_away();
    do_write();
    update_timer();
  }

  // No new streams; those open finish. Announced in two steps (see kGoAwayNotice). Once only.
  void go_away() {
    submit_go_away();
    do_write();
    update_timer();
  }

  // go_away's frames and timer, without sending: callable inside nghttp2's callbacks.
  void submit_go_away() {
    if (notice_sent_ || gone_away_) return;
    notice_sent_ = true;
    if (nghttp2_submit_shutdown_notice(session_) != 0 ||
        nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, kGoAwayPing) != 0) {
      // The notice cannot be queued: the final GOAWAY goes now, once this turn is over.
      return asio::post(stream_.get_executor(), [self = shared_from_this()] { self->final_go_away(); });
    }
    drain_timer_.cancel();
    drain_timer_.expires_after(kGoAwayNotice);
    drain_timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->final_go_away();
    });
  }

  // The GOAWAY naming the last stream taken: every stream up to it is answered, none after.
  void final_go_away() {
    if (closed_ || gone_away_) return;
    gone_away_ = true;
    drain_timer_.cancel();
    if (nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                              NGHTTP2_NO_ERROR, nullptr, 0) != 0) {
      return close_now();  // it cannot be announced: the streams still open end with the connection
    }
    do_write();
    update_timer();
  }

  // --- Bodies that take too long -----------------------------------------------------------

  // Makes sure the bodies on their way are looked at by when (see check_bodies).
  void check_bodies_by(Clock::time_point when) {
    if (closed_ || when >= body_check_) return;
    body_check_ = when;
    body_timer_.expires_at(when);
    body_timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->check_bodies();
    });
  }

  // A stream whose body has not arrived by server::body_due is answered 408 (its head has not
  // been answered: its handler has not run), and since the client has not ended its side,
  // the answer is followed by a reset (see on_frame_send). The connection and its other
  // streams go on.
  void check_bodies() {
    if (closed_) return;
    body_check_ = Clock::time_point::max();
    const ServerOptions& o = state_->options;
    Clock::time_point now = Clock::now(), next = Clock::time_point::max();
    std::vector<std::shared_ptr<H2Stream>> late;
    for (const auto& [id, st] : streams_) {
      if (st->dispatched || st->request_done || st->closed || st->head_end == Clock::time_point{})
        continue;
      Clock::time_point due =
          server::body_due(st->head_end, st->request.body.size(), o.body_deadline, o.min_body_rate);
      if (due <= now) {
        late.push_back(st);
      } else {
        next = std::min(next, due);
      }
    }
    for (const auto& st : late) {
      st->dispatched = true;  // what else comes of its body is dropped
      answer_error(*st, 408);
    }
    if (next != Clock::time_point::max()) check_bodies_by(next);
    if (!late.empty()) {
      progress_ = true;
      do_write();
      update_timer();
    }
  }

  void answer_error(H2Stream& st, int code) {
    st.response = server::error_answer(code);
    finish_response(st.response, st.request);
    submit_response(st);
  }

  void submit_response(H2Stream& st) {
    const http::Response& w = st.response;
    // finish_response made the status three digits.
    st.status[0] = static_cast<char>('0' + w.status / 100 % 10);
    st.status[1] = static_cast<char>('0' + w.status / 10 % 10);
    st.status[2] = static_cast<char>('0' + w.status % 10);
    // The names, lower-cased into one buffer that does not move once filled.
    size_t name_bytes = 0;
    for (const http::Header& h : w.headers) name_bytes += h.name.size();
    st.names.clear();
    st.names.reserve(name_bytes);
    for (const http::Header& h : w.headers) st.names += h.name;
    for (char& ch : st.names)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + ('a' - 'A'));
    nv_.clear();
    nv_.push_back(nv_no_copy(":status", std::string_view(st.status, 3)));
    size_t at = 0;
    for (const http::Header& h : w.headers) {
      nv_.push_back(nv_no_copy(std::string_view(st.names).substr(at, h.name.size()), h.value));
      at += h.name.size();
    }
    nghttp2_data_provider provider;
    provider.source.ptr = &st;
    provider.read_callback = &read_body;
    // Refused (the stream is gone, or no memory): the client is told at once rather than left
    // to wait for an answer that never comes.
    if (nghttp2_submit_response(session_, st.id, nv_.data(), nv_.size(),
                                body_length(w) > 0 ? &provider : nullptr) != 0) {
      reset_stream(st.id, NGHTTP2_INTERNAL_ERROR);
    }
  }

  // RST_STREAM with code. When even that cannot be queued (no memory), the session ends.
  void reset_stream(int32_t id, uint32_t code) {
    if (nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code) != 0) end_session(NGHTTP2_INTERNAL_ERROR);
  }

  // GOAWAY with code; the connection closes once it is out. When it cannot be queued, the
  // connection closes now.
  void end_session(uint32_t code) {
    if (nghttp2_session_terminate_session(session_, code) != 0) close_now();
  }

  // nghttp2 asks for body bytes as flow control allows: a file range is read a frame at a time.
  static ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                           uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* st = static_cast<H2Stream*>(source->ptr);
    const http::Response& w = st->response;
    uint64_t total = body_length(w);
    size_t n = static_cast<size_t>(std::min<uint64_t>(length, total - st->sent));
    if (w.file) {
      ssize_t got = base::read_at(*w.file->fd, buf, n, w.file->offset + st->sent);
      // The file ended early or failed: the promised length cannot be kept; reset the stream.
      if (got <= 0) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      n = static_cast<size_t>(got);
    } else if (n > 0) {
      std::memcpy(buf, w.body.data() + st->sent, n);
    }
    st->sent += n;
    if (st->sent >= total) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  // --- Bytes in ----------------------------------------------------------------------------

  void do_read() {
    if (closed_) return;
    if (stream_.has_pending()) {
      return asio::post(stream_.get_executor(),
                        [self = shared_from_this()] { self->on_readable({}); });
    }
    stream_.socket().async_wait(asio::socket_base::wait_read,
                                [self = shared_from_this()](error_code ec) {
                                  self->on_readable(ec);
                                });
  }

  void on_readable(error_code ec) {
    if (closed_) return;
    if (ec) return close_now();
    thread_local std::array<uint8_t, kReadBytes> buffer;
    for (int i = 0; i < kReadsPerTurn && nghttp2_session_want_read(session_); ++i) {
      size_t n = 0;
      TlsStream::Step step = stream_.read_step(buffer.data(), buffer.size(), n, ec);
      if (step == TlsStream::Step::want_read) break;
      if (step == TlsStream::Step::want_write) {
        // TLS itself needs to send before it can read on.
        stream_.socket().async_wait(asio::socket_base::wait_write,
                                    [self = shared_from_this()](error_code wait_ec) {
                                      self->on_readable(wait_ec);
                                    });
        return after_input(false);
      }
      if (ec) return close_now();  // the client went away
      ssize_t used = nghttp2_session_mem_recv(session_, buffer.data(), n);
      if (used < 0) {
        // Not HTTP/2 at all, a flood, or a peer nghttp2 gave up on: tell it why if it still
        // listens.
        end_session(calm_ || used == NGHTTP2_ERR_FLOODED ? NGHTTP2_ENHANCE_YOUR_CALM
                                                          : NGHTTP2_PROTOCOL_ERROR);
        break;
      }
    }
    after_input(true);
  }

  void after_input(bool read_more) {
    do_write();
    update_timer();
    if (closed_) return;
    if (read_more && nghttp2_session_want_read(session_)) do_read();
    maybe_close();
  }

  // --- Bytes out ---------------------------------------------------------------------------

  void do_write() {
    if (closed_ || writing_) return;
    out_.clear();
    out_sent_ = 0;
    while (out_.size() < kWriteBatchBytes) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return close_now();
      if (n == 0) break;
      out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    if (out_.empty()) {
      // Kept while requests come and go (making it anew for every batch costs the allocator
      // more than the copy); an idle connection gives it back.
      if (streams_.empty() && handling_.empty() && out_.capacity() > kReadBytes)
        out_ = std::string();
      return maybe_close();
    }
    writing_ = true;
    base::log::flush_thread();  // what was logged for these answers is out before they are
    arm_send();
    write_some();
  }

  void write_some() {
    stream_.async_write_some(asio::buffer(out_.data() + out_sent_, out_.size() - out_sent_),
                             [self = shared_from_this()](error_code ec, size_t n) {
                               self->on_write(ec, n);
                             });
  }

  void on_write(error_code ec, size_t n) {
    if (closed_) return;
    if (ec) return close_now();
    out_sent_ += n;
    if (out_sent_ < out_.size()) {
      arm_send();
      return write_some();
    }
    writing_ = false;
    do_write();
    update_timer();
  }

  // --- Time limits and the end -------------------------------------------------------------

  // Sending is limited by progress: the client must keep taking what the kernel holds.
  void arm_send() {
    deadline_.arm_send(stream_.socket(), state_->options.send_timeout,
                       [self = shared_from_this()] { self->close_now(); });
  }

  // What the connection waits for decides the limit: a handler (none), the rest of a
  // request (the body limit), or the next request (idle, or for the first the header limit).
  // Only requests moving on start the wait anew: PINGs, SETTINGS or WINDOW_UPDATEs (and the
  // answers to them) keep the deadline already set, so control frames alone cannot hold a
  // connection, and the bodies it has half sent, open for ever.
  void update_timer() {
    if (closed_ || writing_) return;
    if (!handling_.empty()) {
      wait_deadline_ = Clock::time_point::max();
      deadline_.clear();
      return;
    }
    if (progress_ || wait_deadline_ == Clock::time_point::max()) {
      progress_ = false;
      auto limit = !streams_.empty() ? state_->options.body_timeout
                   : seen_stream_    ? state_->options.idle_timeout
                                     : state_->options.header_timeout;
      wait_deadline_ = Clock::now() + limit;
    }
    deadline_.arm_at(wait_deadline_, [self = shared_from_this()] { self->on_waited_too_long(); });
  }

  // Waited long enough: GOAWAY, then close once it is out.
  void on_waited_too_long() {
    if (closed_) return;
    end_session(NGHTTP2_NO_ERROR);
    do_write();
    if (!writing_) close_now();
  }

  // The session is over and its last frames (a GOAWAY) are out: close, but first drop what the
  // client still sends for a moment. Closing with unread data would reset the connection, and
  // the reset can destroy the GOAWAY before the client reads it.
  void maybe_close() {
    if (closed_ || writing_) return;
    if (nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_)) return;
    close_now(false);
    deadline_.arm(kLingerTime, [self = shared_from_this()] { self->stream_.close(); });
    do_linger();
  }

  void do_linger() {
    stream_.socket().async_wait(asio::socket_base::wait_read,
                                [self = shared_from_this()](error_code ec) {
                                  if (ec || !self->linger_read()) return self->stream_.close();
                                  self->do_linger();
                                });
  }

  // Reads and drops what the client sent (still encrypted: nothing reads it); false at its end,
  // on an error, or past kLingerBytes.
  bool linger_read() {
    thread_local std::array<uint8_t, kReadBytes> sink;
    ssize_t n = ::recv(stream_.socket().native_handle(), sink.data(), sink.size(), MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    lingered_ += static_cast<size_t>(n);
    return n > 0 && lingered_ <= kLingerBytes;
  }

  // Ends the connection (at once, or only its sending side when linger); handlers still at work
  // for it are cancelled.
  void close_now(bool now = true) {
    if (closed_) return;
    closed_ = true;
    deadline_.clear();
    drain_timer_.cancel();
    body_timer_.cancel();
    stream_.shutdown_send();
    if (now) stream_.close();
    std::vector<std::shared_ptr<H2Stream>> cancelled(handling_.begin(), handling_.end());
    for (const auto& st : cancelled) {
      st->cancelled = true;
      st->signal.emit(asio::cancellation_type::terminal);
    }
  }

  TlsStream stream_;
  std::shared_ptr<const ServerState> state_;
  std::string remote_addr_;
  server::Deadline deadline_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<int32_t, std::shared_ptr<H2Stream>> streams_;
  std::vector<std::shared_ptr<H2Stream>> free_streams_;  // for the next streams (see reuse)
  std::vector<nghttp2_nv> nv_;  // the fields of the answer being submitted
  // Streams whose handlers are at work, reset ones too (their handlers end soon after).
  std::unordered_set<std::shared_ptr<H2Stream>> handling_;
  // The application's record of this connection, shared by its requests (see
  // Request::connection_record).
  std::shared_ptr<std::any> record_ = std::make_shared<std::any>();
  bool progress_ = true;     // a request moved on since the wait was last started
  size_t buffered_ = 0;      // request body bytes held by the open streams
  Clock::time_point wait_deadline_ = Clock::time_point::max();  // when the current wait ends
  bool seen_stream_ = false;
  uint64_t requests_ = 0;      // streams the client opened
  uint64_t unproductive_ = 0;  // flood frames counted so far (see kFloodAllowance)
  uint64_t refused_headers_ = 0;  // streams refused for their header lists so far
  bool calm_ = false;          // ended for a flood
  bool writing_ = false;
  bool closed_ = false;
  std::string out_;
  size_t out_sent_ = 0;
  size_t lingered_ = 0;  // bytes dropped after the end
  bool notice_sent_ = false;  // the first GOAWAY (see kGoAwayNotice)
  bool gone_away_ = false;    // the last
  asio::steady_timer drain_timer_;
  // Looks at the bodies on their way by body_check_ (see check_bodies).
  asio::steady_timer body_timer_;
  Clock::time_point body_check_ = Clock::time_point::max();
  Registration registration_{this, Protocol::http2};
};

}  // namespace

void serve_http2(TlsStream stream, std::shared_ptr<const ServerState> state,
                 std::string remote_addr) {
  std::make_shared<Http2Connection>(std::move(stream), std::move(state), std::move(remote_addr))
      ->start();
}

}  // namespace server
