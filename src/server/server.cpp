#include "server/server.h"

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/log.h"
#include "base/os_error.h"
#include "base/strings.h"
#include "server/connection_registry.h"
#include "server/http1_connection.h"
#include "server/listen_address.h"
#include "server/reuseport_steer.h"
#include "server/server_state.h"
#include "server/tls_context.h"
#include "server/tls_handshake.h"

namespace server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// Accept errors that say the process or the system is out of something for now: wait and try
// again, the way other servers do.
bool out_of_resources(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
      return true;
    default:
      return false;
  }
}

// Accept errors that concern only the one connection being accepted.
bool connection_error(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case ECONNABORTED: case ECONNRESET: case EPROTO: case EPERM: case EINTR: case EAGAIN:
    case ETIMEDOUT: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN: case ENONET:
    case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// How long a listener that sent new connections elsewhere keeps accepting the ones whose
// handshake it had already begun.
constexpr std::chrono::milliseconds kHandshakeSettle{250};

// An event loop's log lines go out once the work it has queued now is done (see
// base::log::Batching), and before any answer is written (the connections flush first).
void post_flush(void* io, void (*flush)()) { asio::post(*static_cast<asio::io_context*>(io), flush); }

}  // namespace

struct Server::Impl {
  Impl(ServerOptions options, http::Handler handler) {
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    unsigned io_count = options.io_threads ? options.io_threads : cores;
    // One context per I/O thread: a connection lives on one thread, so it needs no strand.
    for (unsigned i = 0; i < io_count; ++i) io.push_back(std::make_unique<asio::io_context>(1));
    sets = std::vector<ConnectionSet>(io_count);
    drain_timer = std::make_unique<asio::steady_timer>(*io[0]);
    acceptor = std::make_unique<tcp::acceptor>(*io[0]);
    accept_pause = std::make_unique<asio::steady_timer>(*io[0]);
    auto s = std::make_shared<ServerState>();
    s->limits.max_header_bytes = options.max_header_bytes;
    s->limits.max_headers = options.max_headers;
    s->limits.max_target_bytes = options.max_target_bytes;
    s->limits.max_body_bytes = options.max_body_bytes;
    s->options = std::move(options);
    s->handler = std::move(handler);
    state = std::move(s);
  }

  ~Impl() {
    stop();
    std::lock_guard wait_for_run(running);
    // Connections, and the handlers suspended in them, go with the contexts afterwards.
    acceptor.reset();
    accept_pause.reset();
    drain_timer.reset();
  }

  base::Error listen() {
    base::Error err = open_listener(*acceptor, state->options.address, state->options.tls,
                                    state->options.reuse_port);
    if (err) return err;
    error_code ec;
    bound_port = acceptor->local_endpoint(ec).port();
    shown_address = endpoint_text(acceptor->local_endpoint(ec));
    // The listener first, then the files: what the operator sees first is a taken address.
    if (state->options.tls) {
      auto [ctx, tls_err] = make_tls_context(state->options.cert_file, state->options.key_file);
      if (tls_err) {
        acceptor->close(ec);
        return tls_err;
      }
      state->set_tls(ctx);
    }
    return {};
  }

  base::Error run() {
    std::lock_guard lock_run(running);
    if (!acceptor->is_open()) return base::Error::make("http: Server closed");
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    for (auto& ctx : io) guards.push_back(asio::make_work_guard(*ctx));
    asio::post(*io[0], [this] { do_accept(); });
    std::vector<std::thread> threads;
    for (size_t i = 1; i < io.size(); ++i) threads.emplace_back([this, i] { run_loop(i); });
    run_loop(0);
    for (auto& t : threads) t.join();
    error_code ignored;
    acceptor->close(ignored);
    std::lock_guard lock(mu);
    return run_error;
  }

  // Runs event loop i on this thread until it stops, with its connection set and log batching.
  void run_loop(size_t i) {
    set_current_connections(&sets[i]);
    {
      base::log::Batching batching(&post_flush, io[i].get());
      io[i]->run();
    }
    set_current_connections(nullptr);
  }

  void stop() {
    stopping = true;
    for (auto& ctx : io) ctx->stop();
  }

