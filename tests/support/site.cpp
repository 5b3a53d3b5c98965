/*
 * Builds a complete test site and drives it like a browser. Site starts a PostgreSQL cluster, the
 * payment-service double and an SMTP server first, because their URLs go into the environment of
 * the server process it launches last. It keeps that configuration so another_server can start a
 * second process against the same backends. Visitor sends requests to one server process and
 * carries cookies from each reply into the next request. form_escape encodes the form bodies that
 * register_account and sign_in post.
 */
#include "support/site.h"

#include <gtest/gtest.h>

namespace testsupport {

Site::Site(std::map<std::string, std::string> extra_env, std::vector<std::string> args, std::string working_dir) {
  auto cluster = testsupport::PgCluster::create();
  // Throwing from the constructor destroys the parts already started, so no Site exists with a
  // backend missing.
  if (cluster.err) throw std::runtime_error("test database: " + cluster.err.text());
  db_ = std::move(cluster.value);
  stripe_ = std::make_unique<testsupport::FakeStripe>(kStripeKey);
  auto smtp = testsupport::SmtpServer::create();
  if (smtp.err) throw std::runtime_error("test SMTP server: " + smtp.err.text());
  smtp_ = std::move(smtp.value);

  ServerConfig config;
  config.args = std::move(args);
  config.working_dir = std::move(working_dir);
  config.env = {
      {"SESSION_KEY", kSessionKey},
      {"SECRETS_KEY", kSecretsKey},
      {"STRIPE_SECRET_KEY", kStripeKey},
      {"STRIPE_WEBHOOK_SECRET", kWebhookSecret},
      {"STRIPE_API_BASE", stripe_->url()},
      {"DATABASE_URL", db_->url()},
      {"SMTP_URL", smtp_->url()},
      {"MAIL_FROM", kMailFrom},
      // Keep password hashing cheap in memory when many tests run side by side.
      {"HASH_CONCURRENCY", "2"},
  };
  // Extra settings are applied after the defaults, so a matching key replaces its default and a
  // new key is added. For example, {"HASH_CONCURRENCY", "8"} turns "2" into "8".
  for (auto& [k, v] : extra_env) config.env[k] = v;
  // This copy is kept before the server starts because another_server starts from it.
  config_ = config;
  server_ = std::make_unique<ServerProcess>(config);
}

std::unique_ptr<ServerProcess> Site::another_server() const {
  ServerConfig config = config_;
  // Its own port: drop an address the first one was given.
  std::erase_if(config.args, [](const std::string& a) { return a.rfind("-addr=", 0) == 0; });
  // Arguments are removed only when they begin with "-addr=" (rfind at position 0 is a prefix
  // test). Every other argument, and the whole environment, carries over unchanged.
  return std::make_unique<ServerProcess>(config);
}

std::string Site::sql(const std::string& statement) {
  auto rows = db_->psql(statement);
  // EXPECT rather than ASSERT, so the test goes on and whatever rows.value holds is still
  // returned.
  EXPECT_FALSE(rows.err) << statement << ": " << rows.err.text();
  return rows.value;
}

HttpReply Visitor::request(const std::string& method, const std::string& path, const std::string& body,
                           std::vector<std::pair<std::string, std::string>> headers) {
  HttpRequest req;
  req.method = method;
  req.url = server_->url(path);
  req.body = body;
  req.headers = std::move(headers);
  // The Cookie header puts the id pair first, then the other cookies in name order (std::map),
  // joined with "; ". For example, "id=a" with {b: "b=1", c: "c=2"} gives "id=a; b=1; c=2". No
  // header is sent when there are no cookies.
  std::string jar = cookie_;
  for (const auto& [name, pair] : others_) jar += (jar.empty() ? "" : "; ") + pair;
  if (!jar.empty()) req.headers.emplace_back("Cookie", jar);
  // Every POST gets the form content type, appended after any headers the caller passed.
  if (method == "POST") req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  HttpReply reply = fetch(req);
  // Cookies are taken only from this reply. The id pair replaces the stored one. Any other cookie
  // whose text contains Max-Age=0 is dropped, and the rest are stored or replaced by name.
  for (const auto& c : reply.set_cookies()) {
    std::string pair = cookie_pair(c);
    // The name is the text before the first '='. A pair without '=' becomes its own name.
    std::string name = pair.substr(0, pair.find('='));
    if (name == "id") {
      cookie_ = pair;
    } else if (c.find("Max-Age=0") != std::string::npos) {
      others_.erase(name);
    } else {
      others_[name] = pair;
    }
  }
  return reply;
}

HttpReply Visitor::get(const std::string& path, std::vector<std::pair<std::string, std::string>> headers) {
  return request("GET", path, "", std::move(headers));
}

HttpReply Visitor::post(const std::string& path, const std::string& form_body,
                        std::vector<std::pair<std::string, std::string>> headers) {
  return request("POST", path, form_body, std::move(headers));
}

HttpReply Visitor::register_account(const std::string& username, const std::string& password,
                                    const std::string& email, const std::string& firstname,
                                    const std::string& lastname) {
  return post("/register", "username=" + form_escape(username) + "&password=" + form_escape(password) +
                               "&firstname=" + form_escape(firstname) + "&lastname=" + form_escape(lastname) +
                               "&email=" + form_escape(email));
}

HttpReply Visitor::sign_in(const std::string& username, const std::string& password) {
  return post("/login", "username=" + form_escape(username) + "&password=" + form_escape(password));
}

// Letters, digits and "-_.~" pass through and every other byte becomes %XX in upper-case hex, one
// escape per byte. So a space gives "%20" (never '+'), "a b" gives "a%20b", and the UTF-8 bytes of
// "é" give "%C3%A9".
std::string form_escape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // c is unsigned, so both c >> 4 and c & 15 stay within 0..15. For '/' (0x2F) this gives
      // "%2F".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace testsupport
