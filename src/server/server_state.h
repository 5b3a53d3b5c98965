#pragma once
// What every connection of one server shares: settings, the handler and the TLS context. Made
// before serving starts; afterwards only the TLS context (on reload) and the draining flag
// change.

#include <atomic>
#include <memory>
#include <mutex>

#include "http/handler.h"
#include "server/http1_parser.h"
#include "server/server.h"
#include "server/tls_context.h"

namespace server {

struct ServerState {
  ServerOptions options;
  http::Handler handler;
  Http1Limits limits;
  // Set once the server stops: connections answer what they have read, then close.
  std::atomic<bool> draining{false};

  // The context new TLS connections use (null for plain HTTP).
  TlsContext current_tls() const {
    std::lock_guard lock(tls_mu_);
    return tls_;
  }
  // Replaces it; connections already made keep theirs.
  void set_tls(TlsContext ctx) {
    std::lock_guard lock(tls_mu_);
    tls_ = std::move(ctx);
  }

 private:
  mutable std::mutex tls_mu_;
  TlsContext tls_;
};

}  // namespace server
