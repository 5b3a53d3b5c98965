// The members' site server: reads its settings, wires the stores, the handlers and the
// listeners together, serves until it is stopped.

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "app/event_purge.h"
#include "app/pricing_table_check.h"
#include "app/replay_command.h"
#include "app/admin_command.h"
#include "app/routes.h"
#include "app/services.h"
#include "app/settings.h"
#include "app/side_listener.h"
#include "base/log.h"
#include "db/migrate.h"
#include "ops/access_log.h"
#include "ops/admin.h"
#include "ops/observe.h"
#include "ops/request_metrics.h"
#include "ops/signals.h"
#include "server/server.h"

namespace {

// The admin listener answers without a sign-in: off loopback, only with a token.
void check_admin_listener(const app::Flags& flags, const std::string& admin_token) {
  if (!flags.adminaddr.empty() && admin_token.empty() && !ops::loopback_address(flags.adminaddr)) {
    base::log::fatal("-adminaddr " + flags.adminaddr +
                     " is not a loopback address: set ADMIN_TOKEN, which /readyz and /metrics then require as a "
                     "bearer token, or listen on 127.0.0.1");
  }
}

std::shared_ptr<ops::AccessLog> open_access_log(const std::string& path) {
  if (path.empty()) return nullptr;
  auto opened = ops::AccessLog::open(path);
  if (opened.err) base::log::fatal(opened.err.text());
  return opened.value;
}

server::ServerOptions public_listener_options(const app::Flags& flags) {
  server::ServerOptions options;
  if (flags.production) {
    options.address = flags.prodaddr;
    options.tls = true;
    options.cert_file = flags.certfile;
    options.key_file = flags.keyfile;
  } else {
    options.address = flags.addr;
  }
  options.reuse_port = flags.reuseport;
  return options;
}

std::unique_ptr<app::SideListener> start_side_listener(const std::string& address, http::Handler handler) {
  if (address.empty()) return nullptr;
  auto started = app::SideListener::start(address, std::move(handler));
  if (started.err) base::log::fatal(started.err.text());
  return std::move(started.value);
}

ops::AdminSources admin_sources(app::Services& s, const ops::RequestMetrics& requests, server::Server& server,
                                const std::atomic<bool>& stopping, std::string token) {
  const mail::Sender* mailer = s.mailer.get();
  const work::Pool* hashes = &*s.hashes;
  return ops::AdminSources{
      .requests = &requests,
      .connections = [&server] { return server.connections(); },
      .pool = [pool = s.pool] { return pool->stats(); },
      .hash_queue = [hashes] { return hashes->queued(); },
      .payments = s.payments.get(),
      .webhooks = &s.webhook_counters,
      .more_metrics = [mailer, actions = &s.admin_action_counters, cache = s.app.member_cache] {
        return app::outbox_metrics(*mailer) + app::admin_action_metrics(*actions) + app::member_cache_metrics(cache);
      },
      .read_metrics = [pool = s.pool] { return app::outbox_depth_metrics(pool); },
      .database_url = app::env("DATABASE_URL"),
      .stopping = &stopping,
      .not_working = [mailer] { return mailer->down() ? std::string("the mail sender stopped") : std::string(); },
      .token = std::move(token)};
}

}  // namespace

int main(int argc, char** argv) {
  ops::block_signals();
  // The session key is read before anything else; the store is complete before serving.
  session::SessionStore store = session::new_session_store(app::env("SESSION_KEY"));

  app::Flags flags = app::parse_flags(argc, argv);
  if (flags.migrate) return db::run_migrate_command(app::env("DATABASE_URL"));
  if (!flags.replay_event.empty()) return app::run_replay_command(flags.replay_event, flags);
  if (!flags.admin.empty()) return app::run_admin_command(app::env("DATABASE_URL"), flags.admin, flags.admin_args);
  base::log::line("Hello, Sailor!");
  app::check_settings(flags.production);
  std::string admin_token = app::env("ADMIN_TOKEN");
  check_admin_listener(flags, admin_token);
  app::check_page_files();
  if (flags.production) app::check_pricing_table_page();
  if (!db::check_schema_at_start(app::env("DATABASE_URL"), flags.production)) return 1;

  // Made before the server so that the mail sender outlives the server's event loops.
  std::unique_ptr<app::Services> services = app::open_services(std::move(store), flags);
  // Route labels of the metrics: the patterns of the route table.
  ops::RequestMetrics request_metrics(app::route_patterns());
  std::shared_ptr<ops::AccessLog> access_log = open_access_log(flags.accesslog);
  http::Handler handler = ops::observe_requests(&request_metrics, access_log.get(), &services->store,
                                                app::site_handler(services->app, flags.production));

  server::ServerOptions options = public_listener_options(flags);
  if (auto err = server::raise_open_file_limit()) base::log::line(err.text());
  server::Server server(options, handler);
  // The mail sender: a coroutine beside the connections, delivering what the outbox holds.
  services->app.mailer = services->mailer.get();  // only read by handlers, which run once the server does
  services->mailer->start(server.executor());
  app::EventPurge event_purge(*services->payment_events);
  event_purge.start(server.executor());
  if (services->change_listener) services->change_listener->start(server.executor());
  std::atomic<bool> stopping{false};
  std::unique_ptr<app::SideListener> admin;
  if (!flags.adminaddr.empty())
    admin = start_side_listener(flags.adminaddr, ops::admin_handler(admin_sources(*services, request_metrics, server,
                                                                                  stopping, admin_token)));
  std::unique_ptr<app::SideListener> redirect = start_side_listener(flags.redirectaddr, app::https_redirect(flags.baseurl));
  // The public listener opens last: once it accepts, the admin and redirect listeners do too.
  if (auto err = server.listen()) base::log::fatal(err.text());
  base::log::line(std::string("Listening on ") + (options.tls ? "https://" : "http://") + options.address);
  base::Error err;
  {
    ops::SignalWatcher signals(
        [&] {
          base::log::line("Shutting down");
          stopping = true;
          services->mailer->stop();  // the mail on the wire is finished and recorded
          event_purge.stop();
          if (services->change_listener) services->change_listener->stop();
          server.shutdown(flags.shutdown_timeout);
        },
        [&] { server.stop(); },
        [&] {
          if (access_log) {
            if (auto reopen_err = access_log->reopen())
              base::log::line("Reopening the access log: " + reopen_err.text() + "; the old file stays");
            else
              base::log::line("Reopened the access log " + flags.accesslog);
          }
          if (auto reload_err = server.reload_tls())
            base::log::line("Reloading the certificate: " + reload_err.text() + "; the old one stays");
          else if (options.tls)
            base::log::line("Reloaded the certificate and key");
        });
    err = server.run();
  }
  if (err) base::log::fatal(err.text());
  admin.reset();
  redirect.reset();
  services->hashes.reset();  // its last results go to loops that no longer run
  base::log::line("Stopped");
  // What is left (the database pool, the payment client's loop, handlers cut off) would only
  // post to loops that have ended: leave without tearing it down.
  std::fflush(nullptr);
  std::_Exit(0);
}
