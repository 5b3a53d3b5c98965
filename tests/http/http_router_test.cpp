// Path cleaning and the router: matching, longest match, and its 301 redirects.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/file_server.h"
#include "http/path.h"
#include "http/reply.h"
#include "http/router.h"
#include "request_builder.h"
#include "support/run_task.h"

namespace {

using http_routing_test::header;
using http_routing_test::make_request;
using testsupport::run_task;

// For every input, clean_path gives a rooted path: "" becomes "/" and "a" becomes "/a". It
// collapses repeated slashes, drops "." segments and resolves "..", with a ".." at the root
// dropped ("/../a" gives "/a"). A trailing slash is kept only when the input ends in one, so
// "/a/b/../" gives "/a/" while "/a/b/.." gives "/a". Segments such as "..." or "..b" are ordinary
// names.
TEST(HttpCleanPath, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  const std::vector<Case> cases = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"a/b/", "/a/b/"},
      {"//", "/"},
      {"///", "/"},
      {"//login", "/login"},
      {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/../b", "/b"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/../../a/", "/a/"},
      {"/static/../ui/base.html", "/ui/base.html"},
      {"/a/b/c/../../d", "/a/d"},
      {"/...", "/..."},
      {"/a/..b/.c", "/a/..b/.c"},
      {"/a/", "/a/"},
      {"/login", "/login"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(http::clean_path(c.in), c.out) << "in: " << c.in;
    // The quick test agrees with the whole work, and a clean path cleans to itself.
    EXPECT_EQ(http::is_clean_path(c.in), std::string(c.in) == c.out) << "in: " << c.in;
    // clean applied to an already clean rooted path must return it with any trailing slash dropped
    // ("/a/b/" gives "/a/b"). The size check keeps "/" itself, whose one character is also its
    // last.
    EXPECT_EQ(http::clean(c.out), std::string(c.out).size() > 1 && std::string(c.out).back() == '/'
                                      ? std::string(c.out).substr(0, std::string(c.out).size() - 1)
                                      : std::string(c.out))
        << "out: " << c.out;
  }
}

// clean keeps a relative path relative. An empty path gives ".", and a ".." that has nothing to
// cancel stays in front ("a/../.." gives ".."). base_name ignores a trailing slash, gives "/" for
// the root and "." for an empty path. dir_name keeps everything up to and including the last
// slash, so "/a/b/" is its own directory and "b" has an empty one.
TEST(HttpCleanPath, RelativeAndSegments) {
  EXPECT_EQ(http::clean(""), ".");
  EXPECT_EQ(http::clean("a/../.."), "..");
  EXPECT_EQ(http::clean("../a/b/../c"), "../a/c");
  EXPECT_EQ(http::clean("./"), ".");
  EXPECT_EQ(http::clean("a//b/"), "a/b");

  EXPECT_EQ(http::base_name("/a/b/"), "b");
  EXPECT_EQ(http::base_name("/"), "/");
  EXPECT_EQ(http::base_name(""), ".");
  EXPECT_EQ(http::base_name("file"), "file");
  EXPECT_EQ(http::dir_name("/a/b"), "/a/");
  EXPECT_EQ(http::dir_name("/a/b/"), "/a/b/");
  EXPECT_EQ(http::dir_name("b"), "");
}

// Six patterns are registered, each with a handler that records its own pattern in X-Route and the
// path it received in X-Path. A test can then see which pattern won and what the handler was
// given.
class HttpRouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* pattern :
         {"/static/", "/static/deep/", "/favicon.ico", "/", "/login", "/account"}) {
      // The pattern is copied into a std::string owned by the closure, because the handler is
      // called long after this loop has moved on.
      std::string name = pattern;
      ASSERT_TRUE(router.handle(pattern, [name](http::Response& w, http::Request& r) -> base::Task<void> {
                          w.headers.set("X-Route", name);
                          w.headers.set("X-Path", r.path);
                          w.write("ok");
                          co_return;
                        }).ok());
    }
  }

  // serve builds the request with make_request, which unescapes the path into r.path and moves the
  // query out. It then drives the router's task to its end with run_task before returning the
  // response.
  http::Response serve(const std::string& method, const std::string& target) {
    http::Request r = make_request(method, target);
    http::Response w;
    run_task(router.serve(w, r));
    return w;
  }

  http::Router router;
};

