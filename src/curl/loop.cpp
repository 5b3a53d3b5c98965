#include "curl/loop.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "curl/easy_options.h"

namespace curl {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// The awaiter's completion handler, whatever its type.
struct Completion {
  virtual ~Completion() = default;
  // Runs on the awaiter's executor: lets go of its cancellation slot, then resumes it.
  virtual void complete(error_code ec, CURLcode code) = 0;
};

template <typename Handler>
struct CompletionOf final : Completion {
  explicit CompletionOf(Handler h) : handler(std::move(h)) {}
  void complete(error_code ec, CURLcode code) override {
    asio::get_associated_cancellation_slot(handler).clear();
    std::move(handler)(ec, code);
  }
  Handler handler;
};

void global_init_once() {
  // libcurl's process-wide set-up, done once before the first handle exists.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One awaited transfer. Its handler and executor are touched on the loop thread only until the
// completion is posted back to the awaiter's executor.
struct Op {
  CURL* easy = nullptr;
  std::unique_ptr<Completion> completion;
  asio::any_io_executor work;  // the awaiter's executor, kept busy while the transfer runs
};

// A descriptor that libcurl asked to watch. Sockets the loop opened for libcurl are owned and
// closed by it; others (a resolver's wake-up pipe, say) are watched only, and released when
// libcurl no longer wants them.
struct Watch {
  explicit Watch(asio::io_context& ioc, curl_socket_t s, bool own)
      : fd(s), descriptor(ioc, s), owned(own) {}
  curl_socket_t fd;
  asio::posix::stream_descriptor descriptor;
  bool owned;
  int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
  bool waiting_in = false;
  bool waiting_out = false;
  bool gone = false;  // closed or released; waits still pending only clean up
};

}  // namespace

struct Loop::Impl {
  LoopOptions options;
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> keep_running{ioc.get_executor()};
  asio::steady_timer timer{ioc};
  CURLM* multi = nullptr;
  std::thread thread;
  std::atomic<size_t> count{0};

  // Loop thread only.
  std::unordered_map<CURL*, std::shared_ptr<Op>> ops;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches;

  void start(const std::shared_ptr<Op>& op);
  void cancel(const std::shared_ptr<Op>& op);
  void shutdown();
  // Takes the transfer out of the multi handle and resumes its awaiter with the outcome.
  void finish(const std::shared_ptr<Op>& op, error_code ec, CURLcode code);
  void action(curl_socket_t fd, int mask);
  void collect_done();
  void arm(const std::shared_ptr<Watch>& w);
  // Stops watching a descriptor that libcurl owns, without closing it.
  void forget(std::unordered_map<curl_socket_t, std::shared_ptr<Watch>>::iterator it);
  void on_ready(const std::shared_ptr<Watch>& w, bool in, error_code ec);

  static int on_socket(CURL* easy, curl_socket_t s, int what, void* self, void* socketp);
  static int on_timer(CURLM* multi, long timeout_ms, void* self);
  static curl_socket_t open_socket(void* self, curlsocktype purpose, curl_sockaddr* address);
  static int close_socket(void* self, curl_socket_t s);
};

void Loop::Impl::start(const std::shared_ptr<Op>& op) {
  CURL* easy = op->easy;
  EasyOptions set(easy);
  set(CURLOPT_OPENSOCKETFUNCTION, &Impl::open_socket)(CURLOPT_OPENSOCKETDATA, this);
  set(CURLOPT_CLOSESOCKETFUNCTION, &Impl::close_socket)(CURLOPT_CLOSESOCKETDATA, this);
  CURLcode refused = set.code() != CURLE_OK ? set.code() : CURLE_FAILED_INIT;
  if (set.code() != CURLE_OK || multi == nullptr || ops.contains(easy) ||
      curl_multi_add_handle(multi, easy) != CURLM_OK) {
    // Its sockets could not be handed to this loop, shut down already, or the handle is in
    // use: it never entered the multi handle.
    auto work = std::move(op->work);
    asio::post(work, [op, refused] {
      auto c = std::move(op->completion);
      c->complete(error_code{}, refused);
    });
    return;
  }
  ops.emplace(easy, op);
  ++count;
}

void Loop::Impl::finish(const std::shared_ptr<Op>& op, error_code ec, CURLcode code) {
  curl_multi_remove_handle(multi, op->easy);
  ops.erase(op->easy);
  --count;
  // Resume the awaiter on its own executor. Its cancellation slot is cleared there too, where
  // cancellation is emitted, so the two never race.
  auto work = std::move(op->work);
  asio::post(work, [op, ec, code] {
    auto c = std::move(op->completion);
    c->complete(ec, code);
  });
}

void Loop::Impl::cancel(const std::shared_ptr<Op>& op) {
  auto it = ops.find(op->easy);
  if (it == ops.end() || it->second != op) return;  // finished meanwhile
  finish(op, asio::error::operation_aborted, CURLE_ABORTED_BY_CALLBACK);
}

void Loop::Impl::shutdown() {
  while (!ops.empty()) {
    auto op = ops.begin()->second;
    finish(op, asio::error::operation_aborted, CURLE_ABORTED_BY_CALLBACK);
  }
  if (multi != nullptr) {
    curl_multi_cleanup(multi);  // closes the kept connections through close_socket
    multi = nullptr;
  }
  for (auto& [fd, w] : watches) {
    w->gone = true;
    error_code ignored;
    if (w->owned) {
      w->descriptor.close(ignored);
    } else {
      (void)w->descriptor.release();
    }
  }
  watches.clear();
  timer.cancel();
  keep_running.reset();
}

void Loop::Impl::action(curl_socket_t fd, int mask) {
  if (multi == nullptr) return;
  int running = 0;
  curl_multi_socket_action(multi, fd, mask, &running);
  collect_done();
}

void Loop::Impl::collect_done() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    CURLcode code = msg->data.result;  // read before the message is invalidated
    auto it = ops.find(easy);
    if (it == ops.end()) continue;
    auto op = it->second;
    finish(op, {}, code);
  }
}

