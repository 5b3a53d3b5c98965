#include "db/socket_watch.h"

#include <mutex>
#include <unordered_set>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

namespace db::detail {

namespace asio = boost::asio;

struct SocketWatch::Loop {
  std::mutex mu;
  bool shut_down = false;                    // guarded by mu
  std::unordered_set<SocketWatch*> watches;  // guarded by mu

  // Lets go of every socket: the loop is going away.
  void shutdown() {
    std::lock_guard lock(mu);
    shut_down = true;
    for (SocketWatch* w : watches) {
      if (w->descriptor_) {
        w->descriptor_->release();
        w->descriptor_.reset();
      }
    }
    watches.clear();
  }
};

namespace {

// Lives in each event loop that ever watched a connection's socket. Asio shuts services down
// newest first: this one is made after the loop's reactor (see SocketWatch::on), so it lets go
// of the sockets while the reactor still knows them.
class LoopService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit LoopService(asio::execution_context& context)
      : asio::execution_context::service(context), loop(std::make_shared<SocketWatch::Loop>()) {}
  void shutdown() override { loop->shutdown(); }

  const std::shared_ptr<SocketWatch::Loop> loop;
};

asio::execution_context& context_of(const asio::any_io_executor& ex) {
  return asio::query(ex, asio::execution::context);
}

}  // namespace

bool SocketWatch::registered_with(const asio::any_io_executor& ex) const {
  return loop_ && context_ == &context_of(ex);
}

asio::posix::stream_descriptor* SocketWatch::on(const asio::any_io_executor& ex, int fd) {
  if (fd < 0) {
    reset();
    return nullptr;
  }
  asio::execution_context& context = context_of(ex);
  if (loop_ && context_ == &context && fd_ == fd) {
    std::lock_guard lock(loop_->mu);
    if (!loop_->shut_down && descriptor_) return &*descriptor_;
  }
  reset();
  // The descriptor first: it brings the loop's reactor into being (if nothing did before) ahead
  // of the service below, which must shut down before the reactor does.
  asio::posix::stream_descriptor descriptor(ex);
  std::shared_ptr<Loop> loop = asio::use_service<LoopService>(context).loop;
  std::lock_guard lock(loop->mu);
  if (loop->shut_down) return nullptr;
  boost::system::error_code ec;
  descriptor.assign(fd, ec);
  if (ec) return nullptr;
  descriptor_.emplace(std::move(descriptor));
  loop->watches.insert(this);
  loop_ = std::move(loop);
  context_ = &context;
  fd_ = fd;
  return &*descriptor_;
}

void SocketWatch::reset() {
  if (!loop_) return;
  {
    std::lock_guard lock(loop_->mu);
    if (descriptor_) {
      descriptor_->release();
      descriptor_.reset();
    }
    loop_->watches.erase(this);
  }
  loop_.reset();
  context_ = nullptr;
  fd_ = -1;
}

}  // namespace db::detail
