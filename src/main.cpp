// The members' site server: start-up, settings and the route table.

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/flags.h"
#include "base/log.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "handlers/app.h"
#include "handlers/pages.h"
#include "handlers/webhook.h"
#include "http/file_server.h"
#include "http/router.h"
#include "http/server.h"
#include "middleware.h"
#include "models/subscription_model.h"
#include "models/usermodel.h"
#include "password/argon2id.h"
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
  if (fatal) base::log::fatal("SESSION_KEY and STRIPE_WEBHOOK_SECRET must be set in production mode");
}

http::Handler routes(const handlers::App& app) {
  auto page = [&app](void (*h)(const handlers::App&, http::Response&, http::Request&)) -> http::Handler {
    return [&app, h](http::Response& w, http::Request& r) { h(app, w, r); };
  };
  auto member = [&](void (*h)(const handlers::App&, http::Response&, http::Request&)) {
    return require_authenticated_user(app, page(h));
  };
  auto mux = std::make_shared<http::Router>();
  mux->handle("/static/", http::strip_prefix("/static/", http::file_server("static")));
  mux->handle("/favicon.ico", page(handlers::favicon));
  mux->handle("/", page(handlers::home));
  mux->handle("/login", page(handlers::login));
  mux->handle("/logout", page(handlers::logout));
  mux->handle("/register", page(handlers::register_));
  mux->handle("/account", member(handlers::account));
  mux->handle("/deleteaccount", member(handlers::deleteaccount));
  mux->handle("/subscribe", member(handlers::subscribe_stripe));
  mux->handle("/managebilling", member(handlers::managebilling));
  mux->handle("/webhook", page(handlers::webhooks));
  return [mux](http::Response& w, http::Request& r) { mux->serve(w, r); };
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

  payment::ClientOptions payment_options;
  payment_options.secret_key = env("STRIPE_SECRET_KEY");
  if (std::string base = env("STRIPE_API_BASE"); !base.empty()) payment_options.api_base = base;
  auto payments = std::make_shared<const payment::Client>(payment_options);

  store.set_max_age(0);
  store.set_secure(flags.production);

  db::PoolOptions pool_options;
  pool_options.max_connections = env_unsigned("DB_MAX_CONNECTIONS", pool_options.max_connections);
  auto [pool, pool_err] = db::Pool::open(env("DATABASE_URL"), pool_options);
  if (pool_err) base::log::fatal(pool_err.text());

  password::set_max_concurrent_hashes(
      env_unsigned("HASH_CONCURRENCY", std::max(1u, std::thread::hardware_concurrency())));

  const models::Usermodel users{pool, payments};
  const models::SubscriptionModel subscriptions{pool};

  handlers::App app;
  app.store = &store;
  app.users = &users;
  app.subscriptions = &subscriptions;
  app.payments = payments.get();
  app.baseurl = flags.baseurl;
  app.webhook_secret = env("STRIPE_WEBHOOK_SECRET");

  http::Handler handler = log_connection(secure_headers(reject_cross_site(routes(app))));

  http::ServerOptions options;
  if (flags.production) {
    options.address = flags.prodaddr;
    options.tls = true;
    options.cert_file = flags.certfile;
    options.key_file = flags.keyfile;
  } else {
    options.address = flags.addr;
  }
  options.max_workers = env_unsigned("MAX_WORKERS", options.max_workers);
  if (auto err = http::raise_open_file_limit()) base::log::line(err.text());

  http::Server server(options, handler);
  if (auto err = server.listen()) base::log::fatal(err.text());
  base::Error err = server.run();
  base::log::fatal(err ? err.text() : "server stopped");
}