  // On io[0]. A listener that shares its port first sends new connections to the others and
  // keeps accepting while the handshakes already under way finish; then (or at once when it is
  // alone) its queue is taken in, it closes, and every connection is told.
  void begin_drain(std::chrono::milliseconds grace) {
    if (stopping || draining_started) return;
    draining_started = true;
    drain_until = std::chrono::steady_clock::now() + grace;
    if (state->options.reuse_port && steer_away()) {
      // A client told to close now connects again through one of the other listeners.
      state->draining = true;
      drain_timer->expires_after(std::min(kHandshakeSettle, grace));
      drain_timer->async_wait([this](error_code ec) {
        if (!ec) close_listener();
      });
      return;
    }
    close_listener();
  }

  bool steer_away() {
    error_code ec;
    acceptor->cancel(ec);  // the accept under way; it starts again below
    accept_pause->cancel();
    acceptor->non_blocking(true, ec);
    auto [steered, err] = steer_new_connections_away(acceptor->native_handle(),
                                                     [this](int fd) { adopt(fd); });
    if (err) {
      base::log::line("http: new connections on " + shown_address +
                      " could not be sent to the other listeners of the port (" + err.text() +
                      "); closing this listener now");
    }
    if (steered) do_accept();
    return steered;
  }

  void adopt(int fd) {
    asio::io_context& target = *io[next_io];
    next_io = (next_io + 1) % io.size();
    error_code ec;
    tcp::socket socket(target);
    socket.assign(acceptor->local_endpoint(ec).protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    hand_out(std::move(socket));
  }

  // Linux resets what is still queued on a listener that closes: take it all first.
  void close_listener() {
    listener_closing = true;
    error_code ec;
    acceptor->cancel(ec);
    accept_pause->cancel();
    acceptor->non_blocking(true, ec);
    std::vector<tcp::socket> queued;
    while (acceptor->is_open()) {
      asio::io_context& target = *io[next_io];
      tcp::socket socket(target);
      acceptor->accept(socket, ec);
      if (ec) break;
      next_io = (next_io + 1) % io.size();
      queued.push_back(std::move(socket));
    }
    acceptor->close(ec);
    // Only now are the connections told to finish. A client whose connection ends comes
    // straight back with its next request; had it been told before the listener closed, its
    // new connection could reach the queue after the last accept above, and the close would
    // reset it with that request unread. The queued ones start after, so they are told too.
    state->draining = true;
    for (tcp::socket& socket : queued) hand_out(std::move(socket));
    for (size_t i = 0; i < io.size(); ++i)
      asio::post(*io[i], [this, i] { sets[i].drain_all(); });
    wait_drained();
  }

  // Also the ones accepted whose serving has not started yet: they are in no set until then.
  size_t open_connections() const {
    size_t n = starting;
    for (const ConnectionSet& set : sets) n += set.open();
    return n;
  }

  // Polls until no connection is left or the grace time is over. A cancelled accept may still
  // bring one (see on_accept): stopping before its handler has run would drop it unanswered.
  void wait_drained() {
    size_t open = open_connections();
    if (open == 0 && accepts_pending == 0) return stop();
    if (std::chrono::steady_clock::now() >= drain_until) {
      base::log::line("http: " + std::to_string(open) +
                      " connections still open at the end of the shutdown time; closing them");
      return stop();
    }
    drain_timer->expires_after(std::chrono::milliseconds(10));
    drain_timer->async_wait([this](error_code ec) {
      if (!ec) wait_drained();
    });
  }

  void do_accept() {
    if (stopping || listener_closing) return;
    asio::io_context& target = *io[next_io];
    next_io = (next_io + 1) % io.size();
    ++accepts_pending;
    acceptor->async_accept(target, [this](error_code ec, tcp::socket socket) {
      --accepts_pending;
      on_accept(ec, std::move(socket));
    });
  }

  void on_accept(error_code ec, tcp::socket socket) {
    if (stopping) return;
    // Cancelled by the drain, which accepts on from there.
    if (ec == asio::error::operation_aborted && draining_started) return;
    if (listener_closing) {
      // Accepted just as the listener closed: serve it like the queued ones.
      if (!ec) {
        hand_out(std::move(socket));
      }
      return;
    }
    if (ec) {
      if (connection_error(ec)) return do_accept();
      if (out_of_resources(ec)) return pause_accepting(ec);
      std::lock_guard lock(mu);
      run_error = base::Error::make("accept tcp " + shown_address + ": accept4: " +
                                    base::lower_first_letter(ec.message()));
      stop();
      return;
    }
    pause = std::chrono::milliseconds(0);
    hand_out(std::move(socket));
    do_accept();
  }

  // Out of file descriptors (or memory): the waiting connections stay queued in the listen
  // backlog until some close. Waits grow from 5 ms to 1 s.
  void pause_accepting(const error_code& ec) {
    pause = pause.count() == 0 ? std::chrono::milliseconds(5)
                               : std::min(pause * 2, std::chrono::milliseconds(1000));
    base::log::line("http: Accept error: accept tcp " + shown_address + ": accept4: " +
                    base::lower_first_letter(ec.message()) + "; retrying in " + std::to_string(pause.count()) +
                    "ms");
    accept_pause->expires_after(pause);
    accept_pause->async_wait([this](error_code wait_ec) {
      if (!wait_ec && !listener_closing) do_accept();
    });
  }

  // Serving starts on the thread whose context the socket belongs to. Until it has, the
  // connection is counted here, so that a stopping server waits for it too.
  void hand_out(tcp::socket socket) {
    auto executor = socket.get_executor();
    ++starting;
    asio::post(executor, [this, s = std::move(socket), st = state]() mutable {
      start(std::move(s), st);
      --starting;
    });
  }

  // On the connection's own I/O thread.
  static void start(tcp::socket socket, const std::shared_ptr<const ServerState>& state) {
    error_code ec;
    tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec) return;  // already gone
    // Answers are written whole; waiting to fill packets only adds latency.
    socket.set_option(tcp::no_delay(true), ec);
    std::string remote = endpoint_text(peer);
    if (state->options.tls) return serve_tls(std::move(socket), state, std::move(remote));
    serve_http1(std::move(socket), state, std::move(remote));
  }

