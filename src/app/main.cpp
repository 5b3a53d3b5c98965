// The members' site server: reads its settings, wires the stores, the handlers and the
// listeners together, serves until it is stopped.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/routes.h"
#include "app/settings.h"
#include "app/side_listener.h"
#include "base/log.h"
#include "base/metrics_text.h"
#include "curl/loop.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "handlers/app.h"
#include "handlers/sign_in_gate.h"
#include "handlers/webhook_counters.h"
#include "http/client_address.h"
#include "mail/sender.h"
#include "models/subscription_model.h"
#include "models/throttle.h"
#include "models/tokens.h"
#include "models/user_model.h"
#include "ops/access_log.h"
#include "ops/admin.h"
#include "ops/observe.h"
#include "ops/request_metrics.h"
#include "ops/signals.h"
#include "password/argon2id.h"
#include "password/common_list.h"
#include "payment/client.h"
#include "server/server.h"
#include "session/store.h"
#include "work/pool.h"

int main(int argc, char** argv) {
  ops::block_signals();
  // The session key is read before anything else; the store is complete before serving.
  session::SessionStore store = session::new_session_store(app::env("SESSION_KEY"));

  app::Flags flags = app::parse_flags(argc, argv);
  if (flags.migrate) return db::run_migrate_command(app::env("DATABASE_URL"));
  base::log::line("Hello, Sailor!");
  app::check_settings(flags.production);
  // The admin listener answers without a sign-in: off loopback, only with a token.
  std::string admin_token = app::env("ADMIN_TOKEN");
  if (!flags.adminaddr.empty() && admin_token.empty() && !ops::loopback_address(flags.adminaddr)) {
    base::log::fatal("-adminaddr " + flags.adminaddr +
                     " is not a loopback address: set ADMIN_TOKEN, which /readyz and /metrics then require as a "
                     "bearer token, or listen on 127.0.0.1");
  }
  app::check_page_files();
  // Read from the working folder like ui/. Without it no password is refused for being common,
  // which production does not accept.
  auto common_passwords = password::CommonList::load("data/common-passwords.txt");
  if (common_passwords.err && flags.production)
    base::log::fatal("The list of common passwords could not be read: " + common_passwords.err.text());
  if (common_passwords.err)
    base::log::line("The list of common passwords could not be read, so none is refused: " +
                    common_passwords.err.text());
  if (!db::check_schema_at_start(app::env("DATABASE_URL"), flags.production)) return 1;

  // One libcurl loop carries the payment service's calls and the mail.
  auto curl_loop = std::make_shared<curl::Loop>();
  payment::ClientOptions payment_options;
  payment_options.loop = curl_loop;
  payment_options.secret_key = app::env("STRIPE_SECRET_KEY");
  if (std::string base = app::env("STRIPE_API_BASE"); !base.empty()) payment_options.api_base = base;
  auto payments = std::make_shared<const payment::Client>(payment_options);
  if (!payments->configured())
    base::log::line("Payments are off: STRIPE_SECRET_KEY is empty, so no call goes to the payment service");

  store.set_max_age(0);
  store.set_secure(flags.production);
  // The cookie stays a browser-session cookie; the server itself refuses one older than this.
  std::chrono::seconds session_lifetime = app::duration_setting("SESSION_LIFETIME", std::chrono::hours(24 * 30));
  store.codec.max_age = session_lifetime.count();
  std::chrono::seconds throttle_window = app::duration_setting("THROTTLE_WINDOW", std::chrono::minutes(15));
  auto proxies = http::TrustedProxies::parse(app::env("TRUSTED_PROXIES"));
  if (proxies.err) base::log::fatal(proxies.err.text());

  db::PoolOptions pool_options;
  pool_options.max_connections = app::env_unsigned("DB_MAX_CONNECTIONS", pool_options.max_connections);
  // Behind a pooler in transaction mode a statement prepared on one server connection is gone
  // on the next: DB_PREPARED=off sends unnamed statements.
  if (std::string prepared = app::env("DB_PREPARED"); prepared == "off" || prepared == "false" || prepared == "0")
    pool_options.prepared = false;
  auto [pool, pool_err] = db::Pool::open(app::env("DATABASE_URL"), pool_options);
  if (pool_err) base::log::fatal(pool_err.text());

  work::PoolOptions hash_options;
  hash_options.threads = app::env_unsigned("HASH_CONCURRENCY", std::max(1u, std::thread::hardware_concurrency()));
  std::optional<work::Pool> hashes(std::in_place, hash_options);
  // Verified in place of a stored hash for unknown user names (see UserModel::dummy_hash).
  auto dummy = password::hash_password("no account has this password", password::default_hash_parameters());
  if (dummy.err) base::log::fatal("The password hasher does not work: " + dummy.err.text());

  const models::UserModel users{pool, payments, &*hashes, dummy.value};
  const models::SubscriptionModel subscriptions{pool};
  const models::Throttle throttle{pool};
  const models::Tokens tokens{pool};

  // A few password checks at once per process, twice the hash threads so that a check's
  // statements overlap another's hashing.
  handlers::SignInGateOptions gate_options;
  gate_options.running = 2 * hashes->threads();
  gate_options.memory = throttle_window;
  handlers::SignInGate sign_in_gate(gate_options);

  handlers::App app;
  app.sign_in_gate = &sign_in_gate;
  app.store = &store;
  app.users = &users;
  app.subscriptions = &subscriptions;
  app.throttle = &throttle;
  app.tokens = &tokens;
  app.common_passwords = &common_passwords.value;
  app.session_lifetime = session_lifetime;
  app.throttle_window = throttle_window;
  app.proxies = proxies.value;
  app.payments = payments.get();
  app.baseurl = flags.baseurl;
  app.webhook_secret = app::env("STRIPE_WEBHOOK_SECRET");
  handlers::WebhookCounters webhook_counters;
  app.webhook_counters = &webhook_counters;

  // Route labels of the metrics: the patterns of the route table.
  ops::RequestMetrics request_metrics(app::route_patterns());
  std::shared_ptr<ops::AccessLog> access_log;
  if (!flags.accesslog.empty()) {
    auto opened = ops::AccessLog::open(flags.accesslog);
    if (opened.err) base::log::fatal(opened.err.text());
    access_log = opened.value;
  }
  http::Handler handler =
      ops::observe_requests(&request_metrics, access_log.get(), &store, app::site_handler(app, flags.production));

  http::ServerOptions options;
  if (flags.production) {
    options.address = flags.prodaddr;
    options.tls = true;
    options.cert_file = flags.certfile;
    options.key_file = flags.keyfile;
  } else {
    options.address = flags.addr;
  }
  if (auto err = http::raise_open_file_limit()) base::log::line(err.text());

  // The mail sender: a coroutine beside the connections, delivering what the outbox holds. Made
  // before the server so that it outlives the server's event loops.
  mail::SenderOptions mail_options;
  mail_options.smtp_url = app::env("SMTP_URL");
  mail_options.mail_from = app::env("MAIL_FROM");
  if (mail_options.mail_from.empty()) mail_options.mail_from = "Members <noreply@localhost.localdomain>";
  mail_options.development = !flags.production;
  auto sender = mail::Sender::create(pool, *curl_loop, mail_options);
  if (sender.err) base::log::fatal("Mail: " + sender.err.text());

  options.reuse_port = flags.reuseport;
  http::Server server(options, handler);
  app.mailer = sender.value.get();  // only read by handlers, which run once the server does
  sender.value->start(server.executor());
  std::atomic<bool> stopping{false};
  std::unique_ptr<app::SideListener> admin, redirect;
  if (!flags.adminaddr.empty()) {
    mail::Sender* mailer = sender.value.get();
    auto outbox_metrics = [mailer] {
      mail::SenderStats st = mailer->stats();
      std::string out;
      base::metric_family(out, "members_outbox_mails_total", "counter", "Mails the sender handled, by outcome.");
      base::metric_sample(out, "members_outbox_mails_total", {{"outcome", "sent"}}, st.sent);
      base::metric_sample(out, "members_outbox_mails_total", {{"outcome", "failed_attempt"}}, st.failed_attempts);
      base::metric_sample(out, "members_outbox_mails_total", {{"outcome", "given_up"}}, st.given_up);
      base::metric_family(out, "members_outbox_sender_up", "gauge",
                          "Whether the mail sender works (0 while it waits to start again after a failure).");
      base::metric_sample(out, "members_outbox_sender_up", {}, st.down ? 0 : 1);
      base::metric_family(out, "members_outbox_sender_restarts_total", "counter",
                          "Times the mail sender stopped on a failure and was started again.");
      base::metric_sample(out, "members_outbox_sender_restarts_total", {}, st.restarts);
      return out;
    };
    auto mail_not_working = [mailer] { return mailer->down() ? std::string("the mail sender stopped") : std::string(); };
    ops::AdminSources sources{&request_metrics, [&server] { return server.connections(); },
                              [pool = pool] { return pool->stats(); }, [&hashes] { return hashes->queued(); },
                              payments.get(), &webhook_counters, outbox_metrics, app::env("DATABASE_URL"), &stopping,
                              mail_not_working, admin_token};
    auto started = app::SideListener::start(flags.adminaddr, ops::admin_handler(std::move(sources)));
    if (started.err) base::log::fatal(started.err.text());
    admin = std::move(started.value);
  }
  if (!flags.redirectaddr.empty()) {
    auto started = app::SideListener::start(flags.redirectaddr, app::https_redirect(flags.baseurl));
    if (started.err) base::log::fatal(started.err.text());
    redirect = std::move(started.value);
  }
  // The public listener opens last: once it accepts, the admin and redirect listeners do too.
  if (auto err = server.listen()) base::log::fatal(err.text());
  base::log::line(std::string("Listening on ") + (options.tls ? "https://" : "http://") +
                  options.address);
  base::Error err;
  {
    ops::SignalWatcher signals(
        [&] {
          base::log::line("Shutting down");
          stopping = true;
          sender.value->stop();  // the mail on the wire is finished and recorded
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
  hashes.reset();  // its last results go to loops that no longer run
  base::log::line("Stopped");
  // What is left (the database pool, the payment client's loop, handlers cut off) would only
  // post to loops that have ended: leave without tearing it down.
  std::fflush(nullptr);
  std::_Exit(0);
}
