#pragma once
// The whole site for integration tests: a PostgreSQL cluster, the payment service double and
// the server process wired to both, a real SMTP server receiving the site's mail, plus a visitor
// with a cookie jar.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_stripe.h"
#include "support/http_client.h"
#include "support/pg_cluster.h"
#include "support/server_process.h"
#include "support/smtp_server.h"

namespace testsupport {

inline const char* kSessionKey = "0123456789abcdef";
// Seals the keys of authenticator apps (32 bytes or more).
inline const char* kSecretsKey = "0123456789abcdef0123456789abcdef-secrets";
inline const char* kStripeKey = "sk_test_site";
inline const char* kMailFrom = "Members <noreply@members.example>";
inline const char* kWebhookSecret = "whsec_0123456789abcdef0123456789abcdef0123456789abcdef0123456789ab";

class Site {
 public:
  // Starts the cluster, the double and the server; extra settings override the defaults. The
  // server runs in working_dir (its ui/, static/ and data/) when given, else in the project folder.
  explicit Site(std::map<std::string, std::string> extra_env = {}, std::vector<std::string> args = {},
                std::string working_dir = {});

  testsupport::PgCluster& db() { return *db_; }
  testsupport::FakeStripe& stripe() { return *stripe_; }
  // The SMTP server the site sends its mail to (SMTP_URL), started before the server process.
  testsupport::SmtpServer& smtp() { return *smtp_; }
  ServerProcess& server() { return *server_; }
  // One more server process with the same settings (same database, same double, same key) on a
  // port of its own, as a second instance behind a load balancer would run.
  std::unique_ptr<ServerProcess> another_server() const;
  std::string url(const std::string& path) const { return server_->url(path); }
  // A query's rows as text (see PgCluster::psql); fails the test on error.
  std::string sql(const std::string& statement);

 private:
  std::unique_ptr<testsupport::PgCluster> db_;
  std::unique_ptr<testsupport::FakeStripe> stripe_;
  std::unique_ptr<testsupport::SmtpServer> smtp_;
  std::unique_ptr<ServerProcess> server_;
  ServerConfig config_;
};

// A browser-like visitor: keeps the last "id" cookie the site set, and every other cookie until
// the site deletes it (Max-Age=0), and sends them back.
class Visitor {
 public:
  explicit Visitor(const Site& site) : server_(&const_cast<Site&>(site).server()) {}
  // A visitor of one particular server process (of several sharing a site).
  explicit Visitor(const ServerProcess& server) : server_(&server) {}

  HttpReply get(const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {});
  HttpReply post(const std::string& path, const std::string& form_body,
                 std::vector<std::pair<std::string, std::string>> headers = {});
  HttpReply request(const std::string& method, const std::string& path, const std::string& body = "",
                    std::vector<std::pair<std::string, std::string>> headers = {});

  HttpReply register_account(const std::string& username, const std::string& password,
                             const std::string& email, const std::string& firstname = "Ada",
                             const std::string& lastname = "Lovelace");
  HttpReply sign_in(const std::string& username, const std::string& password);

  const std::string& cookie() const { return cookie_; }
  void set_cookie(std::string pair) { cookie_ = std::move(pair); }

 private:
  const ServerProcess* server_;
  std::string cookie_;  // "id=..." or empty
  std::map<std::string, std::string> others_;  // by name: "name=value"
};

// Percent-encodes a form value.
std::string form_escape(const std::string& s);

}  // namespace testsupport