  // Outlive the contexts: connections leave their set as they go.
  std::vector<ConnectionSet> sets;
  // Destroyed last: connections and pending operations live in the contexts.
  std::vector<std::unique_ptr<asio::io_context>> io;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<asio::steady_timer> accept_pause;
  std::unique_ptr<asio::steady_timer> drain_timer;
  bool draining_started = false;  // on io[0]
  bool listener_closing = false;  // on io[0]
  size_t accepts_pending = 0;     // on io[0]: accepts whose handler has not run yet
  std::atomic<size_t> starting{0};  // handed out, not yet serving (see hand_out)
  std::chrono::steady_clock::time_point drain_until;
  std::shared_ptr<ServerState> state;
  size_t next_io = 0;
  std::chrono::milliseconds pause{0};
  std::atomic<bool> stopping{false};
  std::atomic<uint16_t> bound_port{0};
  std::string shown_address;
  std::mutex mu;
  base::Error run_error;
  std::mutex running;  // held by run(), so the destructor waits for it
};

Server::Server(ServerOptions options, http::Handler handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {
  // TLS writes go through OpenSSL's plain write(2) on the socket: a client that hangs up while
  // a response is on its way must end that connection, not the process, as SIGPIPE would.
  ::signal(SIGPIPE, SIG_IGN);
}

Server::~Server() = default;

base::Error Server::listen() { return impl_->listen(); }

uint16_t Server::port() const { return impl_->bound_port; }

base::Error Server::run() { return impl_->run(); }

void Server::stop() { impl_->stop(); }

void Server::shutdown(std::chrono::milliseconds grace) {
  Impl* impl = impl_.get();
  asio::post(*impl->io[0], [impl, grace] { impl->begin_drain(grace); });
}

base::Error Server::reload_tls() {
  const ServerOptions& o = impl_->state->options;
  if (!o.tls) return {};
  auto [ctx, err] = make_tls_context(o.cert_file, o.key_file);
  if (err) return err;
  impl_->state->set_tls(ctx);
  return {};
}

ConnectionCounts Server::connections() const {
  ConnectionCounts c;
  for (const ConnectionSet& set : impl_->sets) {
    c.handshakes += set.open(Protocol::handshake);
    c.http1 += set.open(Protocol::http1);
    c.http2 += set.open(Protocol::http2);
  }
  return c;
}
boost::asio::any_io_executor Server::executor() const { return impl_->io[0]->get_executor(); }

base::Error raise_open_file_limit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return base::Error::make(std::string("getrlimit: ") + base::os_error_text(errno));
  rlim_t target = limit.rlim_max;
  if (target == RLIM_INFINITY) {
    // The kernel caps descriptors per process at fs.nr_open even when the hard limit does not.
    std::ifstream nr_open("/proc/sys/fs/nr_open");
    unsigned long n = 0;
    target = (nr_open >> n) ? n : 1024 * 1024;
  }
  if (limit.rlim_cur >= target) return {};
  limit.rlim_cur = target;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
    return base::Error::make(std::string("setrlimit: ") + base::os_error_text(errno));
  return {};
}

}  // namespace server
