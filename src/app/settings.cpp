/*
 * Turns the command line and the environment into start-up settings, and ends the process where a
 * value cannot be used. Environment readers all go through env, which treats an unset variable and
 * an empty one alike; an unreadable setting either falls back with a log line (env_unsigned) or
 * ends start-up through base::log::fatal (durations, SITE_NAME, the production secrets, the
 * missing page files).
 */
#include "app/settings.h"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/duration.h"
#include "base/flags.h"
#include "base/log.h"
#include "handlers/site_name.h"

namespace app {

// getenv gives null for an unset variable; both that and a set but empty variable come back as "",
// so callers cannot tell them apart.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

unsigned env_unsigned(const char* name, unsigned fallback) {
  std::string v = env(name);
  if (v.empty()) return fallback;
  char* end = nullptr;
  // strtoul leaves end on the first character it did not use: "12abc" stops on 'a' and is refused,
  // while "12" stops on the terminator. A value beyond unsigned long comes back as ULONG_MAX and
  // fails the 100000 bound.
  unsigned long n = std::strtoul(v.c_str(), &end, 10);
  if (*end != '\0' || n == 0 || n > 100000) {
    base::log::line(std::string("Ignoring setting ") + name + ": not a positive whole number");
    return fallback;
  }
  return static_cast<unsigned>(n);
}

std::chrono::seconds duration_setting(const char* name, std::chrono::seconds fallback) {
  std::string v = env(name);
  if (v.empty()) return fallback;
  auto parsed = base::parse_duration(v);
  if (parsed.err) base::log::fatal(std::string("Setting ") + name + ": " + parsed.err.text());
  // parse_duration accepts "0" and "0s", but here both end start-up instead of falling back.
  if (parsed.value.count() == 0) base::log::fatal(std::string("Setting ") + name + " must be longer than 0s");
  return parsed.value;
}

Flags parse_flags(int argc, char** argv) {
  base::FlagSet set(argc > 0 ? argv[0] : "members");
  Flags f;
  // Each define_* returns a pointer that set.parse fills in, so the values are read through these
  // pointers only after parsing.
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
  std::string* static_max_age = set.define_string(
      "staticmaxage", "1h", "How long browsers may keep a file of /static/ without asking again (\"0s\": no Cache-Control)");
  std::string* replay_event = set.define_string(
      "replay-event", "", "Handle the kept payment event with this id again (DATABASE_URL, STRIPE_SECRET_KEY), then exit");
  std::string* admin = set.define_string(
      "admin", "", "grant or revoke, followed by a user name: make the account an administrator or no longer one "
                   "(DATABASE_URL), then exit");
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
  // -version is looked at only after a successful parse, so a bad flag given beside it still exits
  // with 2.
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
  f.replay_event = *replay_event;
  f.admin = *admin;
  // Whatever the parse did not take as a flag, such as the user name that follows "-admin grant".
  f.admin_args = set.rest();
  // Unlike duration_setting, these two accept "0s". A bad one exits with 2 and prints the usage,
  // as a bad flag does.
  auto timeout = base::parse_duration(*shutdown_timeout);
  if (timeout.err) {
    std::cerr << "invalid value \"" << *shutdown_timeout << "\" for flag -shutdowntimeout: "
              << timeout.err.text() << "\n" << set.usage();
    std::exit(2);
  }
  f.shutdown_timeout = timeout.value;
  auto max_age = base::parse_duration(*static_max_age);
  if (max_age.err) {
    std::cerr << "invalid value \"" << *static_max_age << "\" for flag -staticmaxage: " << max_age.err.text() << "\n"
              << set.usage();
    std::exit(2);
  }
  f.static_max_age = max_age.value;
  return f;
}

void check_settings(bool production) {
  bool fatal = false;
  // Every missing name is logged before any exit, so one start shows them all. Only the name is
  // written, never the value.
  for (const char* name : {"SESSION_KEY", "STRIPE_SECRET_KEY", "STRIPE_WEBHOOK_SECRET", "DATABASE_URL"}) {
    if (!env(name).empty()) continue;
    base::log::line(std::string("Setting ") + name + " is missing or empty");
    std::string_view n(name);
    // Outside production all four only log. In production STRIPE_SECRET_KEY and DATABASE_URL still
    // only log, while SESSION_KEY and STRIPE_WEBHOOK_SECRET end start-up once the loop is done.
    if (production && (n == "SESSION_KEY" || n == "STRIPE_WEBHOOK_SECRET")) fatal = true;
  }
  if (production) {
    // Mail waits in the outbox until these are set.
    for (const char* name : {"SMTP_URL", "MAIL_FROM"})
      if (env(name).empty()) base::log::line(std::string("Setting ") + name + " is missing or empty");
  }
  if (fatal) base::log::fatal("SESSION_KEY and STRIPE_WEBHOOK_SECRET must be set in production mode");
}

std::string site_name_setting() {
  std::string v = env("SITE_NAME");
  if (v.empty()) return std::string(handlers::kDefaultSiteName);
  if (std::string problem = handlers::site_name_problem(v); !problem.empty())
    base::log::fatal("Setting SITE_NAME cannot be the site's name: " + problem);
  return v;
}

void check_page_files() {
  std::error_code ec;
  // The error_code overload does not throw, so a path that cannot be examined counts as missing.
  // The path is relative and is looked up in the working folder.
  if (std::filesystem::is_regular_file("ui/base.html", ec)) return;
  std::filesystem::path here = std::filesystem::current_path(ec);
  base::log::fatal("No page files in " + (here / "ui").string() +
                   " (ui/base.html is missing): start the server in the folder that holds ui/ and static/");
}

}  // namespace app
