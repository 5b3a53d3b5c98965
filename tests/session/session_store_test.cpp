/*
 * Tests SessionStore from request to response. A store comes from new_session_store, and
 * serving_store switches it to max age 0 and optionally Secure. get_session reads the cookie of a
 * name from an http::Request into a CookieSession, and save_session writes a session back as a
 * Set-Cookie header on an http::Response. The tests require several things of get_session: only
 * the first Cookie entry of the name is decoded, and the session and any error are cached per
 * request and name, so later calls and copies of the request see the same object. They also
 * require that save_session appends one header per call and adds none on failure. The helpers make
 * cookies with the store's own codec and split Set-Cookie texts so that attribute order does not
 * matter.
 */
#include "session/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "envelope.h"
#include "session/value_format.h"

namespace session {
namespace {

// Every store in these tests uses this key, so a cookie made by cookie_for on one store decodes on
// any other store built here.
constexpr std::string_view kStoreKey = "another session key for the tests";

// The store as the server runs it: max age 0.
SessionStore serving_store(bool secure = false) {
  SessionStore s = new_session_store(std::string(kStoreKey));
  // set_max_age changes both the codec's age limit and the cookie attribute. With 0, the written
  // cookie has no Max-Age or Expires, and the codec accepts any signing time.
  s.set_max_age(0);
  s.set_secure(secure);
  return s;
}

// Builds a bare GET of "/". An empty header adds no Cookie line at all, which is how these tests
// model a request without cookies.
http::Request request_with_cookie(std::string_view cookie_header) {
  http::Request r;
  r.method = "GET";
  r.target = r.path = "/";
  if (!cookie_header.empty()) r.headers.add("Cookie", cookie_header);
  return r;
}

// Encodes through the store's codec without passing a time, so the codec stamps its own. A failure
// is recorded, but the possibly empty value is still returned.
std::string cookie_for(const SessionStore& s, const SessionValues& values) {
  auto r = s.codec.encode_cookie_value("id", values);
  EXPECT_FALSE(r.err) << r.err.text();
  return r.value;
}

// Keeps every Set-Cookie value in order, so tests can count headers and check that headers added
// before a save stay first.
std::vector<std::string> set_cookies(const http::Response& w) {
  std::vector<std::string> out;
  for (std::string_view v : w.headers.values("Set-Cookie")) out.emplace_back(v);
  return out;
}

// The value of a Set-Cookie text, and its attributes as a set.
std::pair<std::string, std::set<std::string>> split_set_cookie(std::string_view header) {
  // Splits on "; " only. For example, "id=x; Path=/; HttpOnly" gives "id=x" and {"Path=/",
  // "HttpOnly"}. There is always at least one part, even for an empty header, so front() below is
  // valid.
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t end = header.find("; ", start);
    parts.emplace_back(header.substr(start, end - start));
    // The test comes after the push so the last segment, whose end is npos, is kept too. substr
    // clamps the oversized length to the end of the text.
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  return {parts.front(), std::set<std::string>(parts.begin() + 1, parts.end())};
}

// An account-id value under the key "id". Tests check that this signed-in session survives
// encoding and decoding.
const SessionValues kStoreSignedIn = {{"id", SessionValue::account(42)}};

// ---- The store's settings ----------------------------------------------------------------

TEST(SessionStoreSettings, NewStoreDefaultsAndSetters) {
  SessionStore s = new_session_store("k");
  EXPECT_EQ(s.codec.key, "k");
  // 4096 is the longest cookie value the codec accepts. The codec tests probe both sides of that
  // limit.
  EXPECT_EQ(s.codec.max_length, 4096u);
  EXPECT_EQ(s.codec.max_age, 2592000);
  EXPECT_EQ(s.attributes.max_age, 2592000);
  EXPECT_EQ(s.attributes.path, "/");
  EXPECT_EQ(s.attributes.domain, "");
  EXPECT_FALSE(s.attributes.secure);
  EXPECT_TRUE(s.attributes.http_only);
  EXPECT_EQ(s.attributes.same_site, "Lax");

  // The codec and the attributes each hold a max age, and set_max_age keeps the two equal.
  s.set_max_age(0);
  EXPECT_EQ(s.codec.max_age, 0);
  EXPECT_EQ(s.attributes.max_age, 0);
  s.set_secure(true);
  EXPECT_TRUE(s.attributes.secure);
}

// ---- Getting a session -------------------------------------------------------------------

TEST(SessionStoreGet, WithoutCookieGivesAnEmptySessionAndNoError) {
  const SessionStore s = serving_store(true);
  // Neither an absent header nor cookies whose names merely contain "id" count as the session
  // cookie. Each gives no error and an empty session that still carries the store's attributes.
  for (std::string_view header : {"", "other=1", "ids=1; xid=2"}) {
    http::Request r = request_with_cookie(header);
    auto [session, err] = s.get_session(r, "id");
    ASSERT_NE(session, nullptr);
    EXPECT_FALSE(err) << header;
    EXPECT_EQ(session->name, "id");
    EXPECT_TRUE(session->values.empty());
    EXPECT_TRUE(session->attributes.secure);
    EXPECT_EQ(session->attributes.max_age, 0);
  }
}

TEST(SessionStoreGet, DecodesTheFirstCookieOfTheName) {
  const SessionStore s = serving_store();
  const std::string first = cookie_for(s, kStoreSignedIn);
  const std::string second = cookie_for(s, {{"id", SessionValue::plain(0)}});
  struct Case {
    std::string header;
    bool fails;
  };
  // Together these orderings fix the rule: a later duplicate, even garbage, is ignored, but
  // garbage in first place fails. Only the first "id" entry is decoded, and there is no fallback
  // to later ones.
  const std::vector<Case> cases = {
      {"id=" + first, false},
      {"theme=dark; id=" + first + "; other=x", false},
      {"id=" + first + "; id=" + second, false},
      {"id=" + first + "; id=garbage", false},
      {"id=garbage; id=" + first, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    http::Request r = request_with_cookie(c.header);
    auto [session, err] = s.get_session(r, "id");
    ASSERT_NE(session, nullptr);
    if (c.fails) {
      EXPECT_TRUE(err);
      EXPECT_TRUE(session->values.empty());
    } else {
      EXPECT_FALSE(err) << err.text();
      EXPECT_EQ(session->values, kStoreSignedIn);
    }
  }
}

TEST(SessionStoreGet, ReportsTheCodecErrorWithAnEmptySession) {
  struct Case {
    SessionStore store;
    std::string cookie;
    std::string error;
  };
  const SessionStore s = serving_store();
  // One case per codec failure. Length over 4096 is reported before base64 is tried. An envelope
  // signed under another key fails the MAC check. A store with an empty key fails before anything
  // else. In each case the codec's error is passed out unchanged, with an empty session still
  // named "id".
  const std::vector<Case> cases = {
      {s, std::string(4097, 'A'), "session: the value is too long: 4097"},
      {s, session_test::signed_envelope("wrong key", "id", "1", "AQA="), "session: the value is not valid"},
      {new_session_store(""), cookie_for(s, kStoreSignedIn), "session: hash key is not set"},
  };
  for (const Case& c : cases) {
    http::Request r = request_with_cookie("id=" + c.cookie);
    auto [session, err] = c.store.get_session(r, "id");
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(err.text(), c.error);
    EXPECT_TRUE(session->values.empty());
    EXPECT_EQ(session->name, "id");
  }
}

// The cookie is read once per request and name: later calls give the same object, as the
// earlier steps left it, even if the request's cookies were to change.
TEST(SessionStoreGet, CachesTheSessionForTheRequest) {
  const SessionStore s = serving_store();
  http::Request r = request_with_cookie("id=" + cookie_for(s, kStoreSignedIn));
  auto [first, first_err] = s.get_session(r, "id");
  ASSERT_FALSE(first_err);
  // Changing the cached session shows whether the second call returns this same object or a fresh
  // decode.
  first->values["id"] = SessionValue::plain(0);

  // Garbage would fail to decode, so a clean second result proves the cookie is not read again.
  r.headers.set("Cookie", "id=garbage");
  auto [second, second_err] = s.get_session(r, "id");
  EXPECT_EQ(second, first);
  EXPECT_FALSE(second_err);
  EXPECT_EQ(second->values.at("id"), SessionValue::plain(0));

  // Another name is a session of its own.
  auto [other, other_err] = s.get_session(r, "other");
  EXPECT_NE(other, first);
  EXPECT_FALSE(other_err);
  EXPECT_EQ(other->name, "other");

  // A copy of the request shares its cache.
  http::Request copy = r;
  // The cache travels with the copied request, so the copy resolves to the same CookieSession.
  EXPECT_EQ(s.get_session(copy, "id").first, first);

  // A new request starts afresh.
  http::Request fresh = request_with_cookie("id=garbage");
  auto [fresh_session, fresh_err] = s.get_session(fresh, "id");
  EXPECT_NE(fresh_session, first);
  // The fresh request has no cache, so its garbage cookie is decoded and fails.
  EXPECT_TRUE(fresh_err);
}

TEST(SessionStoreGet, CachesTheErrorWithoutDecodingAgain) {
  const SessionStore s = serving_store();
  http::Request r = request_with_cookie("id=garbage!");
  auto [first, first_err] = s.get_session(r, "id");
  ASSERT_TRUE(first_err);
  // Now the cookie is valid. If decoding ran again, the second call would succeed; instead the
  // cached error and empty session must come back.
  r.headers.set("Cookie", "id=" + cookie_for(s, kStoreSignedIn));
  auto [second, second_err] = s.get_session(r, "id");
  EXPECT_EQ(second, first);
  // The very same error value, not a second one with the same text.
  EXPECT_EQ(second_err, first_err);
  EXPECT_TRUE(second->values.empty());
}

TEST(SessionStoreGet, ReplacesForeignContext) {
  const SessionStore s = serving_store();
  http::Request r = request_with_cookie("id=" + cookie_for(s, kStoreSignedIn));
  // The context holds something that is not the store's cache. get_session must still decode the
  // session and then find it again on the next call.
  r.context = 17;
  auto [session, err] = s.get_session(r, "id");
  EXPECT_FALSE(err);
  EXPECT_EQ(session->values, kStoreSignedIn);
  EXPECT_EQ(s.get_session(r, "id").first, session);
}

// ---- Saving a session --------------------------------------------------------------------

TEST(SessionStoreSave, WritesTheCookieAsServed) {
  for (bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "secure" : "not secure");
    const SessionStore s = serving_store(secure);
    http::Request r = request_with_cookie("");
    auto [session, err] = s.get_session(r, "id");
    session->values["id"] = SessionValue::account(42);
    http::Response w;
    // The returned error is falsy on success. The session's name, values and attributes determine
    // the cookie written.
    ASSERT_FALSE(s.save_session(r, w, *session));

    const std::vector<std::string> headers = set_cookies(w);
    ASSERT_EQ(headers.size(), 1u);
    auto [pair, attributes] = split_set_cookie(headers[0]);
    ASSERT_EQ(pair.rfind("id=", 0), 0u);
    const std::string value = pair.substr(3);
    // Without Secure the whole header is compared, fixing the attribute order and showing that max
    // age 0 writes no Max-Age or Expires. With Secure only the set is compared.
    if (!secure) {
      EXPECT_EQ(headers[0], "id=" + value + "; Path=/; HttpOnly; SameSite=Lax");
    } else {
      EXPECT_EQ(attributes, (std::set<std::string>{"Path=/", "HttpOnly", "SameSite=Lax", "Secure"}));
    }
    // Decoding the written value with the same codec closes the loop back to the original values.
    auto decoded = s.codec.decode_cookie_value("id", value);
    ASSERT_FALSE(decoded.err) << decoded.err.text();
    EXPECT_EQ(decoded.value, kStoreSignedIn);
  }
}

TEST(SessionStoreSave, PositiveMaxAgeAddsExpiresAndMaxAge) {
  // The default store keeps its positive max age, so the header must carry Max-Age with that
  // number and an Expires attribute. The Expires text is not compared because it depends on the
  // clock.
  const SessionStore s = new_session_store(std::string(kStoreKey));
  http::Request r = request_with_cookie("");
  http::Response w;
  ASSERT_FALSE(s.save_session(r, w, *s.get_session(r, "id").first));
  ASSERT_EQ(set_cookies(w).size(), 1u);
  auto [pair, attributes] = split_set_cookie(set_cookies(w)[0]);
  EXPECT_TRUE(attributes.count("Max-Age=2592000"));
  EXPECT_TRUE(std::any_of(attributes.begin(), attributes.end(),
                          [](const std::string& a) { return a.rfind("Expires=", 0) == 0; }));
  EXPECT_TRUE(attributes.count("Path=/"));
}

TEST(SessionStoreSave, TwoSavesGiveTwoHeadersAndKeepOthers) {
  const SessionStore s = serving_store();
  http::Request r = request_with_cookie("");
  http::Response w;
  // This header is added before the saves and must survive them, showing that save_session appends
  // rather than replaces.
  w.headers.add("Set-Cookie", "theme=dark");
  CookieSession* session = s.get_session(r, "id").first;
  session->values["id"] = SessionValue::account(42);
  ASSERT_FALSE(s.save_session(r, w, *session));
  session->values["id"] = SessionValue::plain(0);
  ASSERT_FALSE(s.save_session(r, w, *session));

  const std::vector<std::string> headers = set_cookies(w);
  // Each save adds its own header, so two saves give two id cookies after theme.
  ASSERT_EQ(headers.size(), 3u);
  EXPECT_EQ(headers[0], "theme=dark");
  // The later cookie, the one the browser keeps, holds the later values.
  const std::string last = split_set_cookie(headers[2]).first.substr(3);
  EXPECT_EQ(s.codec.decode_cookie_value("id", last).value.at("id"), SessionValue::plain(0));
}

TEST(SessionStoreSave, FailureAddsNothing) {
  struct Case {
    SessionStore store;
    std::string name;
    SessionValues values;
    std::string error_head;
  };
  // Each case fails before anything is written: an empty key, values whose encoding passes 4096
  // characters, or a name containing ";". For the length error, only the head is compared because
  // the actual length follows it.
  const std::vector<Case> cases = {
      {new_session_store(""), "id", kStoreSignedIn, "session: hash key is not set"},
      {serving_store(), "id", {{std::string(4000, 'k'), SessionValue::plain(1)}},
       "session: the value is too long: "},
      {serving_store(), "no;name", kStoreSignedIn, "session: invalid cookie name"},
  };
  for (const Case& c : cases) {
    http::Request r = request_with_cookie("");
    CookieSession* session = c.store.get_session(r, c.name).first;
    session->values = c.values;
    http::Response w;
    const base::Error err = c.store.save_session(r, w, *session);
    EXPECT_EQ(err.text().rfind(c.error_head, 0), 0u) << err.text();
    // The response stays untouched, so a failed save sends no partial or stale cookie.
    EXPECT_TRUE(w.headers.empty());
  }
}

// A save and a later read keep each value's kind: account id 7 and plain 7 stay apart.
TEST(SessionStoreSave, KindsSurviveASaveAndARead) {
  const SessionStore s = serving_store();
  for (const SessionValue& v : {SessionValue::account(7), SessionValue::plain(7)}) {
    http::Request first = request_with_cookie("");
    CookieSession* session = s.get_session(first, "id").first;
    session->values["id"] = v;
    http::Response w;
    ASSERT_FALSE(s.save_session(first, w, *session));

    // The name=value part of the Set-Cookie becomes the next request's Cookie header, as a browser
    // would send it back.
    http::Request next = request_with_cookie(split_set_cookie(set_cookies(w).at(0)).first);
    auto [read, err] = s.get_session(next, "id");
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(read->values.at("id"), v);
    EXPECT_EQ(read->values.at("id").is_account_id(), v.is_account_id());
  }
}

// ---- Hostile cookies ---------------------------------------------------------------------

TEST(SessionStoreHostileInput, AnyCookieHeaderGivesASession) {
  const SessionStore s = serving_store();
  // A fixed seed keeps the random headers the same on every run.
  std::mt19937_64 rng(99);
  // The fixed cases are a megabyte value, a long run of "=", a quoted value, a name without "=",
  // an empty value and separators only.
  std::vector<std::string> headers = {
      "id=" + std::string(1 << 20, 'A'),
      "id=" + std::string(1 << 16, '='),
      "id=\"" + cookie_for(s, kStoreSignedIn) + "\"",
      "id",
      "id=",
      ";;;;=;=id;id==;",
      std::string(5000, ';'),
  };
  for (int i = 0; i < 200; ++i) {
    std::string h = "id=";
    // Lengths run from 3 to 6002, with random bytes after "id=".
    h.resize(3 + rng() % 6000);
    for (size_t k = 3; k < h.size(); ++k) h[k] = static_cast<char>(rng());
    headers.push_back(std::move(h));
  }
  for (const std::string& h : headers) {
    http::Request r = request_with_cookie(h);
    auto [session, err] = s.get_session(r, "id");
    ASSERT_NE(session, nullptr);
    // Only the pairing is checked: a session always exists, and an error always comes with empty
    // values. A random header that happens to decode is allowed.
    if (err) {
      EXPECT_TRUE(session->values.empty());
    }
  }
}

}  // namespace
}  // namespace session