void Loop::Impl::arm(const std::shared_ptr<Watch>& w) {
  if (w->gone) return;
  const bool want_in = (w->wanted & CURL_POLL_IN) != 0 && !w->waiting_in;
  const bool want_out = (w->wanted & CURL_POLL_OUT) != 0 && !w->waiting_out;
  if (!want_in && !want_out) return;
  // The reactor reports changes of readiness; a descriptor that is ready already (data libcurl
  // left unread) is handed back at once instead of waiting for a change that may never come.
  pollfd p{w->fd, static_cast<short>((want_in ? POLLIN : 0) | (want_out ? POLLOUT : 0)), 0};
  const bool polled = ::poll(&p, 1, 0) == 1;
  auto start = [&](bool in, asio::posix::descriptor_base::wait_type type, short ready) {
    (in ? w->waiting_in : w->waiting_out) = true;
    if (polled && (p.revents & (ready | POLLERR | POLLHUP)) != 0) {
      asio::post(ioc, [this, w, in] { on_ready(w, in, {}); });
    } else {
      w->descriptor.async_wait(type, [this, w, in](error_code ec) { on_ready(w, in, ec); });
    }
  };
  if (want_in) start(true, asio::posix::descriptor_base::wait_read, POLLIN);
  if (want_out) start(false, asio::posix::descriptor_base::wait_write, POLLOUT);
}

void Loop::Impl::on_ready(const std::shared_ptr<Watch>& w, bool in, error_code ec) {
  (in ? w->waiting_in : w->waiting_out) = false;
  if (w->gone) return;
  const int bit = in ? CURL_POLL_IN : CURL_POLL_OUT;
  if (ec != asio::error::operation_aborted && (w->wanted & bit) != 0) {
    action(w->fd, ec ? CURL_CSELECT_ERR : (in ? CURL_CSELECT_IN : CURL_CSELECT_OUT));
  }
  arm(w);  // what libcurl wants now, if it still wants this descriptor
}

void Loop::Impl::forget(std::unordered_map<curl_socket_t, std::shared_ptr<Watch>>::iterator it) {
  auto w = it->second;
  watches.erase(it);
  w->gone = true;
  w->wanted = 0;
  (void)w->descriptor.release();  // pending waits end aborted
}

int Loop::Impl::on_socket(CURL*, curl_socket_t s, int what, void* self, void* socketp) {
  auto* impl = static_cast<Impl*>(self);
  // socketp is the watch this loop assigned to the descriptor; libcurl forgets it when it
  // closes the descriptor. A descriptor of libcurl's own whose number is known under another
  // watch was therefore closed and reopened behind our back: that watch is stale.
  auto it = impl->watches.find(s);
  const bool current =
      it != impl->watches.end() && (it->second->owned || it->second.get() == socketp);
  if (what == CURL_POLL_REMOVE) {
    if (!current) return 0;
    if (it->second->owned) {
      it->second->wanted = 0;  // the loop keeps it until libcurl closes it
    } else {
      impl->forget(it);
    }
    return 0;
  }
  std::shared_ptr<Watch> w;
  if (current) {
    w = it->second;
  } else {
    if (it != impl->watches.end()) impl->forget(it);
    try {
      w = std::make_shared<Watch>(impl->ioc, s, false);
    } catch (const std::exception&) {
      return -1;  // the reactor refused the descriptor; libcurl fails the transfer
    }
    impl->watches.emplace(s, w);
  }
  if (w.get() != socketp) curl_multi_assign(impl->multi, s, w.get());
  w->wanted = what & (CURL_POLL_IN | CURL_POLL_OUT);
  impl->arm(w);
  return 0;
}

