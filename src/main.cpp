// The members' site server: start-up, settings and the route table.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/metrics_text.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "handlers/app.h"
#include "handlers/pages.h"
#include "handlers/webhook.h"
#include "http/client_address.h"
#include "http/file_server.h"
#include "http/router.h"
#include "curl/loop.h"
#include "mail/sender.h"
#include "server/server.h"
#include "middleware.h"
#include "models/subscription_model.h"
#include "models/throttle.h"
#include "models/user_model.h"
#include "password/argon2id.h"
#include "password/common_list.h"
#include "server/hash_pool.h"
#include "payment/client.h"
#include "session/store.h"
#include "signals.h"
#include "admin.h"
#include "observe.h"
#include "side_listener.h"

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

unsigned env_unsigned(const char* name, unsigned fallback) {
  std::string v = env(name);
  if (v.empty()) return fallback;
  char* end = nullptr;
  unsigned long n = std::strtoul(v.c_str(), &end, 10);
  if (*end != '\0' || n == 0 || n > 100000) {
    base::log::line(std::string("Ignoring setting ") + name + ": not a positive whole number");
    return fallback;
  }
  return static_cast<unsigned>(n);
}

// A duration setting (see base::parse_duration); the fallback when unset. A value that cannot be
// read ends start-up: a mistyped lifetime must not silently become another one.
std::chrono::seconds duration_setting(const char* name, std::chrono::seconds fallback) {
  std::string v = env(name);
  if (v.empty()) return fallback;
  auto parsed = base::parse_duration(v);
  if (parsed.err) base::log::fatal(std::string("Setting ") + name + ": " + parsed.err.text());
  if (parsed.value.count() == 0) base::log::fatal(std::string("Setting ") + name + " must be longer than 0s");
  return parsed.value;
}

struct Flags {
  std::string addr, prodaddr, certfile, keyfile, baseurl;
  bool production = false;
  bool migrate = false;
  bool reuseport = false;
  std::chrono::seconds shutdown_timeout{30};
  std::string adminaddr, accesslog, redirectaddr;
};

// Parses the command line; ends the process on a bad command line (2) or a request for help (0).
Flags parse_flags(int argc, char** argv) {
  base::FlagSet set(argc > 0 ? argv[0] : "members");
  Flags f;
  std::string* addr = set.define_string("addr", "127.0.0.1:8080", "HTTP network addr");
  std::string* prodaddr = set.define_string("prodaddr", ":443", "HTTP network addr");
  bool* production = set.define_bool("production", false, "Whether to use production port and TLS");
  std::string* certfile = set.define_string("certfile", "/etc/members/tls/fullchain.pem",
                                            "PEM file with the server certificate followed by its chain (production)");
  std::string* keyfile = set.define_string("keyfile", "/etc/members/tls/privkey.pem",
                                           "PEM file with the private key of the certificate (production)");
  std::string* baseurl = set.define_string("baseurl", "http://localhost:8080",
                                           "Public base address of the site, without a trailing slash");
  bool* migrate = set.define_bool("migrate", false,
                                  "Apply the schema migrations the database lacks (DATABASE_URL), then exit");
  std::string* shutdown_timeout = set.define_string(
      "shutdowntimeout", "30s", "How long a stop waits for requests in progress (\"30s\", \"1m\")");
  bool* reuseport = set.define_bool("reuseport", false,
                                    "Let a new process listen on the same address before this one stops");
  std::string* adminaddr = set.define_string(
      "adminaddr", "", "Plain listener for /healthz, /readyz and /metrics, e.g. 127.0.0.1:9090 (off when empty)");
  std::string* accesslog = set.define_string("accesslog", "", "File to append one line per request to (off when empty)");
  std::string* redirectaddr = set.define_string(
      "redirectaddr", "", "Plain listener redirecting every request to https://, e.g. :80 (off when empty)");
  bool* version = set.define_bool("version", false, "Print the version and exit");
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto result = set.parse(args);
  if (result.outcome == base::FlagSet::Outcome::help) {
    std::cerr << set.usage();
    std::exit(0);
  }
  if (result.outcome == base::FlagSet::Outcome::error) {
    std::cerr << result.error << "\n" << set.usage();
    std::exit(2);
  }
  if (*version) {
    std::cout << "members " MEMBERS_VERSION "\n";
    std::exit(0);
  }
  f.addr = *addr;
  f.prodaddr = *prodaddr;
  f.production = *production;
  f.certfile = *certfile;
  f.keyfile = *keyfile;
  f.baseurl = *baseurl;
  f.migrate = *migrate;
  f.reuseport = *reuseport;
  f.adminaddr = *adminaddr;
  f.accesslog = *accesslog;
  f.redirectaddr = *redirectaddr;
  auto timeout = base::parse_duration(*shutdown_timeout);
  if (timeout.err) {
    std::cerr << "invalid value \"" << *shutdown_timeout << "\" for flag -shutdowntimeout: "
              << timeout.err.text() << "\n" << set.usage();
    std::exit(2);
  }
  f.shutdown_timeout = timeout.value;
  return f;
}

