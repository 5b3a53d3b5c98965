#pragma once
// What every connection of one server shares: settings, the handler, the worker pool and the
// TLS context. Made before serving starts and only read afterwards.

#include <memory>

#include "http/handler.h"
#include "server/http1_parser.h"
#include "server/server.h"
#include "server/tls_context.h"
#include "server/worker_pool.h"

namespace http {

struct ServerState {
  ServerOptions options;
  Handler handler;
  Http1Limits limits;
  // Owned by the server, which stops every connection's I/O before it lets the pool go.
  WorkerPool* pool = nullptr;
  TlsContext tls;  // null for plain HTTP
};

}  // namespace http
