// How the site answers, beyond what each page shows: which answers caches may keep, the methods
// each route takes, HEAD, and the error pages in the site's look.

#include <gtest/gtest.h>

#include <filesystem>

#include "support/site.h"

namespace ts = testsupport;
namespace fs = std::filesystem;

namespace {

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

class Answers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    site_ = new ts::Site();
    member_ = new ts::Visitor(*site_);
    ASSERT_EQ(member_->register_account("answered", "amber-lantern-42", "answered@example.com").status, 303);
    ASSERT_EQ(member_->sign_in("answered", "amber-lantern-42").status, 303);
  }
  static void TearDownTestSuite() {
    delete member_;
    delete site_;
    member_ = nullptr;
    site_ = nullptr;
  }

  // A visitor who is not signed in (a fresh cookie jar).
  static ts::Visitor visitor() { return ts::Visitor(*site_); }
  static ts::Visitor& member() { return *member_; }

  static ts::Site* site_;
  static ts::Visitor* member_;
};
ts::Site* Answers::site_ = nullptr;
ts::Visitor* Answers::member_ = nullptr;

// Every answer that depends on the session cookie, or sets a cookie, is kept by no cache;
// answers that are the same for everyone keep their own caching.
TEST_F(Answers, PersonalAnswersAreNotStored) {
  struct Case {
    bool signed_in;
    std::string method;
    std::string path;
    long status;
    bool no_store;
  } cases[] = {
      {true, "GET", "/account", 200, true},
      {true, "HEAD", "/account", 200, true},
      {true, "GET", "/", 200, true},
      {true, "GET", "/logout", 200, true},
      {true, "GET", "/subscribe", 200, true},
      {true, "GET", "/forgot", 200, true},
      {false, "GET", "/", 200, true},
      {false, "GET", "/login", 200, true},
      {false, "GET", "/register", 200, true},
      {false, "GET", "/account", 303, true},  // the answer depends on who asks
      {false, "GET", "/static/css/site.css", 200, false},
      {false, "GET", "/favicon.ico", 200, false},
      {false, "GET", "/nothing-here", 404, false},
  };
  for (const auto& c : cases) {
    ts::Visitor fresh = visitor();
    ts::Visitor& who = c.signed_in ? member() : fresh;
    auto r = who.request(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    std::string cache_control(r.headers.value("Cache-Control"));
    if (c.no_store) {
      EXPECT_EQ(cache_control, "no-store") << c.method << " " << c.path;
    } else {
      EXPECT_FALSE(contains(cache_control, "no-store")) << c.method << " " << c.path << ": " << cache_control;
    }
  }

  // Signing in sets the cookie: that answer is not stored either.
  ts::Visitor signing_in = visitor();
  auto signed_in = signing_in.sign_in("answered", "amber-lantern-42");
  ASSERT_EQ(signed_in.status, 303);
  ASSERT_FALSE(signed_in.set_cookies().empty());
  EXPECT_EQ(signed_in.headers.value("Cache-Control"), "no-store");
}

// Static files may be kept by browsers for an hour, and text goes compressed to a client that
// takes it (the file is compressed once it is kept, from its second request on).
TEST_F(Answers, StaticFilesAreCachedAndCompressed) {
  ts::Visitor v = visitor();
  ASSERT_EQ(v.get("/static/css/site.css").status, 200);
  auto br = v.get("/static/css/site.css", {{"Accept-Encoding", "gzip, deflate, br"}});
  EXPECT_EQ(br.status, 200);
  EXPECT_EQ(br.headers.value("Cache-Control"), "public, max-age=3600");
  EXPECT_EQ(br.headers.value("Vary"), "Accept-Encoding");
  EXPECT_EQ(br.headers.value("Content-Encoding"), "br");
  auto plain = v.get("/static/css/site.css");
  EXPECT_EQ(plain.headers.value("Content-Encoding"), "");
  EXPECT_LT(br.body.size() * 3, plain.body.size());
  auto icon = v.get("/static/img/logo.svg", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(icon.headers.value("Cache-Control"), "public, max-age=3600");
  EXPECT_EQ(v.get("/static/nothing-here.css").headers.value("Cache-Control"), "") << "only what was found";
}

// The routes added beside the original ones take only their own methods: a form-only route sends
// GET to the page holding its form, anything else gets 405 with Allow. The original routes keep
// their answers.
TEST_F(Answers, MethodsOfEachRoute) {
  struct Case {
    bool signed_in;
    std::string method;
    std::string path;
    long status;
    std::string location;
    std::string allow;
  } cases[] = {
      {true, "GET", "/account/profile", 303, "/account", ""},
      {true, "HEAD", "/account/profile", 303, "/account", ""},
      {true, "GET", "/account/password", 303, "/account", ""},
      {true, "GET", "/account/email", 303, "/account", ""},
      {true, "GET", "/account/verify", 303, "/account", ""},
      {false, "GET", "/account/password", 303, "/account", ""},
      {true, "PUT", "/account/profile", 405, "", "GET, HEAD, POST"},
      {true, "DELETE", "/account/password", 405, "", "GET, HEAD, POST"},
      {false, "PUT", "/account/email", 405, "", "GET, HEAD, POST"},
      {true, "PATCH", "/account/verify", 405, "", "GET, HEAD, POST"},
      {false, "PUT", "/forgot", 405, "", "GET, HEAD, POST"},
      {false, "DELETE", "/reset", 405, "", "GET, HEAD, POST"},
      {false, "POST", "/verify", 405, "", "GET, HEAD"},
      {false, "PUT", "/verify", 405, "", "GET, HEAD"},
      {false, "GET", "/forgot", 200, "", ""},
      {false, "GET", "/reset", 200, "", ""},
      {false, "GET", "/verify", 200, "", ""},
      // The original routes answer as they always did.
      {false, "PUT", "/", 200, "", ""},
      {false, "DELETE", "/login", 200, "", ""},
      {true, "GET", "/deleteaccount", 200, "", ""},
      {false, "PUT", "/account", 303, "/login", ""},
  };
  for (const auto& c : cases) {
    ts::Visitor fresh = visitor();
    ts::Visitor& who = c.signed_in ? member() : fresh;
    auto r = who.request(c.method, c.path);
    std::string what = c.method + " " + c.path;
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.headers.value("Location"), c.location) << what;
    EXPECT_EQ(r.headers.value("Allow"), c.allow) << what;
    if (c.status == 405) {
      EXPECT_EQ(r.headers.value("Content-Type"), "text/html; charset=utf-8") << what;
      EXPECT_TRUE(contains(r.body, "<title>Method not allowed · Members</title>")) << what << ": " << r.body;
    }
  }
}

// HEAD of a page answers the headers its GET would: status, type and length.
TEST_F(Answers, HeadAnswersTheHeadersOfGet) {
  struct Case {
    bool signed_in;
    std::string path;
  } cases[] = {
      {false, "/"}, {false, "/login"}, {false, "/register"}, {false, "/logout"}, {false, "/forgot"},
      {false, "/reset"}, {true, "/"}, {true, "/account"}, {true, "/logout"},
  };
  for (const auto& c : cases) {
    ts::Visitor fresh = visitor();
    ts::Visitor& who = c.signed_in ? member() : fresh;
    who.get(c.path);  // a one-time message waiting for this visitor is shown, and gone
    auto get = who.get(c.path);
    auto head = who.request("HEAD", c.path);
    ASSERT_EQ(get.status, 200) << c.path;
    EXPECT_EQ(head.status, 200) << c.path;
    EXPECT_EQ(head.body, "") << c.path;
    EXPECT_EQ(head.headers.value("Content-Type"), get.headers.value("Content-Type")) << c.path;
    EXPECT_EQ(head.headers.value("Content-Length"), std::to_string(get.body.size())) << c.path;
  }
  // A mail link looked at with HEAD is not spent: the page, without opening it.
  auto link = visitor().request("HEAD", "/verify?token=abc");
  EXPECT_EQ(link.status, 200) << link.error;
  EXPECT_EQ(link.headers.value("Content-Type"), "text/html; charset=utf-8");
}

// Every error page is in the site's look, with a title and a language; the webhook's answers,
// read only by the payment service, stay plain.
TEST_F(Answers, ErrorPagesLookLikeTheSite) {
  struct Case {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    long status;
    std::string title;
  } cases[] = {
      {"GET", "/nothing-here", {}, 404, "Page not found"},
      {"GET", "/index.html", {}, 404, "Page not found"},
      {"GET", "/static/missing.css", {}, 404, "Page not found"},
      {"PUT", "/forgot", {}, 405, "Method not allowed"},
      {"POST", "/login", {{"Origin", "https://elsewhere.example"}}, 403, "Not allowed"},
  };
  for (const auto& c : cases) {
    auto r = visitor().request(c.method, c.path, "", c.headers);
    std::string what = c.method + " " + c.path;
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.headers.value("Content-Type"), "text/html; charset=utf-8") << what;
    EXPECT_TRUE(contains(r.body, "<html lang=\"en\">")) << what;
    EXPECT_TRUE(contains(r.body, "<title>" + c.title + " · Members</title>")) << what << ": " << r.body;
    EXPECT_TRUE(contains(r.body, "/static/css/site.css")) << what << ": the site's stylesheet";
    EXPECT_TRUE(contains(r.body, "<h1>" + c.title + "</h1>")) << what;
    EXPECT_EQ(r.headers.value("X-Frame-Options"), "deny") << what;
  }
  auto hook = visitor().request("POST", "/webhook", "{}", {{"Content-Type", "application/json"}});
  EXPECT_EQ(hook.status, 400);
  EXPECT_FALSE(contains(hook.body, "<html")) << hook.body;
}

// Without its page file the error page is still a page: a small one built into the server.
TEST(ErrorPages, BuiltInPageWhenTheFilesCannotBeRendered) {
  fs::path dir = fs::temp_directory_path() / ("members-error-ui-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::copy(ts::source_dir() + "/ui", dir / "ui", fs::copy_options::recursive);
  fs::copy(ts::source_dir() + "/static", dir / "static", fs::copy_options::recursive);
  fs::remove(dir / "ui" / "error.html");
  ts::ServerConfig c;
  c.env = {{"SESSION_KEY", "0123456789abcdef"},
           {"STRIPE_WEBHOOK_SECRET", "whsec_errors"},
           {"DATABASE_URL", "postgres://nobody:secret@127.0.0.1:1/none?sslmode=disable"}};
  c.working_dir = dir.string();
  ts::ServerProcess server(c);
  auto r = ts::get(server.url("/nothing-here"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.headers.value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(contains(r.body, "<html lang=\"en\">")) << r.body;
  EXPECT_TRUE(contains(r.body, "<title>Page not found · Members</title>")) << r.body;
  EXPECT_TRUE(server.wait_for_log("The error page is shown without the site's look"));
  fs::remove_all(dir);
}

}  // namespace
