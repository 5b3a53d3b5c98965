#pragma once
// The one way code waits in this server: a C++20 coroutine on Boost.Asio. A function that may
// wait (for the database, the payment service, a password hash) returns a Task and is awaited
// with co_await; while it waits, its I/O thread serves other requests.
//
// A request whose client went away is cancelled: the next co_await of an operation inside it
// throws boost::system::system_error(operation_aborted), which unwinds the request. Code that
// holds a resource across a co_await therefore holds it in an RAII object.

#include <boost/asio/awaitable.hpp>

namespace base {

template <typename T = void>
using Task = boost::asio::awaitable<T>;

}  // namespace base
