// Production mode: HTTPS with HTTP/2 and HTTP/1.1 by ALPN on one listener, the same routes,
// headers, cookies and bodies over both, with real clients (curl through libcurl, nghttp).

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "support/site.h"
#include "support/tls_cert.h"

namespace ts = testsupport;

namespace {

class Production : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One self-made certificate serves the whole suite; its files are removed at teardown after
    // the server stops.
    cert_ = new ts::TlsCert(ts::make_tls_cert());
    ASSERT_TRUE(cert_->ok()) << cert_->error;
    port_ = ts::free_port();
    // -production serves HTTPS on the given address, and the base address uses the same IP, since
    // this suite needs no relying party id.
    site_ = new ts::Site({}, {"-production", "-prodaddr=127.0.0.1:" + std::to_string(port_),
                              "-certfile=" + cert_->cert_file, "-keyfile=" + cert_->key_file,
                              "-baseurl=https://127.0.0.1:" + std::to_string(port_)});
  }
  static void TearDownTestSuite() {
    delete site_;
    ts::remove_tls_cert(*cert_);
    delete cert_;
  }
  static std::string url(const std::string& path) { return "https://127.0.0.1:" + std::to_string(port_) + path; }

  static ts::HttpReply fetch(const std::string& method, const std::string& path, bool http2,
                             const std::string& body = "", std::vector<std::pair<std::string, std::string>> headers = {}) {
    ts::HttpRequest req;
    req.method = method;
    req.url = url(path);
    req.http2 = http2;
    req.body = body;
    req.headers = std::move(headers);
    // Every POST gets the form content type, added after any headers the caller gave.
    if (method == "POST") req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    return ts::fetch(req);
  }

  static ts::TlsCert* cert_;
  static uint16_t port_;
  static ts::Site* site_;
};
ts::TlsCert* Production::cert_ = nullptr;
uint16_t Production::port_ = 0;
ts::Site* Production::site_ = nullptr;

// The shipped pricing table page holds placeholder ids: a production start names it.
TEST_F(Production, APricingTablePageWithPlaceholdersIsNamed) {
  EXPECT_TRUE(site_->server().wait_for_log(
      "The pricing table page ui/subscribe_stripe.html still holds placeholder ids (prctbl_REPLACE_ME, pk_REPLACE_ME)"))
      << site_->server().log();
}

