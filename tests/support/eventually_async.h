#pragma once
// eventually() for code that runs on an event loop: between looks it waits on a timer instead
// of blocking the thread, so the work it waits for goes on on the same loop.

#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/task.h"

namespace testsupport {

// Looks at condition() every millisecond until it returns true (then true) or timeout has
// passed (then false, after one last look).
template <typename F>
base::Task<bool> eventually_async(F condition, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) co_return true;
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  co_return static_cast<bool>(condition());
}

}  // namespace testsupport