// A pattern ending in '/' matches its whole subtree, and any other pattern matches only its exact
// path. The longest match wins: "/static/deep/x/y.png" goes to "/static/deep/" over "/static/" and
// "/", while "/static/deeper" only matches "/static/". Matching is case-sensitive, ignores the
// query and uses the unescaped path. For "/x/..%3Fy" the segment is "..?y", which is not "..", so
// the path counts as clean.
TEST_F(HttpRouterTest, PicksTheLongestMatchingPattern) {
  struct Case {
    const char* target;
    const char* route;
  };
  const std::vector<Case> cases = {
      {"/", "/"},
      {"/login", "/login"},
      {"/login?next=/account", "/login"},  // the query takes no part
      {"/login/", "/"},                    // an exact pattern is not a subtree
      {"/LOGIN", "/"},                     // case-sensitive
      {"/loginx", "/"},
      {"/account", "/account"},
      {"/favicon.ico", "/favicon.ico"},
      {"/static/", "/static/"},
      {"/static/site.css", "/static/"},
      {"/static/deep/", "/static/deep/"},
      {"/static/deep/x/y.png", "/static/deep/"},
      {"/static/deeper", "/static/"},
      {"/nowhere/at/all", "/"},
      {"/a%20b", "/"},
      {"/x/..%3Fy", "/"},  // "..?y" is no ".." segment
  };
  for (const Case& c : cases) {
    http::Response w = serve("GET", c.target);
    EXPECT_EQ(w.status, 200) << c.target;
    EXPECT_EQ(header(w, "X-Route"), c.route) << c.target;
  }
}

// Before any handler runs, a path that cleaning would change gets a 301 to its cleaned form with
// the original query appended. A path that names a subtree pattern without its slash gets a 301 to
// that pattern. Cleaning comes first, so "//static" and "/static/deep/." each need only one hop.
// The Location is escaped again, which turns the unescaped space of "/a%20b//c" back into "%20".
TEST_F(HttpRouterTest, RedirectsUncleanPathsAndSubtreeRoots) {
  struct Case {
    const char* target;
    const char* location;
  };
  const std::vector<Case> cases = {
      {"//login", "/login"},
      {"/a/../login?x=1&y=2", "/login?x=1&y=2"},
      {"/static/../ui/base.html", "/ui/base.html"},
      {"/static//site.css", "/static/site.css"},
      {"/./account", "/account"},
      {"/static", "/static/"},
      {"/static?v=1", "/static/?v=1"},
      {"//static", "/static/"},
      {"/static/deep", "/static/deep/"},
      {"/static/deep/.", "/static/deep/"},  // cleaned first, then found to be a subtree root
      {"/a%20b//c", "/a%20b/c"},            // the cleaned path goes out escaped
  };
  for (const Case& c : cases) {
    http::Response w = serve("GET", c.target);
    EXPECT_EQ(w.status, 301) << c.target;
    EXPECT_EQ(header(w, "Location"), c.location) << c.target;
    // An empty X-Route shows that the redirect came from the router itself, not from a registered
    // handler.
    EXPECT_EQ(header(w, "X-Route"), "<none>") << "no handler runs for " << c.target;
  }
}