int Loop::Impl::on_timer(CURLM*, long timeout_ms, void* self) {
  auto* impl = static_cast<Impl*>(self);
  if (timeout_ms < 0) {
    impl->timer.cancel();
    return 0;
  }
  impl->timer.expires_after(std::chrono::milliseconds(timeout_ms));
  impl->timer.async_wait([impl](error_code ec) {
    if (!ec) impl->action(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

curl_socket_t Loop::Impl::open_socket(void* self, curlsocktype purpose, curl_sockaddr* address) {
  auto* impl = static_cast<Impl*>(self);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  if (auto it = impl->watches.find(fd); it != impl->watches.end()) impl->forget(it);  // stale
  try {
    auto w = std::make_shared<Watch>(impl->ioc, fd, true);
    impl->watches[fd] = std::move(w);
  } catch (const std::exception&) {
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  return fd;
}

int Loop::Impl::close_socket(void* self, curl_socket_t s) {
  auto* impl = static_cast<Impl*>(self);
  auto it = impl->watches.find(s);
  if (it == impl->watches.end() || !it->second->owned) return ::close(s);
  auto w = it->second;
  impl->watches.erase(it);
  w->gone = true;
  error_code ec;
  w->descriptor.close(ec);  // pending waits end aborted
  return ec ? -1 : 0;
}

Loop::Loop(LoopOptions options) : impl_(std::make_shared<Impl>()) {
  global_init_once();
  Impl& i = *impl_;
  i.options = options;
  i.multi = curl_multi_init();
  if (i.multi == nullptr) throw std::runtime_error("libcurl cannot make a multi handle");
  CURLMcode refused = CURLM_OK;
  auto set = [&i, &refused](CURLMoption option, auto value) {
    CURLMcode code = curl_multi_setopt(i.multi, option, value);
    if (refused == CURLM_OK) refused = code;
  };
  set(CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
  set(CURLMOPT_SOCKETDATA, &i);
  set(CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
  set(CURLMOPT_TIMERDATA, &i);
  set(CURLMOPT_MAX_TOTAL_CONNECTIONS, options.max_total_connections);
  set(CURLMOPT_MAX_HOST_CONNECTIONS, options.max_host_connections);
  set(CURLMOPT_MAXCONNECTS, options.max_idle_connections);
  if (refused != CURLM_OK) {
    curl_multi_cleanup(i.multi);
    i.multi = nullptr;
    throw std::runtime_error(std::string("libcurl refused an option of the multi handle: ") +
                             curl_multi_strerror(refused));
  }
  i.thread = std::thread([&i] { i.ioc.run(); });
}

Loop::~Loop() {
  Impl* i = impl_.get();
  asio::post(i->ioc, [i] { i->shutdown(); });
  i->thread.join();
}

size_t Loop::active() const { return impl_->count.load(); }

base::Task<CURLcode> Loop::perform(CURL* easy) {
  auto op = std::make_shared<Op>();
  op->easy = easy;
  std::weak_ptr<Impl> weak = impl_;
  Impl* impl = impl_.get();
  // A named initiation: the compiler's coroutine lowering mishandles lambda temporaries that
  // hold shared state inside a co_await expression.
  auto initiation = [impl, weak, op](auto handler) {
    auto ex = asio::get_associated_executor(handler, impl->ioc.get_executor());
    op->work = asio::prefer(asio::any_io_executor(ex), asio::execution::outstanding_work.tracked);
    auto slot = asio::get_associated_cancellation_slot(handler);
    op->completion = std::make_unique<CompletionOf<decltype(handler)>>(std::move(handler));
    if (slot.is_connected()) {
      slot.assign([weak, op](asio::cancellation_type type) {
        if ((type & asio::cancellation_type::terminal) == asio::cancellation_type::none) return;
        if (auto i = weak.lock()) {
          asio::post(i->ioc, [p = i.get(), op] { p->cancel(op); });
        }
      });
    }
    asio::post(impl->ioc, [impl, op] { impl->start(op); });
  };
  CURLcode code = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                                void(error_code, CURLcode)>(
      std::move(initiation), asio::use_awaitable);
  co_return code;
}

}  // namespace curl