// Names every required setting that is absent or empty (never a value). In production the
// session and webhook secrets are indispensable.
void check_settings(bool production) {
  bool fatal = false;
  for (const char* name : {"SESSION_KEY", "STRIPE_SECRET_KEY", "STRIPE_WEBHOOK_SECRET", "DATABASE_URL"}) {
    if (!env(name).empty()) continue;
    base::log::line(std::string("Setting ") + name + " is missing or empty");
    std::string_view n(name);
    if (production && (n == "SESSION_KEY" || n == "STRIPE_WEBHOOK_SECRET")) fatal = true;
  }
  if (production) {
    // Mail waits in the outbox until these are set.
    for (const char* name : {"SMTP_URL", "MAIL_FROM"})
      if (env(name).empty()) base::log::line(std::string("Setting ") + name + " is missing or empty");
  }
  if (fatal) base::log::fatal("SESSION_KEY and STRIPE_WEBHOOK_SECRET must be set in production mode");
}

// Every page is read from ui/ in the working folder (a changed file shows without a restart):
// without the base page file none could be shown, so the server does not start.
void check_page_files() {
  std::error_code ec;
  if (std::filesystem::is_regular_file("ui/base.html", ec)) return;
  std::filesystem::path here = std::filesystem::current_path(ec);
  base::log::fatal("No page files in " + (here / "ui").string() +
                   " (ui/base.html is missing): start the server in the folder that holds ui/ and static/");
}

http::Handler routes(const handlers::App& app) {
  using PageFn = base::Task<void> (*)(const handlers::App&, http::Response&, http::Request&);
  using MemberFn = base::Task<void> (*)(const handlers::App&, const handlers::SignedIn&, http::Response&,
                                        http::Request&);
  auto page = [&app](PageFn h) -> http::Handler {
    return [&app, h](http::Response& w, http::Request& r) { return h(app, w, r); };
  };
  auto member = [&app](MemberFn h) {
    return require_authenticated_user(
        app, [&app, h](const handlers::SignedIn& who, http::Response& w, http::Request& r) {
          return h(app, who, w, r);
        });
  };
  // The pages of the original table look at the method themselves; HEAD gets the headers of
  // their GET. The routes added since take only their own methods.
  const RouteMethods page_and_form{.get = true, .post = true, .form_page = {}};
  const RouteMethods account_form{.get = false, .post = true, .form_page = "/account"};
  auto mux = std::make_shared<http::Router>();
  // A route the router refuses (a typing slip, a pattern given twice) stops the start.
  auto add = [&mux](std::string pattern, http::Handler h) {
    if (base::Error err = mux->handle(pattern, std::move(h)))
      base::log::fatal("route " + pattern + ": " + err.text());
  };
  add("/static/", http::strip_prefix("/static/", http::file_server("static")));
  add("/favicon.ico", page(handlers::favicon));
  add("/", head_as_get(page(handlers::home)));
  add("/login", head_as_get(page(handlers::login)));
  add("/logout", head_as_get(page(handlers::logout)));
  add("/register", head_as_get(page(handlers::register_account)));
  add("/account", head_as_get(member(handlers::account)));
  add("/account/profile", allow_methods(account_form, member(handlers::account_profile)));
  add("/account/password", allow_methods(account_form, member(handlers::account_password)));
  add("/account/email", allow_methods(account_form, member(handlers::account_email)));
  add("/account/verify", allow_methods(account_form, member(handlers::account_verify)));
  add("/forgot", allow_methods(page_and_form, head_as_get(page(handlers::forgot))));
  add("/reset", allow_methods(page_and_form, head_as_get(page(handlers::reset))));
  // HEAD of a mail link must not spend it: the handler answers it without opening the link.
  add("/verify", allow_methods({.get = true, .post = false, .form_page = {}}, page(handlers::verify)));
  add("/deleteaccount", member(handlers::delete_account));
  add("/subscribe", member(handlers::subscribe));
  add("/managebilling", member(handlers::manage_billing));
  add("/webhook", page(handlers::webhook));
  return [mux](http::Response& w, http::Request& r) { return mux->serve(w, r); };
}

}  // namespace

