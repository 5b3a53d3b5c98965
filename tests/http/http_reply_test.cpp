// The error reply and the redirect reply, and the status texts they use.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/reply.h"
#include "http/status.h"
#include "request_builder.h"

namespace {

using http_routing_test::header;
using http_routing_test::make_request;

// error_reply overwrites the preset type and removes Content-Length. A kept value of 1234 would
// not match the 10-byte body "Forbidden\n". It adds nosniff, leaves unrelated headers such as
// X-Kept in place, and appends a newline to the message.
TEST(HttpErrorReply, SetsTypeNosniffStatusAndBody) {
  http::Response w;
  w.headers.set("Content-Type", "text/html");
  w.headers.set("Content-Length", "1234");
  w.headers.set("X-Kept", "yes");
  http::error_reply(w, "Forbidden", 403);
  EXPECT_EQ(w.status, 403);
  EXPECT_EQ(header(w, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(header(w, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(header(w, "Content-Length"), "<none>");
  EXPECT_EQ(header(w, "X-Kept"), "yes");
  EXPECT_EQ(w.body, "Forbidden\n");
}

// not_found_reply gives the same reply shape as error_reply, with status 404 and a fixed message
// plus newline.
TEST(HttpErrorReply, NotFound) {
  http::Response w;
  http::not_found_reply(w);
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "404 page not found\n");
}

// A relative target resolves against the directory of the request path, so "/a/b" + "c" gives
// "/a/c" and "/a/b/" + "c" gives "/a/b/c". Dot segments never climb above the root. An empty
// target gives "/". A trailing slash and the query after '?' are left as written. Targets with a
// scheme or a "//" host go out unchanged. Spaces, non-ASCII bytes and CR LF are percent-escaped,
// so the last case stays one Location value rather than adding a header.
TEST(HttpRedirectReply, ResolvesTargets) {
  struct Case {
    const char* request_path;
    const char* target;
    const char* location;
  };
  const std::vector<Case> cases = {
      {"/managebilling", "", "/"},
      {"/login", "/account", "/account"},
      {"/a/b", "c", "/a/c"},
      {"/a/b/", "c", "/a/b/c"},
      {"/a/b", "../c", "/c"},
      {"/a/b", "../../../c", "/c"},
      {"/a/b", "./", "/a/"},
      {"/a/b", ".", "/a"},
      {"/a/b", "/x/../y/", "/y/"},  // trailing slash kept
      {"/a/b", "/x//y", "/x/y"},
      {"/a/b", "/login?next=/a/../b", "/login?next=/a/../b"},  // query untouched
      {"/a/b", "c?x=1", "/a/c?x=1"},
      {"/a/b", "https://example.com/x/../y", "https://example.com/x/../y"},
      {"/a/b", "//example.com/x", "//example.com/x"},
      {"/a/b", "mailto:someone@example.com", "mailto:someone@example.com"},
      {"/a/b", "///example.com/x", "/example.com/x"},  // no host: just a path
      {"/a/b", "/%zz/../x", "/%zz/../x"},              // not a URL: sent as it is
      {"/dir x/b", "c", "/dir%20x/c"},                 // the request directory is escaped
      {"/a/b", "/caf\xc3\xa9", "/caf%C3%A9"},          // raw UTF-8 escaped in the header
      {"/a/b", "/x\r\nSet-Cookie: a=b", "/x%0D%0ASet-Cookie: a=b"},
  };
  // The request is built for "/" and only r.path is then replaced, so the resolution can depend on
  // the path alone.
  for (const Case& c : cases) {
    http::Request r = make_request("GET", "/");
    r.path = c.request_path;
    http::Response w;
    http::redirect_reply(w, r, c.target, 303);
    EXPECT_EQ(w.status, 303) << c.target;
    EXPECT_EQ(header(w, "Location"), c.location) << c.request_path << " + " << c.target;
  }
}

// The reply body depends on the method. GET gets an HTML link whose text is the status text of the
// code. HEAD gets the same type with an empty body. Other methods get neither a type nor a body. A
// Content-Type set before the call is kept, and no body is added.
TEST(HttpRedirectReply, BodyAndTypeByMethod) {
  struct Case {
    const char* method;
    int code;
    bool preset_type;
    const char* content_type;
    const char* body;
  };
  const std::vector<Case> cases = {
      {"GET", 303, false, "text/html; charset=utf-8", "<a href=\"/login\">See Other</a>.\n"},
      {"GET", 301, false, "text/html; charset=utf-8", "<a href=\"/login\">Moved Permanently</a>.\n"},
      {"HEAD", 303, false, "text/html; charset=utf-8", ""},
      {"POST", 303, false, "<none>", ""},
      {"DELETE", 303, false, "<none>", ""},
      {"GET", 303, true, "application/json", ""},  // a type already set: no body of ours
  };
  for (const Case& c : cases) {
    http::Request r = make_request(c.method, "/account");
    http::Response w;
    if (c.preset_type) w.headers.set("Content-Type", "application/json");
    http::redirect_reply(w, r, "/login", c.code);
    EXPECT_EQ(w.status, c.code) << c.method;
    EXPECT_EQ(header(w, "Location"), "/login") << c.method;
    EXPECT_EQ(header(w, "Content-Type"), c.content_type) << c.method << " " << c.code;
    EXPECT_EQ(w.body, c.body) << c.method << " " << c.code;
  }
}

// The target goes into an href attribute, so its quote, angle brackets, ampersand and apostrophe
// come out as HTML entities.
TEST(HttpRedirectReply, EscapesTheLinkTarget) {
  http::Request r = make_request("GET", "/");
  http::Response w;
  http::redirect_reply(w, r, "/a\"<b>&'c", 303);
  EXPECT_EQ(w.body, "<a href=\"/a&#34;&lt;b&gt;&amp;&#39;c\">See Other</a>.\n");
}

// status_text gives the reason phrase of a known code, and an empty string for a code it does not
// list, such as 299.
TEST(HttpStatusText, CommonCodes) {
  EXPECT_EQ(http::status_text(200), "OK");
  EXPECT_EQ(http::status_text(301), "Moved Permanently");
  EXPECT_EQ(http::status_text(303), "See Other");
  EXPECT_EQ(http::status_text(404), "Not Found");
  EXPECT_EQ(http::status_text(416), "Requested Range Not Satisfiable");
  EXPECT_EQ(http::status_text(500), "Internal Server Error");
  EXPECT_EQ(http::status_text(299), "");
}

}  // namespace
