#pragma once
// Start-up settings: the command line, and the environment variables the server reads.

#include <chrono>
#include <string>
#include <vector>

namespace app {

// The environment variable name, or "" when it is unset.
std::string env(const char* name);

// A positive whole-number setting (at most 100000); the fallback when unset, or (logged) when
// it cannot be read.
unsigned env_unsigned(const char* name, unsigned fallback);

// A duration setting (see base::parse_duration); the fallback when unset. A value that cannot be
// read ends start-up: a mistyped lifetime must not silently become another one.
std::chrono::seconds duration_setting(const char* name, std::chrono::seconds fallback);

struct Flags {
  std::string addr, prodaddr, certfile, keyfile, baseurl;
  bool production = false;
  bool migrate = false;
  bool reuseport = false;
  std::chrono::seconds shutdown_timeout{30};
  std::chrono::seconds static_max_age{3600};
  std::string adminaddr, accesslog, redirectaddr;
  std::string replay_event;  // -replay-event: the id of a kept event to handle again, then exit
  // -admin grant|revoke NAME: the verb, and the arguments after it.
  std::string admin;
  std::vector<std::string> admin_args;
};

// Parses the command line; ends the process on a bad command line (2) or a request for help (0).
Flags parse_flags(int argc, char** argv);

// Names every required setting that is absent or empty (never a value). In production the
// session and webhook secrets are indispensable.
void check_settings(bool production);

// SITE_NAME: the site's name in pages and mails; "Members" when unset. A value that cannot be a
// name (see handlers::site_name_problem) ends start-up.
std::string site_name_setting();

// Every page is read from ui/ in the working folder (a changed file shows without a restart):
// without the base page file none could be shown, so the server does not start.
void check_page_files();

}  // namespace app
