/*
 * Serves the admin listener's three paths from one coroutine handler. Each request goes through
 * the same order: the bearer-token check (skipped for /healthz), then the path, then the method,
 * then the answer. metrics_text collects every source set in AdminSources into one Prometheus text
 * body and skips any source left empty. Readiness answers 503 at the first failed check: stopping,
 * then not_working, then the database schema. loopback_address is separate: it reads a listen
 * address and tells whether only loopback can reach it.
 */
#include "ops/admin.h"

#include <memory>

#include "base/crypto.h"
#include "base/log.h"
#include "base/metrics_text.h"
#include "base/strings.h"
#include "db/migrate.h"

namespace ops {

namespace {

using base::metric_family;
using base::metric_sample;

// The families are appended in a fixed order: requests, connections, database pool, hash queue,
// payments, webhooks, extra text, then process metrics. A null or empty source leaves its families
// out. The reservation keeps the text in one buffer until it passes 16 KiB.
std::string metrics_text(const AdminSources& s) {
  std::string out;
  out.reserve(16 * 1024);
  if (s.requests) s.requests->write(out);
  if (s.connections) {
    server::ConnectionCounts c = s.connections();
    metric_family(out, "members_http_open_connections", "gauge", "Connections open, by protocol.");
    metric_sample(out, "members_http_open_connections", {{"protocol", "http1"}}, c.http1);
    metric_sample(out, "members_http_open_connections", {{"protocol", "http2"}}, c.http2);
    metric_sample(out, "members_http_open_connections", {{"protocol", "tls_handshake"}}, c.handshakes);
  }
  if (s.pool) {
    db::PoolStats p = s.pool();
    metric_family(out, "members_db_pool_connections", "gauge", "Database connections, by state.");
    metric_sample(out, "members_db_pool_connections", {{"state", "open"}}, p.open);
    metric_sample(out, "members_db_pool_connections", {{"state", "in_use"}}, p.in_use);
    metric_sample(out, "members_db_pool_connections", {{"state", "idle"}}, p.idle);
    metric_family(out, "members_db_pool_waiting", "gauge", "Operations waiting for a free connection now.");
    metric_sample(out, "members_db_pool_waiting", {}, p.waiting);
    metric_family(out, "members_db_pool_waits_total", "counter", "Operations that had to wait for a connection.");
    metric_sample(out, "members_db_pool_waits_total", {}, p.waits);
    metric_family(out, "members_db_pool_wait_seconds_total", "counter", "Time operations spent waiting for a connection.");
    // The wait time's tick count is divided by 1e6 to report seconds, so a count of 2,500,000 is
    // written as 2.5.
    metric_sample(out, "members_db_pool_wait_seconds_total", {}, static_cast<double>(p.wait_time.count()) / 1e6);
    metric_family(out, "members_db_statements_total", "counter", "Statements sent to the database.");
    metric_sample(out, "members_db_statements_total", {}, p.statements);
    metric_family(out, "members_db_pool_timeouts_total", "counter", "Operations that found no free connection in time.");
    metric_sample(out, "members_db_pool_timeouts_total", {}, p.acquire_timeouts);
  }
  if (s.hash_queue) {
    metric_family(out, "members_hash_pool_queued", "gauge", "Password hashes waiting for a thread.");
    metric_sample(out, "members_hash_pool_queued", {}, s.hash_queue());
  }
  if (s.payments) {
    auto calls = s.payments->call_stats();
    metric_family(out, "members_payment_calls_total", "counter", "Calls to the payment service, by operation and outcome.");
    // calls is read once and walked twice, so each family's samples follow its own header: first
    // the counts, then the times, each with an ok and an error sample per operation.
    for (const auto& c : calls) {
      metric_sample(out, "members_payment_calls_total", {{"operation", c.operation}, {"outcome", "ok"}}, c.ok);
      metric_sample(out, "members_payment_calls_total", {{"operation", c.operation}, {"outcome", "error"}}, c.failed);
    }
    metric_family(out, "members_payment_call_seconds_total", "counter",
                  "Time spent in calls to the payment service, retries included.");
    for (const auto& c : calls) {
      metric_sample(out, "members_payment_call_seconds_total", {{"operation", c.operation}, {"outcome", "ok"}},
                    static_cast<double>(c.ok_time.count()) / 1e6);
      metric_sample(out, "members_payment_call_seconds_total", {{"operation", c.operation}, {"outcome", "error"}},
                    static_cast<double>(c.failed_time.count()) / 1e6);
    }
  }
  if (s.payments && s.payments->configured()) {
    payment::ServiceHealth h = s.payments->health();
    metric_family(out, "members_payment_service_up", "gauge",
                  "Whether the payment service answered the last call it was sent (0: refused key, network, server error, rate limit).");
    metric_sample(out, "members_payment_service_up", {}, h.up ? 1 : 0);
    metric_family(out, "members_payment_service_last_error", "gauge",
                  "The kind of the last failed call to the payment service (1 for that kind).");
    // The family header is written even when there is no error kind, and the family then has no
    // sample.
    if (!h.last_error_kind.empty())
      metric_sample(out, "members_payment_service_last_error", {{"kind", h.last_error_kind}}, 1);
  }
  if (s.webhooks) {
    using W = handlers::WebhookCounters;
    metric_family(out, "members_webhook_events_total", "counter", "Webhook deliveries, by event type and outcome.");
    // Every type and outcome pair is written, including zero counts.
    for (size_t t = 0; t < W::kTypeCount; ++t)
      for (size_t o = 0; o < W::kOutcomeCount; ++o)
        metric_sample(out, "members_webhook_events_total", {{"type", W::kTypes[t]}, {"outcome", W::kOutcomes[o]}},
                      s.webhooks->count(t, o));
  }
  if (s.more_metrics) out += s.more_metrics();
  write_process_metrics(out);
  return out;
}

void plain(http::Response& w, int status, std::string body) {
  w.status = status;
  w.headers.set("Content-Type", "text/plain; charset=utf-8");
  w.headers.set("Cache-Control", "no-store");
  w.body = std::move(body);
}

// Whether r carries "Authorization: Bearer <token>".
bool authorized(const http::Request& r, const std::string& token) {
  const std::string* given = r.headers.get("Authorization");
  constexpr std::string_view scheme = "Bearer ";
  // A header no longer than "Bearer " is refused, so an empty token never matches. The scheme is
  // compared without regard to ASCII case, and the token in constant time.
  if (!given || given->size() <= scheme.size()) return false;
  if (!base::equal_ignoring_ascii_case(std::string_view(*given).substr(0, scheme.size()), scheme)) return false;
  return base::constant_time_equal(std::string_view(*given).substr(scheme.size()), token);
}

}  // namespace

bool loopback_address(const std::string& address) {
  std::string host = address;
  if (size_t colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8, written as four decimal parts.
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  size_t start = 0;
  while (start <= host.size()) {
    size_t dot = host.find('.', start);
    std::string part = host.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(part) > 255)
      return false;
    ++parts;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

http::Handler admin_handler(AdminSources sources) {
  // The sources are moved once into a shared const object, and every call of the handler reads
  // that object.
  auto s = std::make_shared<const AdminSources>(std::move(sources));
  return [s](http::Response& w, http::Request& r) -> base::Task<void> {
    // Authorization is checked before the path, so with a token set, an unknown path without the
    // token gets 401 rather than 404.
    if (!s->token.empty() && r.path != "/healthz" && !authorized(r, s->token)) {
      w.headers.set("WWW-Authenticate", "Bearer");
      plain(w, 401, "401 unauthorized\n");
      co_return;
    }
    if (r.path != "/healthz" && r.path != "/readyz" && r.path != "/metrics") {
      plain(w, 404, "404 page not found\n");
      co_return;
    }
    if (r.method != "GET" && r.method != "HEAD") {
      w.headers.set("Allow", "GET, HEAD");
      plain(w, 405, "405 method not allowed\n");
      co_return;
    }
    if (r.path == "/healthz") {
      plain(w, 200, "ok\n");
    } else if (r.path == "/readyz") {
      // A stopping server or a failed part answers 503 before the database is contacted.
      if (s->stopping && s->stopping->load()) {
        plain(w, 503, "not ready: the server is stopping\n");
        co_return;
      }
      if (std::string why = s->not_working ? s->not_working() : std::string(); !why.empty()) {
        plain(w, 503, "not ready: " + why + "\n");
        co_return;
      }
      auto [state, err] = db::check_schema(s->database_url);
      if (err) {
        // The reason names the database's host and port: the log has it, the answer does not.
        base::log::line("Not ready: the database does not answer: " + err.text());
        plain(w, 503, "not ready: the database does not answer\n");
      } else if (state.behind()) {
        plain(w, 503, "not ready: " + state.describe() + "\n");
      } else {
        plain(w, 200, "ready\n");
      }
    } else {
      // The synchronous text comes first, then read_metrics is awaited and appended. Content-Type
      // is set again after plain() to declare format version 0.0.4.
      std::string text = metrics_text(*s);
      if (s->read_metrics) text += co_await s->read_metrics();
      plain(w, 200, text);
      w.headers.set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    }
    co_return;
  };
}

}  // namespace ops
