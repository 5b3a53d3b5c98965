#pragma once
#include <functional>

#include "base/task.h"
#include "http/request.h"
#include "http/response.h"

namespace http {

// A handler writes the response for a request. It runs on the I/O thread that read the request
// and suspends (co_await) while it waits for anything; a handler with nothing to wait for does
// its work and co_returns. The server keeps w and r alive until the handler has finished; a
// request whose client went away is cancelled (terminal) through the coroutine's cancellation
// slot. Wrappers take a handler and give a handler.
//
// A handler object is kept by whoever calls it (router, server) for as long as it may be called,
// so a coroutine lambda may refer to its own captures.
using Handler = std::function<base::Task<void>(Response& w, Request& r)>;

}  // namespace http