TEST_F(Production, BothProtocolsAnswerAlike) {
  for (bool h2 : {true, false}) {
    SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
    auto home = fetch("GET", "/", h2);
    EXPECT_EQ(home.status, 200) << home.error;
    // 20 and 11 are the version codes that the reply reports for HTTP/2 and HTTP/1.1.
    EXPECT_EQ(home.http_version, h2 ? 20 : 11);
    EXPECT_EQ(home.headers.value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(home.headers.value("X-Frame-Options"), "deny");
    EXPECT_EQ(home.headers.value("X-XSS-Protection"), "1; mode=block");

    // A doubled leading slash is answered with a 301 to the single-slash path, and the query
    // string is kept.
    auto redirect = fetch("GET", "//login?x=1", h2);
    EXPECT_EQ(redirect.status, 301);
    EXPECT_EQ(redirect.headers.value("Location"), "/login?x=1");

    // Range bounds are inclusive, so bytes 5 through 9 make five bytes.
    auto range = fetch("GET", "/static/css/site.css", h2, "", {{"Range", "bytes=5-9"}});
    EXPECT_EQ(range.status, 206);
    EXPECT_EQ(range.body.size(), 5u);

    auto missing = fetch("GET", "/nothing", h2);
    EXPECT_EQ(missing.status, 404);
    EXPECT_NE(missing.body.find("<title>Page not found · Members</title>"), std::string::npos) << missing.body;

    auto head = fetch("HEAD", "/", h2);
    EXPECT_EQ(head.status, 200);
    // HEAD gets the same status as GET but no body.
    EXPECT_EQ(head.body, "");
  }
}

// The security headers are the same on every kind of answer over both protocols, and production
// adds Strict-Transport-Security.
TEST_F(Production, SecurityHeadersOnEveryAnswerOverBothProtocols) {
  for (bool h2 : {true, false}) {
    SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
    // A page, a static file, a missing page, a redirect and the account route, so the headers are
    // checked on every kind of answer.
    for (std::string path : {"/", "/static/css/site.css", "/nothing", "//login", "/account"}) {
      auto r = fetch("GET", path, h2);
      // A status of 0 goes with the error text, which is why it is printed here.
      EXPECT_NE(r.status, 0) << path << ": " << r.error;
      EXPECT_EQ(r.headers.value("Strict-Transport-Security"), "max-age=63072000; includeSubDomains") << path;
      EXPECT_EQ(r.headers.value("X-Content-Type-Options"), "nosniff") << path;
      EXPECT_EQ(r.headers.value("Referrer-Policy"), "strict-origin-when-cross-origin") << path;
      EXPECT_NE(r.headers.value("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos) << path;
    }
  }
}

TEST_F(Production, MemberOverHttp2WithASecureCookie) {
  auto reg = fetch("POST", "/register", true,
                   "username=h2member&password=amber-lantern-42&firstname=H&lastname=Two&email=h2@example.com");
  EXPECT_EQ(reg.status, 303) << reg.body;
  // Registration and sign-in both run over HTTP/2.
  auto in = fetch("POST", "/login", true, "username=h2member&password=amber-lantern-42");
  ASSERT_EQ(in.status, 303);
  // The session, then the browser's long-lived device cookie: both Secure in production.
  ASSERT_EQ(in.set_cookies().size(), 2u);
  std::string cookie = in.set_cookies()[0];
  EXPECT_EQ(cookie.rfind("id=", 0), 0u) << cookie;
  EXPECT_NE(cookie.find("; Secure"), std::string::npos) << cookie;
  std::string device = in.set_cookies()[1];
  EXPECT_EQ(device.rfind("device=", 0), 0u) << device;
  EXPECT_NE(device.find("; Secure"), std::string::npos) << device;
  EXPECT_NE(device.find("; HttpOnly"), std::string::npos) << device;
  // Both cookies are also HttpOnly, so page script cannot read them.
  EXPECT_NE(cookie.find("; HttpOnly"), std::string::npos) << cookie;
  // Only the session cookie is sent back, and it alone is enough to reach the account page.
  auto account = fetch("GET", "/account", true, "", {{"Cookie", ts::cookie_pair(cookie)}});
  EXPECT_EQ(account.status, 200);
  EXPECT_NE(account.body.find("h2member"), std::string::npos);
}

TEST_F(Production, WebhookBodyLimitOverHttp2) {
  // One byte over the 65536 that payments_test's BodyLimit accepts, here sent over HTTP/2.
  std::string over(65537, 'x');
  auto r = fetch("POST", "/webhook", true, over, {{"Content-Type", "application/json"}});
  EXPECT_EQ(r.status, 503);
  EXPECT_TRUE(site_->server().wait_for_log("Error reading request body: http: request body too large"));
  EXPECT_EQ(fetch("GET", "/", true).status, 200) << "the server goes on";
}

TEST_F(Production, NghttpClient) {
  // nghttp with -n discards the response body and -s prints statistics. The echo appends nghttp's
  // own exit status to the merged output, so failure shows up as something other than exit=0.
  std::string cmd = "nghttp -n -s '" + url("/static/css/site.css") + "' 2>&1; echo exit=$?";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  EXPECT_NE(out.find("exit=0"), std::string::npos) << out;
  auto get = fetch("GET", "/static/css/site.css", true);
  EXPECT_EQ(get.status, 200);
}

// Clients that hang up in the middle of a large answer end their own connection only.
TEST(ProductionHangUps, ClientsLeavingMidResponseDoNotEndTheServer) {
  namespace fs = std::filesystem;
  // A working directory per process id, holding copies of the site's templates, static files and
  // data, so the large file below never touches the source tree.
  fs::path dir = fs::temp_directory_path() / ("members-hangup-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::copy(ts::source_dir() + "/ui", dir / "ui", fs::copy_options::recursive);
  fs::copy(ts::source_dir() + "/static", dir / "static", fs::copy_options::recursive);
  fs::copy(ts::source_dir() + "/data", dir / "data", fs::copy_options::recursive);
  {
    std::ofstream big(dir / "static" / "big.bin", std::ios::binary);
    std::string block(1 << 20, 'b');
    // Eight blocks of 1 MiB: an 8 MiB file, large enough that a client can leave while the answer
    // is still being sent.
    for (int i = 0; i < 8; ++i) big << block;
  }
  auto cert = ts::make_tls_cert();
  ASSERT_TRUE(cert.ok()) << cert.error;
  uint16_t port = ts::free_port();
  ts::ServerConfig config;
  config.args = {"-production", "-prodaddr=127.0.0.1:" + std::to_string(port), "-certfile=" + cert.cert_file,
                 "-keyfile=" + cert.key_file};
  // The server runs on its own, without the Site fixture. The test asks it only for the static
  // file and the home page.
  config.env = {{"SESSION_KEY", ts::kSessionKey}, {"STRIPE_WEBHOOK_SECRET", ts::kWebhookSecret},
                {"DATABASE_URL", "postgres://nobody@127.0.0.1:1/none?sslmode=disable"}};
  config.working_dir = dir.string();
  ts::ServerProcess server(config);

  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/static/big.bin";
  // Thirty hang-ups over HTTP/1.1, then thirty over HTTP/2.
  for (bool h2 : {false, true}) {
    for (int i = 0; i < 30; ++i) {
      CURL* c = curl_easy_init();
      curl_easy_setopt(c, CURLOPT_URL, url.c_str());
      // Verification is off because the certificate is self-made and not trusted.
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
      curl_easy_setopt(c, CURLOPT_HTTP_VERSION, h2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
      // Take the first piece of the answer, then hang up.
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char*, size_t, size_t, void*) -> size_t { return 0; });
      CURLcode rc = curl_easy_perform(c);
      EXPECT_EQ(rc, CURLE_WRITE_ERROR) << curl_easy_strerror(rc);
      curl_easy_cleanup(c);
    }
  }
  ts::HttpRequest req;
  req.url = "https://127.0.0.1:" + std::to_string(port) + "/";
  // After sixty abandoned answers the server still serves the home page and its process is still
  // running.
  EXPECT_EQ(ts::fetch(req).status, 200);
  EXPECT_TRUE(server.running());
  ts::remove_tls_cert(cert);
  fs::remove_all(dir);
}

}  // namespace