// The router's 301 follows redirect_reply's rules. GET gets an HTML link, HEAD gets only the type,
// and POST gets neither type nor body.
TEST_F(HttpRouterTest, RedirectBodyDependsOnMethod) {
  http::Response get = serve("GET", "//login");
  EXPECT_EQ(header(get, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(get.body, "<a href=\"/login\">Moved Permanently</a>.\n");

  http::Response head = serve("HEAD", "//login");
  EXPECT_EQ(head.status, 301);
  EXPECT_EQ(header(head, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(head.body, "");

  http::Response post = serve("POST", "/static");
  EXPECT_EQ(post.status, 301);
  EXPECT_EQ(header(post, "Location"), "/static/");
  EXPECT_EQ(header(post, "Content-Type"), "<none>");
  EXPECT_EQ(post.body, "");
}

// A CONNECT target is not cleaned, so "//login" is not redirected. It matches no exact pattern and
// falls to the "/" subtree.
TEST_F(HttpRouterTest, ConnectIsNotCleaned) {
  http::Response w = serve("CONNECT", "//login");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(header(w, "X-Route"), "/");
}

// With no "/" pattern, a path that matches nothing gets the plain-text not_found_reply.
TEST(HttpRouter, WithoutRootPatternUnknownPathsGet404) {
  http::Router router;
  ASSERT_TRUE(router.handle("/login", [](http::Response& w, http::Request&) -> base::Task<void> {
                w.write("x");
                co_return;
              }).ok());
  http::Request r = make_request("GET", "/elsewhere");
  http::Response w;
  run_task(router.serve(w, r));
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "404 page not found\n");
  EXPECT_EQ(header(w, "Content-Type"), "text/plain; charset=utf-8");
}

// handle refuses a duplicate pattern, an empty pattern, a pattern that does not start with '/',
// and a null handler. "/a/" is accepted because it is a different pattern from the exact "/a".
TEST(HttpRouter, RefusesBadRegistrations) {
  http::Router router;
  auto h = [](http::Response&, http::Request&) -> base::Task<void> { co_return; };
  EXPECT_TRUE(router.handle("/a", h).ok());
  EXPECT_FALSE(router.handle("/a", h).ok());
  EXPECT_FALSE(router.handle("", h).ok());
  EXPECT_FALSE(router.handle("a/", h).ok());
  EXPECT_FALSE(router.handle("/b", nullptr).ok());
  EXPECT_TRUE(router.handle("/a/", h).ok());  // a subtree is another pattern than "/a"
}

TEST(HttpRouter, AHandlerThatWaitsRunsToItsEndThroughWrappers) {
  // The router and strip_prefix await the handler: what it writes after its wait is there.
  http::Router router;
  ASSERT_TRUE(router
                  .handle("/slow/", http::strip_prefix(
                                        "/slow", [](http::Response& w, http::Request& r)
                                                     -> base::Task<void> {
                                          boost::asio::steady_timer timer(
                                              co_await boost::asio::this_coro::executor,
                                              std::chrono::milliseconds(20));
                                          co_await timer.async_wait(boost::asio::use_awaitable);
                                          w.write("waited for " + r.path);
                                        }))
                  .ok());
  http::Request r = make_request("GET", "/slow/x");
  http::Response w;
  run_task(router.serve(w, r));
  EXPECT_EQ(w.body, "waited for /x");
  EXPECT_EQ(r.path, "/slow/x");
}

// Handler::at_once turns a plain function into a handler that can answer without suspending.
// answers_now says whether the whole stack of wrappers would do so for a request: true for
// anything under "/files/", including the router's own 301s, and false for the coroutine "/". The
// around check counts its calls. It runs once in each of the 6 task runs and once in each of the 3
// answer_now calls, but never in answers_now, hence 6 + 3.
TEST(HttpRouter, AnswersAtOnceWhatNeverWaitsAndAlikeInBothForms) {
  // "/files/" never waits (as the file server); "/" is a coroutine. The wrappers a site puts
  // around the router keep its answers at once, and both forms give the same answer.
  auto router = std::make_shared<http::Router>();
  ASSERT_TRUE(router
                  ->handle("/files/", http::strip_prefix("/files", http::Handler::at_once(
                                                                      [](http::Response& w, http::Request& r) {
                                                                        if (r.path == "/boom") throw std::runtime_error("boom");
                                                                        w.write("file " + r.path);
                                                                      })))
                  .ok());
  ASSERT_TRUE(router->handle("/", [](http::Response& w, http::Request&) -> base::Task<void> {
                      w.write("page");
                      co_return;
                    }).ok());
  int befores = 0;
  // around is the outermost wrapper. When its first function returns false, the inner stack does
  // not run, so a refused DELETE carries neither X-Before nor X-After.
  http::Handler site = http::around(
      http::after(http::before(http::serving(router),
                               [](http::Response& w, http::Request&) { w.headers.set("X-Before", "1"); }),
                  [](http::Response& w, http::Request&) { w.headers.set("X-After", "1"); }),
      [&befores](http::Response& w, http::Request& r) {
        ++befores;
        if (r.method != "DELETE") return true;
        w.status = 403;
        return false;
      },
      [](http::Response&, http::Request&) {});
  struct Case {
    const char* method;
    const char* target;
    bool at_once;
    int status;
    const char* body;
  };
  const std::vector<Case> cases = {
      {"GET", "/files/a.css", true, 200, "file /a.css"},
      {"GET", "/files//a.css", true, 301, "<a href=\"/files/a.css\">Moved Permanently</a>.\n"},
      {"GET", "/files", true, 301, "<a href=\"/files/\">Moved Permanently</a>.\n"},
      {"GET", "/", false, 200, "page"},
      {"GET", "/account", false, 200, "page"},
      {"DELETE", "/", false, 403, ""},  // answered by the wrapper alone: still the coroutine form
  };
  for (const Case& c : cases) {
    EXPECT_EQ(site.answers_now(make_request(c.method, c.target)), c.at_once) << c.target;
    http::Request r = make_request(c.method, c.target);
    http::Response task_w;
    run_task(site(task_w, r));
    // A status left at 0 means none was set and is counted as 200.
    EXPECT_EQ(task_w.status == 0 ? 200 : task_w.status, c.status) << c.target;
    EXPECT_EQ(task_w.body, c.body) << c.target;
    EXPECT_EQ(header(task_w, "X-Before"), c.status == 403 ? "<none>" : "1") << c.target;
    EXPECT_EQ(header(task_w, "X-After"), c.status == 403 ? "<none>" : "1") << c.target;
    if (!c.at_once) continue;
    http::Response now_w;
    site.answer_now(now_w, r);
    EXPECT_EQ(now_w.status, task_w.status) << c.target;
    EXPECT_EQ(now_w.body, task_w.body) << c.target;
    EXPECT_EQ(header(now_w, "Location"), header(task_w, "Location")) << c.target;
    EXPECT_EQ(header(now_w, "X-After"), "1") << c.target;
    // answer_now must hand the request back with the path make_request gave it, even though
    // strip_prefix changed it for the inner function.
    EXPECT_EQ(r.path, make_request(c.method, c.target).path) << "the request is given back whole";
  }
  EXPECT_EQ(befores, 6 + 3);
  // What an at-once handler throws comes out of the call, and no "after" work runs.
  http::Request r = make_request("GET", "/files/boom");
  ASSERT_TRUE(site.answers_now(r));
  http::Response w;
  EXPECT_THROW(site.answer_now(w, r), std::runtime_error);
  EXPECT_EQ(header(w, "X-After"), "<none>");
  EXPECT_EQ(r.path, "/files/boom");
}

}  // namespace