int main(int argc, char** argv) {
  app::block_signals();
  // The session key is read before anything else; the store is complete before serving.
  session::SessionStore store = session::new_session_store(env("SESSION_KEY"));

  Flags flags = parse_flags(argc, argv);
  if (flags.migrate) return db::run_migrate_command(env("DATABASE_URL"));
  base::log::line("Hello, Sailor!");
  check_settings(flags.production);
  // The admin listener answers without a sign-in: off loopback, only with a token.
  std::string admin_token = env("ADMIN_TOKEN");
  if (!flags.adminaddr.empty() && admin_token.empty() && !app::loopback_address(flags.adminaddr)) {
    base::log::fatal("-adminaddr " + flags.adminaddr +
                     " is not a loopback address: set ADMIN_TOKEN, which /readyz and /metrics then require as a "
                     "bearer token, or listen on 127.0.0.1");
  }
  check_page_files();
  // Read from the working folder like ui/. Without it no password is refused for being common,
  // which production does not accept.
  auto common_passwords = password::CommonList::load("data/common-passwords.txt");
  if (common_passwords.err && flags.production)
    base::log::fatal("The list of common passwords could not be read: " + common_passwords.err.text());
  if (common_passwords.err)
    base::log::line("The list of common passwords could not be read, so none is refused: " +
                    common_passwords.err.text());
  if (!db::check_schema_at_start(env("DATABASE_URL"), flags.production)) return 1;

  // One libcurl loop carries the payment service's calls and the mail.
  auto curl_loop = std::make_shared<curl::Loop>();
  payment::ClientOptions payment_options;
  payment_options.loop = curl_loop;
  payment_options.secret_key = env("STRIPE_SECRET_KEY");
  if (std::string base = env("STRIPE_API_BASE"); !base.empty()) payment_options.api_base = base;
  auto payments = std::make_shared<const payment::Client>(payment_options);
  if (!payments->configured())
    base::log::line("Payments are off: STRIPE_SECRET_KEY is empty, so no call goes to the payment service");

  store.set_max_age(0);
  store.set_secure(flags.production);
  // The cookie stays a browser-session cookie; the server itself refuses one older than this.
  std::chrono::seconds session_lifetime = duration_setting("SESSION_LIFETIME", std::chrono::hours(24 * 30));
  store.codec.max_age = session_lifetime.count();
  std::chrono::seconds throttle_window = duration_setting("THROTTLE_WINDOW", std::chrono::minutes(15));
  auto proxies = http::TrustedProxies::parse(env("TRUSTED_PROXIES"));
  if (proxies.err) base::log::fatal(proxies.err.text());

  db::PoolOptions pool_options;
  pool_options.max_connections = env_unsigned("DB_MAX_CONNECTIONS", pool_options.max_connections);
  // Behind a pooler in transaction mode a statement prepared on one server connection is gone
  // on the next: DB_PREPARED=off sends unnamed statements.
  if (std::string prepared = env("DB_PREPARED"); prepared == "off" || prepared == "false" || prepared == "0")
    pool_options.prepared = false;
  auto [pool, pool_err] = db::Pool::open(env("DATABASE_URL"), pool_options);
  if (pool_err) base::log::fatal(pool_err.text());

  server::HashPoolOptions hash_options;
  hash_options.threads = env_unsigned("HASH_CONCURRENCY", std::max(1u, std::thread::hardware_concurrency()));
  std::optional<server::HashPool> hashes(std::in_place, hash_options);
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
  app.webhook_secret = env("STRIPE_WEBHOOK_SECRET");
  handlers::WebhookCounters webhook_counters;
  app.webhook_counters = &webhook_counters;

  // Route labels of the metrics: the patterns of the route table.
  app::RequestMetrics request_metrics({"/static/", "/favicon.ico", "/", "/login", "/logout", "/register", "/account",
                                       "/deleteaccount", "/subscribe", "/managebilling", "/webhook"});
  std::shared_ptr<app::AccessLog> access_log;
  if (!flags.accesslog.empty()) {
    auto opened = app::AccessLog::open(flags.accesslog);
    if (opened.err) base::log::fatal(opened.err.text());
    access_log = opened.value;
  }
  http::Handler handler = app::observe_requests(
      &request_metrics, access_log.get(), &store,
      log_connection(secure_headers(styled_errors(no_store_personal(reject_cross_site(routes(app)))), flags.production)));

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
  mail_options.smtp_url = env("SMTP_URL");
  mail_options.mail_from = env("MAIL_FROM");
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
    app::AdminSources sources{&request_metrics, [&server] { return server.connections(); },
                              [pool = pool] { return pool->stats(); }, [&hashes] { return hashes->queued(); },
                              payments.get(), &webhook_counters, outbox_metrics, env("DATABASE_URL"), &stopping,
                              mail_not_working, admin_token};
    auto started = app::SideListener::start(flags.adminaddr, app::admin_handler(std::move(sources)));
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
    app::SignalWatcher signals(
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
