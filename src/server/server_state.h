#pragma once
// What every connection of one server shares: settings, the handler and the TLS context. Made
// before serving starts and only read afterwards.

#include <memory>

#include "http/handler.h"
#include "server/http1_parser.h"
#include "server/server.h"
#include "server/tls_context.h"

namespace http {

struct ServerState {
  ServerOptions options;
  Handler handler;
  Http1Limits limits;
  TlsContext tls;  // null for plain HTTP
};

}  // namespace http
