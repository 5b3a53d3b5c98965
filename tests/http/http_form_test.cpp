// Form fields from the query and the urlencoded body.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "http/form.h"
#include "request_builder.h"

namespace {

using http_routing_test::make_request;
using Fields = std::vector<std::pair<std::string, std::string>>;

// A body of exactly kLimit bytes is accepted, and kLimit + 1 bytes gives too_large.
constexpr size_t kLimit = 1024;

// An empty type leaves Content-Type unset, so the body is not read as a form.
http::FormResult parse(const std::string& method, const std::string& target,
                       const std::string& body = "",
                       const std::string& type = "application/x-www-form-urlencoded") {
  http::Request r = make_request(method, target);
  if (!type.empty()) r.headers.set("Content-Type", type);
  r.body = body;
  return http::parse_form(r, kLimit);
}

// get returns the first value, and body values come before query values; all returns every value
// in that order, and a missing name gives "".
TEST(HttpForm, BodyComesBeforeQuery) {
  http::FormResult f = parse("POST", "/login?username=query&next=%2Faccount", "username=body&x=1");
  ASSERT_EQ(f.status, http::FormStatus::ok);
  EXPECT_EQ(f.form.get("username"), "body");
  EXPECT_EQ(f.form.get("next"), "/account");
  EXPECT_EQ(f.form.get("x"), "1");
  EXPECT_EQ(f.form.get("missing"), "");
  EXPECT_EQ(f.form.all("username"), (std::vector<std::string>{"body", "query"}));
}

TEST(HttpForm, Decoding) {
  struct Case {
    const char* body;
    Fields fields;
  };
  // "+" decodes to a space and "%2B" to a literal plus. Escaped bytes are kept even when they are
  // not valid UTF-8. Empty names and values are kept, empty pairs between "&" are skipped, and
  // only the first "=" splits a pair.
  const std::vector<Case> cases = {
      {"a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
      {"name=J%C3%B6rg+M%C3%BCller", {{"name", "J\xC3\xB6rg M\xC3\xBCller"}}},
      {"raw=%FF%FE%00", {{"raw", std::string("\xFF\xFE\x00", 3)}}},  // bytes kept as bytes
      {"plus=a%2Bb", {{"plus", "a+b"}}},
      {"flag&empty=&=v", {{"flag", ""}, {"empty", ""}, {"", "v"}}},
      {"&&a=1&&", {{"a", "1"}}},
      {"eq=a=b", {{"eq", "a=b"}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    http::FormResult f = parse("POST", "/", c.body);
    EXPECT_EQ(f.status, http::FormStatus::ok) << c.body;
    EXPECT_EQ(f.form.body, c.fields) << c.body;
  }
}

TEST(HttpForm, WhichBodiesAreRead) {
  struct Case {
    const char* method;
    const char* type;
    bool read;
  };
  // Only POST, PUT and PATCH bodies are read. The media type is compared without regard to case,
  // and surrounding spaces and parameters are ignored.
  const std::vector<Case> cases = {
      {"POST", "application/x-www-form-urlencoded", true},
      {"PUT", "application/x-www-form-urlencoded", true},
      {"PATCH", "application/x-www-form-urlencoded", true},
      {"POST", "Application/X-WWW-Form-Urlencoded; charset=UTF-8", true},
      {"POST", " application/x-www-form-urlencoded ;charset=utf-8", true},
      {"GET", "application/x-www-form-urlencoded", false},
      {"DELETE", "application/x-www-form-urlencoded", false},
      {"POST", "multipart/form-data; boundary=x", false},
      {"POST", "application/json", false},
      {"POST", "", false},
  };
  for (const Case& c : cases) {
    http::FormResult f = parse(c.method, "/?q=1", "a=1", c.type);
    EXPECT_EQ(f.status, http::FormStatus::ok) << c.method << " " << c.type;
    EXPECT_EQ(f.form.get("a"), c.read ? "1" : "") << c.method << " " << c.type;
    EXPECT_EQ(f.form.get("q"), "1") << "the query is always read";
  }
}

TEST(HttpForm, Failures) {
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    http::FormStatus status;
  };
  // These cases fail: bad or short percent escapes, and ";" used as a separator in either the
  // query or the body.
  const std::vector<Case> cases = {
      {"POST", "/", "a=%zz", http::FormStatus::bad_request},
      {"POST", "/", "a=%4", http::FormStatus::bad_request},
      {"POST", "/", "%=1", http::FormStatus::bad_request},
      {"GET", "/?a=%G0", "", http::FormStatus::bad_request},
      {"GET", "/?a=1;b=2", "", http::FormStatus::bad_request},
      {"POST", "/", "a=1;b=2", http::FormStatus::bad_request},
      {"POST", "/", std::string(kLimit + 1, 'a'), http::FormStatus::too_large},
      {"POST", "/", std::string(kLimit, 'a'), http::FormStatus::ok},
  };
  for (const Case& c : cases) {
    http::FormResult f = parse(c.method, c.target, c.body);
    EXPECT_EQ(f.status, c.status) << c.target << " " << c.body.substr(0, 20);
    // err reports success exactly when the status is ok.
    EXPECT_EQ(f.err.ok(), c.status == http::FormStatus::ok);
  }
}

// The server's body_too_large flag gives too_large even when the body itself is tiny.
TEST(HttpForm, BodyMarkedTooLargeByTheServer) {
  http::Request r = make_request("POST", "/register");
  r.headers.set("Content-Type", "application/x-www-form-urlencoded");
  r.body = "username=a";
  r.body_too_large = true;
  EXPECT_EQ(http::parse_form(r, kLimit).status, http::FormStatus::too_large);
}

TEST(HttpForm, FieldCountIsBounded) {
  // Every field ends in "&"; the trailing empty pair is skipped, so n fields count as n.
  auto fields = [](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "f=" + std::to_string(i) + "&";
    return s;
  };
  http::Request r = make_request("POST", "/");
  r.headers.set("Content-Type", "application/x-www-form-urlencoded");
  r.body = fields(http::kMaxFormFields);
  http::FormResult ok = http::parse_form(r, 1 << 20);
  EXPECT_EQ(ok.status, http::FormStatus::ok);
  EXPECT_EQ(ok.form.body.size(), http::kMaxFormFields);

  // The query counts against the same budget.
  r.target = "/?one=more";
  // target and query are set together so that they agree; the one query field pushes the total
  // past kMaxFormFields.
  r.query = "one=more";
  EXPECT_EQ(http::parse_form(r, 1 << 20).status, http::FormStatus::too_large);
}

}  // namespace
