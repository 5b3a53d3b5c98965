// The server process from the outside: command line, start-up, routing, static files, the
// security headers and the request log.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/http_client.h"
#include "support/server_process.h"

namespace ts = testsupport;
namespace fs = std::filesystem;

namespace {

const std::map<std::string, std::string> kEnv = {
    {"SESSION_KEY", "0123456789abcdef"},
    {"STRIPE_SECRET_KEY", "sk_test_frame"},
    {"STRIPE_WEBHOOK_SECRET", "whsec_frame"},
    // Nothing listens here: pages for visitors never ask the database.
    {"DATABASE_URL", "postgres://nobody:secret@127.0.0.1:1/none?sslmode=disable"},
    {"STRIPE_API_BASE", "http://127.0.0.1:1"},
};

ts::ServerConfig config(std::vector<std::string> args = {}) {
  ts::ServerConfig c;
  c.args = std::move(args);
  c.env = kEnv;
  return c;
}

TEST(CommandLine, BadFlagsExitTwoWithUsageAndNoBanner) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--addr"}, "flag needs an argument: -addr"},
      {{"-production=maybe"}, "invalid boolean value \"maybe\" for -production: parse error"},
      {{"---addr=x"}, "bad flag syntax: ---addr=x"},
  };
  for (const auto& c : cases) {
    auto r = ts::run_to_exit(c.args, kEnv);
    EXPECT_EQ(r.status, 2) << c.error;
    EXPECT_EQ(r.err.rfind(c.error + "\nUsage of ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("  -addr string\n    \tHTTP network addr (default \"127.0.0.1:8080\")\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("Hello, Sailor!"), std::string::npos);
  }
}

TEST(CommandLine, HelpExitsZero) {
  for (std::string flag : {"-h", "--help", "-help"}) {
    auto r = ts::run_to_exit({flag}, kEnv);
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_NE(r.err.find("Usage of "), std::string::npos);
    EXPECT_NE(r.err.find("  -production\n    \tWhether to use production port and TLS\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Hello, Sailor!"), std::string::npos);
  }
}

TEST(StartUp, BannerThenServesAndLogsMissingSettingsByName) {
  ts::ServerConfig c = config();
  c.env.erase("STRIPE_SECRET_KEY");
  c.env["STRIPE_WEBHOOK_SECRET"] = "";
  ts::ServerProcess server(c);
  ASSERT_EQ(ts::get(server.url("/")).status, 200);
  auto lines = server.log_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "Hello, Sailor!");
  EXPECT_EQ(server.count_lines("Setting STRIPE_SECRET_KEY is missing or empty"), 1u);
  EXPECT_EQ(server.count_lines("Setting STRIPE_WEBHOOK_SECRET is missing or empty"), 1u);
  EXPECT_EQ(server.log().find("0123456789abcdef"), std::string::npos);  // never a value
  // The prefix is the local date and time.
  std::string raw = server.log();
  ASSERT_GE(raw.size(), 20u);
  EXPECT_EQ(raw[4], '/');
  EXPECT_EQ(raw[10], ' ');
  EXPECT_EQ(raw[16], ':');
}

TEST(StartUp, SecondInstanceOnSameAddressFailsAfterBanner) {
  ts::ServerProcess first(config());
  ASSERT_EQ(ts::get(first.url("/")).status, 200);
  auto r = ts::run_to_exit({"-addr=127.0.0.1:" + std::to_string(first.port())}, kEnv);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Hello, Sailor!"), std::string::npos);
  EXPECT_NE(r.err.find("listen tcp 127.0.0.1:" + std::to_string(first.port())), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("address already in use"), std::string::npos) << r.err;
}

TEST(StartUp, ProductionNeedsItsSecretsAndFiles) {
  uint16_t port = ts::free_port();
  std::string prod = "-prodaddr=127.0.0.1:" + std::to_string(port);
  {
    auto env = kEnv;
    env.erase("SESSION_KEY");
    auto r = ts::run_to_exit({"-production", prod}, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Setting SESSION_KEY is missing or empty"), std::string::npos) << r.err;
  }
  {
    // "-production false": the flag stands alone and "false" ends parsing, so this is
    // production mode, and the missing key file is named.
    auto r = ts::run_to_exit({"-production", prod, "-certfile=/nonexistent/cert.pem",
                              "-keyfile=/nonexistent/key.pem", "false"}, kEnv);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("/nonexistent/"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("no such file or directory"), std::string::npos) << r.err;
  }
}

TEST(StartUp, JoinedFalseSelectsDevelopmentMode) {
  ts::ServerProcess server(config({"-production=false", "-certfile=/nonexistent"}));
  EXPECT_EQ(ts::get(server.url("/")).status, 200);
}

class Routing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new ts::ServerProcess(config()); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static ts::ServerProcess* server_;
};
ts::ServerProcess* Routing::server_ = nullptr;

TEST_F(Routing, RedirectsAndNotFound) {
  struct Case {
    std::string method, path;
    long status;
    std::string location;  // for redirects
  } cases[] = {
      {"GET", "/static", 301, "/static/"},
      {"GET", "/static?x=1", 301, "/static/?x=1"},
      {"GET", "//login", 301, "/login"},
      {"GET", "/a/./b/../c?q=1", 301, "/a/c?q=1"},
      {"GET", "/static/../ui/base.html", 301, "/ui/base.html"},
      {"GET", "/ui/base.html", 404, ""},
      {"GET", "/login/", 404, ""},
      {"GET", "/LOGIN", 404, ""},
      {"GET", "/index.html", 404, ""},
      {"GET", "/static/index.html", 301, "./"},
      {"POST", "/account", 303, "/login"},
      {"GET", "/account", 303, "/login"},
      {"GET", "/subscribe", 303, "/login"},
      {"GET", "/managebilling", 303, "/login"},
      {"POST", "/deleteaccount", 303, "/login"},
  };
  for (const auto& c : cases) {
    ts::HttpRequest req;
    req.method = c.method;
    req.url = server_->url(c.path);
    auto r = ts::fetch(req);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.headers.value("Location"), c.location) << c.path;
    EXPECT_EQ(r.headers.value("X-XSS-Protection"), "1; mode=block") << c.path;
    EXPECT_EQ(r.headers.value("X-Frame-Options"), "deny") << c.path;
    if (c.status == 404) {
      EXPECT_NE(r.body.find("<title>Page not found · Members</title>"), std::string::npos) << c.path;
    }
  }
}

