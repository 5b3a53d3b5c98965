// The members' site server: start-up, settings and the route table.

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "base/flags.h"
#include "base/log.h"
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
#include "models/usermodel.h"
#include "password/argon2id.h"
#include "password/common_list.h"
#include "server/hash_pool.h"
#include "payment/client.h"
#include "session/store.h"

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
  f.addr = *addr;
  f.prodaddr = *prodaddr;
  f.production = *production;
  f.certfile = *certfile;
  f.keyfile = *keyfile;
  f.baseurl = *baseurl;
  f.migrate = *migrate;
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
  auto mux = std::make_shared<http::Router>();
  (void)mux->handle("/static/", http::strip_prefix("/static/", http::file_server("static")));
  (void)mux->handle("/favicon.ico", page(handlers::favicon));
  (void)mux->handle("/", page(handlers::home));
  (void)mux->handle("/login", page(handlers::login));
  (void)mux->handle("/logout", page(handlers::logout));
  (void)mux->handle("/register", page(handlers::register_));
  (void)mux->handle("/account", member(handlers::account));
  (void)mux->handle("/account/profile", member(handlers::account_profile));
  (void)mux->handle("/account/password", member(handlers::account_password));
  (void)mux->handle("/account/email", member(handlers::account_email));
  (void)mux->handle("/account/verify", member(handlers::account_verify));
  (void)mux->handle("/forgot", page(handlers::forgot));
  (void)mux->handle("/reset", page(handlers::reset));
  (void)mux->handle("/verify", page(handlers::verify));
  (void)mux->handle("/deleteaccount", member(handlers::deleteaccount));
  (void)mux->handle("/subscribe", member(handlers::subscribe_stripe));
  (void)mux->handle("/managebilling", member(handlers::managebilling));
  (void)mux->handle("/webhook", page(handlers::webhooks));
  return [mux](http::Response& w, http::Request& r) { return mux->serve(w, r); };
}

}  // namespace

int main(int argc, char** argv) {
  // The session key is read before anything else; the store is complete before serving.
  session::SessionStore store = session::new_session_store(env("SESSION_KEY"));

  Flags flags = parse_flags(argc, argv);
  if (flags.migrate) return db::run_migrate_command(env("DATABASE_URL"));
  base::log::line("Hello, Sailor!");
  check_settings(flags.production);
  if (!db::check_schema_at_start(env("DATABASE_URL"), flags.production)) return 1;

  // One libcurl loop carries the payment service's calls and the mail.
  auto curl_loop = std::make_shared<curl::Loop>();
  payment::ClientOptions payment_options;
  payment_options.loop = curl_loop;
  payment_options.secret_key = env("STRIPE_SECRET_KEY");
  if (std::string base = env("STRIPE_API_BASE"); !base.empty()) payment_options.api_base = base;
  auto payments = std::make_shared<const payment::Client>(payment_options);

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
  auto [pool, pool_err] = db::Pool::open(env("DATABASE_URL"), pool_options);
  if (pool_err) base::log::fatal(pool_err.text());

  server::HashPoolOptions hash_options;
  hash_options.threads = env_unsigned("HASH_CONCURRENCY", std::max(1u, std::thread::hardware_concurrency()));
  server::HashPool hashes(hash_options);
  // Verified in place of a stored hash for unknown user names (see Usermodel::dummy_hash).
  auto dummy = password::hash_password("no account has this password", password::default_hash_parameters());
  if (dummy.err) base::log::fatal("The password hasher does not work: " + dummy.err.text());

  const models::Usermodel users{pool, payments, &hashes, dummy.value};
  const models::SubscriptionModel subscriptions{pool};
  const models::Throttle throttle{pool};
  const models::Tokens tokens{pool};
  // Read from the working folder like ui/; without it no password is refused for being common.
  auto common_passwords = password::CommonList::load("data/common-passwords.txt");
  if (common_passwords.err) {
    base::log::line("The list of common passwords could not be read, so none is refused: " +
                    common_passwords.err.text());
  }

  handlers::App app;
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

  http::Handler handler = log_connection(secure_headers(reject_cross_site(routes(app)), flags.production));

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
  http::Server server(options, handler);
  if (auto err = server.listen()) base::log::fatal(err.text());

  app.mailer = sender.value.get();  // only read by handlers, which run once the server does
  sender.value->start(server.executor());
  base::Error err = server.run();
  base::log::fatal(err ? err.text() : "server stopped");
}
