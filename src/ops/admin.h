#pragma once
// The admin listener's answers (health, readiness, metrics), served on a plain listener of its
// own so nothing of it shows on the public one.

#include <atomic>
#include <functional>
#include <string>

#include "base/task.h"
#include "db/pool.h"
#include "handlers/webhook_counters.h"
#include "http/handler.h"
#include "payment/client.h"
#include "ops/request_metrics.h"
#include "server/server.h"

namespace ops {

// Where the admin answers read from; any source may be left empty.
struct AdminSources {
  const RequestMetrics* requests = nullptr;
  std::function<server::ConnectionCounts()> connections;
  std::function<db::PoolStats()> pool;
  std::function<size_t()> hash_queue;
  const payment::Client* payments = nullptr;
  const handlers::WebhookCounters* webhooks = nullptr;
  // Further metrics text in the Prometheus format (e.g. the outbox's).
  std::function<std::string()> more_metrics;
  // Further metrics text read at each scrape by a statement or other wait (e.g. the outbox's
  // depth); its failure leaves those lines out and is logged by the source.
  std::function<base::Task<std::string>()> read_metrics;
  // The database to probe for readiness (a connection of its own per probe).
  std::string database_url;
  // Set while the server stops: not ready any more.
  const std::atomic<bool>* stopping = nullptr;
  // Why a part of the process beside the database does not work now (e.g. "the mail sender
  // stopped"), making it not ready; empty when all work.
  std::function<std::string()> not_working;
  // ADMIN_TOKEN: when not empty, every path but /healthz needs "Authorization: Bearer <token>".
  std::string token;
};

// Whether address ("host:port", "[::1]:9090", ":9090") listens on loopback only: 127.0.0.0/8,
// ::1 or "localhost". An empty host means every interface.
bool loopback_address(const std::string& address);

// GET (or HEAD) "/healthz": 200 "ok". "/readyz": 200 "ready" when the database answers, its
// schema is the one this executable needs and not_working says nothing, else 503 with the reason (a database that does not
// answer is logged with its error; the answer names no host or port). "/metrics": the Prometheus
// text format (version 0.0.4). Anything else: 404; other methods: 405. With a token, a request
// for anything but /healthz without it gets 401 (the token is compared in constant time). Readiness blocks its
// thread for up to the connect limit: serve the admin listener on a thread of its own.
http::Handler admin_handler(AdminSources sources);

}  // namespace ops