TEST_F(Routing, RedirectBodiesDependOnMethod) {
  auto get = ts::get(server_->url("/account"));
  EXPECT_EQ(get.status, 303);
  EXPECT_EQ(get.body.rfind("<a href=\"/login\">See Other</a>.\n", 0), 0u) << get.body;
  EXPECT_EQ(get.headers.value("Content-Type"), "text/html; charset=utf-8");
  auto post = ts::post_form(server_->url("/account"), "");
  EXPECT_EQ(post.status, 303);
  EXPECT_EQ(post.body, "");
}

TEST_F(Routing, HomeByMethod) {
  auto get = ts::get(server_->url("/"));
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.headers.value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(get.body.find("<html"), std::string::npos);
  for (std::string m : {"HEAD", "PUT", "DELETE"}) {
    ts::HttpRequest req;
    req.method = m;
    req.url = server_->url("/");
    auto r = ts::fetch(req);
    EXPECT_EQ(r.status, 200) << m;
    EXPECT_EQ(r.body, "") << m;
  }
}

TEST_F(Routing, OneLogLinePerRequest) {
  size_t before = server_->count_lines("Connection!");
  for (std::string path : {"/", "/static", "//x", "/favicon.ico", "/nothing"}) ts::get(server_->url(path));
  EXPECT_EQ(server_->count_lines("Connection!") - before, 5u);
}

TEST_F(Routing, StaticFilesAndIcon) {
  auto listing = ts::get(server_->url("/static/"));
  EXPECT_EQ(listing.status, 200);
  auto css = ts::get(server_->url("/static/css/site.css"));
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.headers.value("Content-Type"), "text/css; charset=utf-8");
  std::string modified(css.headers.value("Last-Modified"));
  ASSERT_FALSE(modified.empty());
  EXPECT_EQ(ts::get(server_->url("/static/css/site.css"), {{"If-Modified-Since", modified}}).status, 304);
  auto part = ts::get(server_->url("/static/css/site.css"), {{"Range", "bytes=0-9"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, css.body.substr(0, 10));
  auto missing = ts::get(server_->url("/static/missing.css"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body.find("<title>Page not found · Members</title>"), std::string::npos) << missing.body;
  auto icon = ts::get(server_->url("/favicon.ico"));
  EXPECT_EQ(icon.status, 200);
  EXPECT_FALSE(icon.body.empty());
}

TEST_F(Routing, HostileRequestsGetClearErrorsAndServingGoesOn) {
  struct Case {
    std::string bytes;
    std::string status_line;
  } cases[] = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400"},
      {"GET /" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 414"},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100000, 'b') + "\r\n\r\n", "HTTP/1.1 431"},
      {"GET /static/../../etc/passwd HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 301"},
  };
  for (const auto& c : cases) {
    std::string answer = ts::raw_exchange(server_->port(), c.bytes, 3000);
    EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << answer.substr(0, 200);
  }
  EXPECT_EQ(ts::get(server_->url("/")).status, 200);
}

// A broken page answers 500 and logs the cause; the rest of the site goes on.
TEST(Templates, MissingPageFileIsAnErrorNotAnExit) {
  fs::path dir = fs::temp_directory_path() / ("members-ui-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::copy(ts::source_dir() + "/ui", dir / "ui", fs::copy_options::recursive);
  fs::copy(ts::source_dir() + "/static", dir / "static", fs::copy_options::recursive);
  fs::remove(dir / "ui" / "index.html");
  ts::ServerConfig c = config();
  c.working_dir = dir.string();
  ts::ServerProcess server(c);
  auto r = ts::get(server.url("/"));
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("<title>Something went wrong · Members</title>"), std::string::npos) << r.body;
  EXPECT_TRUE(server.wait_for_log("ui/index.html"));
  EXPECT_EQ(ts::get(server.url("/login")).status, 200);
  EXPECT_TRUE(server.running());
  fs::remove_all(dir);
}

}  // namespace
