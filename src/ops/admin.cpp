#include "ops/admin.h"

#include <memory>

#include "base/crypto.h"
#include "base/log.h"
#include "db/migrate.h"

namespace ops {

namespace {

void metric_header(std::string& out, const std::string& name, const std::string& help, const std::string& type) {
  out += "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

std::string metrics_text(const AdminSources& s) {
  std::string out;
  out.reserve(16 * 1024);
  if (s.requests) s.requests->write(out);
  if (s.connections) {
    http::ConnectionCounts c = s.connections();
    metric_header(out, "members_http_open_connections", "Connections open, by protocol.", "gauge");
    out += "members_http_open_connections{protocol=\"http1\"} " + std::to_string(c.http1) + "\n";
    out += "members_http_open_connections{protocol=\"http2\"} " + std::to_string(c.http2) + "\n";
    out += "members_http_open_connections{protocol=\"tls_handshake\"} " + std::to_string(c.handshakes) + "\n";
  }
  if (s.pool) {
    db::PoolStats p = s.pool();
    metric_header(out, "members_db_pool_connections", "Database connections, by state.", "gauge");
    out += "members_db_pool_connections{state=\"open\"} " + std::to_string(p.open) + "\n";
    out += "members_db_pool_connections{state=\"in_use\"} " + std::to_string(p.in_use) + "\n";
    out += "members_db_pool_connections{state=\"idle\"} " + std::to_string(p.idle) + "\n";
    metric_header(out, "members_db_pool_waiting", "Operations waiting for a free connection now.", "gauge");
    out += "members_db_pool_waiting " + std::to_string(p.waiting) + "\n";
    metric_header(out, "members_db_pool_waits_total", "Operations that had to wait for a connection.", "counter");
    out += "members_db_pool_waits_total " + std::to_string(p.waits) + "\n";
    metric_header(out, "members_db_pool_wait_seconds_total", "Time operations spent waiting for a connection.", "counter");
    out += "members_db_pool_wait_seconds_total " +
           std::to_string(static_cast<double>(p.wait_time.count()) / 1e6) + "\n";
    metric_header(out, "members_db_statements_total", "Statements sent to the database.", "counter");
    out += "members_db_statements_total " + std::to_string(p.statements) + "\n";
    metric_header(out, "members_db_pool_timeouts_total", "Operations that found no free connection in time.", "counter");
    out += "members_db_pool_timeouts_total " + std::to_string(p.acquire_timeouts) + "\n";
  }
  if (s.hash_queue) {
    metric_header(out, "members_hash_pool_queued", "Password hashes waiting for a thread.", "gauge");
    out += "members_hash_pool_queued " + std::to_string(s.hash_queue()) + "\n";
  }
  if (s.payments) {
    auto calls = s.payments->call_stats();
    metric_header(out, "members_payment_calls_total", "Calls to the payment service, by operation and outcome.", "counter");
    for (const auto& c : calls) {
      std::string op(c.operation);
      out += "members_payment_calls_total{operation=\"" + op + "\",outcome=\"ok\"} " + std::to_string(c.ok) + "\n";
      out += "members_payment_calls_total{operation=\"" + op + "\",outcome=\"error\"} " + std::to_string(c.failed) + "\n";
    }
    metric_header(out, "members_payment_call_seconds_total", "Time spent in calls to the payment service, retries included.",
          "counter");
    for (const auto& c : calls) {
      std::string op(c.operation);
      out += "members_payment_call_seconds_total{operation=\"" + op + "\",outcome=\"ok\"} " +
             std::to_string(static_cast<double>(c.ok_time.count()) / 1e6) + "\n";
      out += "members_payment_call_seconds_total{operation=\"" + op + "\",outcome=\"error\"} " +
             std::to_string(static_cast<double>(c.failed_time.count()) / 1e6) + "\n";
    }
  }
  if (s.webhooks) {
    using W = handlers::WebhookCounters;
    metric_header(out, "members_webhook_events_total", "Webhook deliveries, by event type and outcome.", "counter");
    for (size_t t = 0; t < W::kTypeCount; ++t)
      for (size_t o = 0; o < W::kOutcomeCount; ++o)
        out += "members_webhook_events_total{type=\"" + std::string(W::kTypes[t]) + "\",outcome=\"" +
               std::string(W::kOutcomes[o]) + "\"} " + std::to_string(s.webhooks->count(t, o)) + "\n";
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
  if (!given || given->size() <= scheme.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i) {
    char c = (*given)[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    char want = scheme[i];
    if (want >= 'A' && want <= 'Z') want = static_cast<char>(want + 32);
    if (c != want) return false;
  }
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
  auto s = std::make_shared<const AdminSources>(std::move(sources));
  return [s](http::Response& w, http::Request& r) -> base::Task<void> {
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
      if (s->stopping && s->stopping->load()) {
        plain(w, 503, "not ready: the server is stopping\n");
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
      plain(w, 200, metrics_text(*s));
      w.headers.set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    }
    co_return;
  };
}

}  // namespace ops
