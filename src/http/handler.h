#pragma once
#include <functional>

#include "http/request.h"
#include "http/response.h"

namespace http {

// A handler writes the response for a request. Wrappers take a handler and give a handler.
using Handler = std::function<void(Response& w, Request& r)>;

}  // namespace http
