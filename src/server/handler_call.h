#pragma once
// Running a handler for one request on the connection's own I/O thread, alike for HTTP/1.1 and
// HTTP/2.

#include <exception>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include "base/task.h"
#include "http/handler.h"

namespace server {

// Awaits handler(w, r), so a handler that throws before its first suspension fails the task
// rather than the caller. REQUIRES: handler, w and r outlive the task.
base::Task<void> call_handler(const http::Handler& handler, http::Response& w, http::Request& r);

// Starts handler(w, r) on executor (it first runs from the executor's queue, never inside this
// call). signal.emit(terminal) cancels it: the operation it awaits then fails with
// operation_aborted. done(std::exception_ptr) runs on executor once the handler has finished,
// with the exception it ended with, if any. REQUIRES: handler, w, r and signal outlive the
// handler's run; done holds what keeps them (the connection or stream object).
template <class Done>
void spawn_handler(const boost::asio::any_io_executor& executor, const http::Handler& handler,
                   http::Response& w, http::Request& r, boost::asio::cancellation_signal& signal,
                   Done done) {
  boost::asio::co_spawn(executor, call_handler(handler, w, r),
                        boost::asio::bind_cancellation_slot(signal.slot(), std::move(done)));
}

// The answer to a request whose handler threw: w becomes a plain 500 that closes the connection
// (what the handler did before it threw is unknown), and one log line names the client and the
// exception. REQUIRES: error is not null.
void answer_handler_failure(const std::exception_ptr& error, http::Response& w,
                            const http::Request& r);

// The whole answer the server gives by itself to a request it cannot hand to the handler
// (malformed, over a bound): the status, "Content-Type: text/plain; charset=utf-8" and the body
// "<code> <reason>" followed by ": <detail>" when there is one.
http::Response error_answer(int code, std::string_view detail = {});

}  // namespace server
