// Members over real HTTP: registration, sign-in, the account page, sign-out and deletion, with
// a real database and the payment service double.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/site.h"

namespace ts = testsupport;

namespace {

// One site is shared by every test in the suite, so each test uses its own usernames to keep its
// rows apart.
class Members : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { site_ = new ts::Site(); }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }
  // Returns psql's row with its newline, hence comparisons with "1\n" and "0\n"; where is spliced
  // into the statement as given.
  static std::string count_accounts(const std::string& where) {
    return site_->sql("SELECT count(*) FROM accounts WHERE " + where);
  }
  static ts::Site* site_;
};
ts::Site* Members::site_ = nullptr;

// Substring test on response bodies and joined Set-Cookie headers.
bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// Walks one member from registration through sign-in, the account page and sign-out to deletion,
// then replays the deleted member's cookie.
TEST_F(Members, Journey) {
  ts::Visitor v(*site_);
  auto reg = v.register_account("journey", "amber-lantern-42", "journey@example.com");
  EXPECT_EQ(reg.status, 303);
  EXPECT_EQ(reg.headers.value("Location"), "/login");
  // Registration redirects to /login and sets no cookie on the visitor.
  EXPECT_TRUE(v.cookie().empty()) << "registration does not sign in";
  std::string id = site_->sql("SELECT id FROM accounts WHERE username = 'journey'");
  ASSERT_FALSE(id.empty());
  id.pop_back();  // the row's newline
  std::string customer = site_->sql("SELECT stripe_id FROM accounts WHERE id = " + id);
  // rfind with position 0 is a starts-with test: registration created a customer whose id starts
  // "cus_" and stored it on the account.
  EXPECT_EQ(customer.rfind("cus_", 0), 0u) << customer;
  customer.pop_back();

  auto in = v.sign_in("journey", "amber-lantern-42");
  EXPECT_EQ(in.status, 303);
  EXPECT_EQ(in.headers.value("Location"), "/account");
  // The session, then the browser's long-lived device cookie.
  ASSERT_EQ(in.set_cookies().size(), 2u);
  std::string set_cookie = in.set_cookies()[0];
  EXPECT_EQ(set_cookie.rfind("id=", 0), 0u) << set_cookie;
  EXPECT_EQ(in.set_cookies()[1].rfind("device=", 0), 0u) << in.set_cookies()[1];
  // A session cookie for the whole site, hidden from scripts and sent on same-site navigation;
  // with neither Max-Age nor Expires the browser drops it when it closes.
  EXPECT_TRUE(contains(set_cookie, "; Path=/")) << set_cookie;
  EXPECT_TRUE(contains(set_cookie, "; HttpOnly")) << set_cookie;
  EXPECT_TRUE(contains(set_cookie, "; SameSite=Lax")) << set_cookie;
  EXPECT_FALSE(contains(set_cookie, "Secure")) << "development mode is plain HTTP";
  EXPECT_FALSE(contains(set_cookie, "Max-Age")) << set_cookie;
  EXPECT_FALSE(contains(set_cookie, "Expires")) << set_cookie;

  auto page = v.get("/account");
  EXPECT_EQ(page.status, 200);
  for (const std::string& field : std::vector<std::string>{"journey", "journey@example.com", "Ada", "Lovelace", customer})
    EXPECT_TRUE(contains(page.body, field)) << field;
  EXPECT_FALSE(contains(page.body, "$argon2id$")) << "the hash is never shown";
  // Posting to the account page changes nothing and answers with an empty body.
  EXPECT_EQ(v.post("/account", "").body, "") << "POST to the account page answers empty";
  // A GET to the deletion page only shows it; the account row is still there afterwards.
  EXPECT_EQ(v.get("/deleteaccount").status, 200) << "GET does not delete";
  EXPECT_EQ(count_accounts("id = " + id), "1\n");

  auto out = v.post("/logout", "");
  EXPECT_EQ(out.status, 303);
  EXPECT_EQ(out.headers.value("Location"), "/");
  EXPECT_EQ(v.get("/account").headers.value("Location"), "/login");

  ASSERT_EQ(v.sign_in("journey", "amber-lantern-42").status, 303);
  // Kept so that the cookie can be replayed after the account is gone.
  std::string old_cookie = v.cookie();
  auto del = v.post("/deleteaccount", "");
  EXPECT_EQ(del.status, 303);
  EXPECT_EQ(del.headers.value("Location"), "/");
  // Exactly one log line naming the deleted id, with the double space as written.
  EXPECT_EQ(site_->server().count_lines("Deleting account with id  " + id), 1u);
  EXPECT_EQ(count_accounts("id = " + id), "0\n");
  // Deletion also removes the customer from the payment double.
  EXPECT_FALSE(site_->stripe().has_customer(customer));
  EXPECT_EQ(v.get("/account").headers.value("Location"), "/login");

  // An old copy of the cookie names a deleted account: reset to signed out.
  v.set_cookie(old_cookie);
  // A cookie naming a deleted account still gets the home page, with a fresh id= cookie that signs
  // the visitor out.
  auto stale = v.get("/");
  EXPECT_EQ(stale.status, 200);
  auto session_cookies = stale.set_cookies();
  // Only id= cookies are counted; other Set-Cookie headers on this answer are ignored.
  std::erase_if(session_cookies, [](const std::string& c) { return c.rfind("id=", 0) != 0; });
  ASSERT_EQ(session_cookies.size(), 1u) << "(the other one deletes the one-time message)";
  EXPECT_NE(v.cookie(), old_cookie);
  EXPECT_EQ(v.get("/account").headers.value("Location"), "/login");
}

// A member page asked for while signed out is remembered for the sign-in (in a cookie only the
// sign-in page receives; the redirect stays "/login"), which returns there; a page that is not
// of this site is never followed.
TEST_F(Members, SignInReturnsToThePageThatAskedForIt) {
  ts::Visitor v(*site_);
  // Registered without an email address; every sign-in below uses this member.
  ASSERT_EQ(v.register_account("returning", "amber-lantern-42", "").status, 303);
  struct Gate {
    std::string method, path, remembered;  // remembered: the Set-Cookie expected, empty for none
  };
  // Each signed-out request is sent to /login; only pages worth returning to are remembered in a
  // next cookie, percent-encoded and limited to Path=/login, with HEAD treated like GET; /account
  // and the deletion post leave nothing.
  for (const Gate& g : {Gate{"GET", "/subscribe", "next=%2Fsubscribe; Path=/login"},
                        Gate{"GET", "/managebilling?x=1", "next=%2Fmanagebilling%3Fx%3D1; Path=/login"},
                        Gate{"HEAD", "/subscribe", "next=%2Fsubscribe; Path=/login"},
                        Gate{"GET", "/account", ""},
                        Gate{"POST", "/deleteaccount", ""}}) {
    ts::Visitor visitor(*site_);
    auto r = visitor.request(g.method, g.path);
    EXPECT_EQ(r.status, 303) << g.path;
    EXPECT_EQ(r.headers.value("Location"), "/login") << g.method << " " << g.path;
    std::string set_cookie;
    // Joined one per line so a single search covers every Set-Cookie header.
    for (const std::string& c : r.set_cookies()) set_cookie += c + "\n";
    if (g.remembered.empty()) {
      EXPECT_FALSE(contains(set_cookie, "next=")) << g.method << " " << g.path;
    } else {
      EXPECT_TRUE(contains(set_cookie, g.remembered)) << g.method << " " << g.path << ": " << set_cookie;
      EXPECT_TRUE(contains(set_cookie, "HttpOnly")) << set_cookie;
    }
  }
  {
    // The sign-in page puts the remembered page into its form, and the sign-in goes there and
    // forgets it.
    ts::Visitor visitor(*site_);
    ASSERT_EQ(visitor.get("/subscribe").status, 303);
    // The sign-in page copies the remembered page from the cookie into its hidden next field.
    EXPECT_TRUE(contains(visitor.get("/login").body, R"(name="next" value="/subscribe")"));
    auto signed_in = visitor.post("/login", "username=returning&password=amber-lantern-42&next=%2Fsubscribe");
    EXPECT_EQ(signed_in.headers.value("Location"), "/subscribe");
    std::string set_cookies;
    for (const std::string& c : signed_in.set_cookies()) set_cookies += c + "\n";
    // The sign-in clears the cookie by setting it to an empty value on the same path.
    EXPECT_TRUE(contains(set_cookies, "next=; Path=/login")) << set_cookies;
  }
  // next is also read from the query; a scheme-relative "//" value, from the query or the cookie,
  // becomes an empty field.
  EXPECT_TRUE(contains(v.get("/login?next=%2Fsubscribe").body, R"(name="next" value="/subscribe")"));
  EXPECT_TRUE(contains(v.get("/login?next=%2F%2Fevil.example").body, R"(name="next" value="")"));
  EXPECT_TRUE(contains(v.get("/login", {{"Cookie", "next=%2F%2Fevil.example"}}).body, R"(name="next" value="")"));

  struct Next {
    std::string next, location;
  };
  // Only a path on this site is followed; an empty value, "//", "/\", a full URL, javascript:, a
  // slash followed by a tab, or a path without a leading slash all send the member to /account.
  for (const Next& n : {Next{"/subscribe", "/subscribe"},
                        Next{"/managebilling?x=1", "/managebilling?x=1"},
                        Next{"", "/account"},
                        Next{"//evil.example/", "/account"},
                        Next{"/\\evil.example/", "/account"},
                        Next{"https://evil.example/", "/account"},
                        Next{"javascript:alert(1)", "/account"},
                        Next{"/\t/evil.example", "/account"},
                        Next{"subscribe", "/account"}}) {
    ts::Visitor member(*site_);
    std::string body = "username=returning&password=amber-lantern-42&next=" + ts::form_escape(n.next);
    // For each accepted value, a wrong password first gets the form back at 200 with next exactly
    // as given.
    if (n.location != "/account") {
      // A rejected attempt keeps the page to return to in the form.
      auto refused = member.post("/login", "username=returning&password=wrong-password&next=" + ts::form_escape(n.next));
      EXPECT_EQ(refused.status, 200);
      EXPECT_TRUE(contains(refused.body, "name=\"next\" value=\"" + n.next + "\"")) << n.next;
    }
    auto r = member.post("/login", body);
    EXPECT_EQ(r.status, 303) << n.next;
    EXPECT_EQ(r.headers.value("Location"), n.location) << n.next;
  }
}

// Each case registers once; an empty message list means the name must be created, otherwise every
// listed message is shown and no row exists.
TEST_F(Members, FormValidation) {
  const std::string twenty_accents = "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
                                     "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";
  struct Case {
    std::string username, password;
    std::vector<std::string> messages;  // empty: accepted
  } cases[] = {
      {"", "", {"This field cannot be blank"}},
      {"  ", "       ", {"This field cannot be blank"}},
      {std::string(21, 'u'), "amber-lantern-42", {"This field is too long (the maximum is 20 characters)"}},
      {"val_short", "1234567", {"This field is too short (the minimum is 8 characters)"}},
      {"", "1234567", {"This field cannot be blank", "This field is too short (the minimum is 8 characters)"}},
      {std::string("nul\0byte", 8), "amber-lantern-42", {"This field cannot contain a NUL character"}},
      {std::string(20, 'v'), "kq7vz2wx", {}},
      {twenty_accents, " 123456 ", {}},
  };
  for (const auto& c : cases) {
    ts::Visitor v(*site_);
    auto r = v.register_account(c.username, c.password, "");
    // The name is looked up without its NUL bytes; for the NUL case this searches for "nulbyte",
    // which must not exist.
    std::string printable = c.username;
    std::erase(printable, '\0');
    std::string rows = count_accounts("username = '" + printable + "'");
    if (c.messages.empty()) {
      EXPECT_EQ(r.status, 303) << c.username;
      EXPECT_EQ(rows, "1\n") << c.username;
    } else {
      EXPECT_EQ(r.status, 200) << c.username;
      for (const auto& m : c.messages) EXPECT_TRUE(contains(r.body, m)) << c.username << ": " << m;
      EXPECT_EQ(rows, "0\n") << c.username;
    }
  }
  // Blanks around a password are part of it.
  ts::Visitor v(*site_);
  // The password was registered with blanks around it, so the trimmed form is refused with 200 and
  // the exact form signs in with 303.
  EXPECT_EQ(v.sign_in(twenty_accents, "123456").status, 200);
  EXPECT_EQ(v.sign_in(twenty_accents, " 123456 ").status, 303);
}

// A taken name or address is said plainly, and only the first "taken" account exists.
TEST_F(Members, TakenNamesAndBadPasswordsAreShownNotHidden) {
  ts::Visitor v(*site_);
  ASSERT_EQ(v.register_account("taken", "amber-lantern-42", "taken@example.com").status, 303);
  auto same_name = v.register_account("taken", "amber-lantern-42", "other@example.com");
  EXPECT_EQ(same_name.status, 200);
  EXPECT_TRUE(contains(same_name.body, "already taken")) << same_name.body;
  auto same_mail = v.register_account("taken2", "amber-lantern-42", "taken@example.com");
  EXPECT_EQ(same_mail.status, 200);
  EXPECT_TRUE(contains(same_mail.body, "already exists")) << same_mail.body;
  EXPECT_EQ(count_accounts("username LIKE 'taken%'"), "1\n");

  // A wrong password and an unknown name get the same message, the form at 200, and no cookie.
  for (auto [user, pass] : {std::pair{"taken", "wrong-password"}, {"nobody-here", "amber-lantern-42"}}) {
    auto r = v.sign_in(user, pass);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(contains(r.body, "Email or Password is incorrect")) << user;
    EXPECT_TRUE(r.set_cookies().empty());
  }
}

// A 5000-character cookie is treated as signed out and logged with its length; a cookie that is
// not base64 still gets the home page and is logged.
TEST_F(Members, BadCookiesAndFormsGetClearAnswers) {
  ts::Visitor v(*site_);
  v.set_cookie("id=" + std::string(5000, 'A'));
  EXPECT_EQ(v.get("/account").headers.value("Location"), "/login");
  EXPECT_TRUE(site_->server().wait_for_log("the value is too long: 5000"));
  v.set_cookie("id=not*base64");
  EXPECT_EQ(v.get("/").status, 200);
  EXPECT_TRUE(site_->server().wait_for_log("base64 decode failed"));

  ts::Visitor f(*site_);
  // Bad percent-encoding gives 400 and a 70000-byte form 413; the repeated-field form carries an
  // empty password, so it is refused and neither name is created.
  EXPECT_EQ(f.post("/register", "username=%zz&password=x").status, 400);
  EXPECT_EQ(f.post("/login", "username=" + std::string(70000, 'a')).status, 413);
  EXPECT_EQ(f.post("/register", "username=a&username=b&password=").status, 200);  // repeated: first wins
  EXPECT_EQ(count_accounts("username IN ('a', 'b')"), "0\n");
}

TEST_F(Members, CrossSiteFormPostsAreRefused) {
  ts::Visitor v(*site_);
  ASSERT_EQ(v.register_account("victim", "amber-lantern-42", "victim@example.com").status, 303);
  ASSERT_EQ(v.sign_in("victim", "amber-lantern-42").status, 303);
  // The host includes the server's port, so an Origin on another port of the same address is
  // refused too.
  std::string host = "127.0.0.1:" + std::to_string(site_->server().port());
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    long status;
  } cases[] = {
      {{{"Origin", "http://evil.example"}}, 403},
      {{{"Origin", "null"}}, 403},
      {{{"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://" + host}}, 403},
      {{{"Origin", "http://127.0.0.1:1"}}, 403},
  };
  // Every case must be refused with 403, and the member still exists afterwards.
  for (const auto& c : cases) {
    auto r = v.post("/deleteaccount", "", c.headers);
    EXPECT_EQ(r.status, c.status) << c.headers[0].first << ": " << c.headers[0].second;
  }
  EXPECT_EQ(count_accounts("username = 'victim'"), "1\n");
  // Same-origin with a matching Origin is the only post that deletes.
  auto same_site = v.post("/deleteaccount", "", {{"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://" + host}});
  EXPECT_EQ(same_site.status, 303);
  EXPECT_EQ(count_accounts("username = 'victim'"), "0\n");
}

// The database stops answering: a signed-in page cannot be built, which is said (503 with
// Retry-After on the error page, and a log line) rather than shown as a page without an account
// or as a sign-out; the cookie stays and the member is signed in again once the database is back.
// The sign-in form keeps its own answer: the form with its message.
TEST_F(Members, DatabaseOutageSignsNobodyOut) {
  ts::Visitor v(*site_);
  ASSERT_EQ(v.register_account("outage", "amber-lantern-42", "outage@example.com").status, 303);
  ASSERT_EQ(v.sign_in("outage", "amber-lantern-42").status, 303);
  ASSERT_EQ(v.get("/account").status, 200);
  std::string cookie = v.cookie();

  // Requests are made while the database is stopped and again after it is started.
  ASSERT_FALSE(site_->db().stop());
  // Every path, even /logout, gets the 503 trouble page with Retry-After 5 and no Set-Cookie.
  for (std::string path : {"/account", "/", "/subscribe", "/logout"}) {
    auto during = v.get(path);
    EXPECT_EQ(during.status, 503) << path << " is not shown as to a visitor";
    EXPECT_EQ(during.headers.value("Retry-After"), "5") << path;
    EXPECT_EQ(during.headers.value("Content-Type"), "text/html; charset=utf-8") << path;
    EXPECT_TRUE(contains(during.body, "<title>The site is having trouble · Members</title>")) << during.body;
    EXPECT_TRUE(contains(during.body, "The site is having trouble right now.")) << during.body;
    EXPECT_TRUE(during.set_cookies().empty()) << "the cookie is not rewritten during an outage";
  }
  EXPECT_TRUE(site_->server().wait_for_log("Reading the signed-in account: the database could not answer"));
  // The sign-in form answers 200 with its own message asking to try again, instead of the trouble
  // page.
  auto sign_in = ts::Visitor(*site_).sign_in("outage", "amber-lantern-42");
  EXPECT_EQ(sign_in.status, 200);
  EXPECT_TRUE(contains(sign_in.body, "try again")) << sign_in.body;
  ASSERT_FALSE(site_->db().start());

  // The cookie was never rewritten, so the same session works again once the database is back.
  EXPECT_EQ(v.cookie(), cookie);
  EXPECT_EQ(v.get("/account").status, 200);
}

// The payment service refuses to delete the customer: nothing is reported as done. The account
// stays, the member stays signed in and is told, and the log names the account and customer.
TEST_F(Members, RefusedDeletionIsNotReportedAsDone) {
  ts::Visitor v(*site_);
  ASSERT_EQ(v.register_account("keeper", "amber-lantern-42", "keeper@example.com").status, 303);
  ASSERT_EQ(v.sign_in("keeper", "amber-lantern-42").status, 303);
  std::string id = site_->sql("SELECT id FROM accounts WHERE username = 'keeper'");
  std::string customer = site_->sql("SELECT stripe_id FROM accounts WHERE username = 'keeper'");
  id.pop_back();
  customer.pop_back();

  site_->stripe().fail_next(1, 400, "customer has an open invoice");  // a 400 is not tried again
  auto refused = v.post("/deleteaccount", "");
  // 503 with a message, no cookie change, the account and customer both kept, and the log naming
  // both ids and the refusal.
  EXPECT_EQ(refused.status, 503);
  EXPECT_TRUE(contains(refused.body, "could not be deleted")) << refused.body;
  EXPECT_TRUE(refused.set_cookies().empty()) << "still signed in";
  EXPECT_EQ(count_accounts("username = 'keeper'"), "1\n");
  EXPECT_TRUE(site_->stripe().has_customer(customer));
  EXPECT_TRUE(site_->server().wait_for_log("account " + id + ", customer " + customer));
  EXPECT_TRUE(site_->server().wait_for_log("customer has an open invoice"));
  EXPECT_EQ(v.get("/account").status, 200);

  // Only one failure was queued, so the second attempt deletes.
  auto done = v.post("/deleteaccount", "");
  EXPECT_EQ(done.status, 303);
  EXPECT_EQ(count_accounts("username = 'keeper'"), "0\n");
}

// Without a session key nobody can be signed in; the sign-in says so and the log says why.
TEST(MembersWithoutSessionKey, SignInFailureIsLogged) {
  // With an empty SESSION_KEY registration still works, but sign-in gives 500 with no cookie and a
  // log line.
  ts::Site site(std::map<std::string, std::string>{{"SESSION_KEY", ""}});
  ts::Visitor v(site);
  ASSERT_EQ(v.register_account("keyless", "amber-lantern-42", "keyless@example.com").status, 303);
  auto r = v.sign_in("keyless", "amber-lantern-42");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(contains(r.body, "try again")) << r.body;
  EXPECT_TRUE(r.set_cookies().empty());
  EXPECT_TRUE(site.server().wait_for_log("The session cookie could not be written"));
}

TEST_F(Members, BrowserJourney) {
  std::string shots = std::string(MEMBERS_BINARY_DIR) + "/screenshots";
  std::string cmd = "cd '" + ts::source_dir() + "/tests/node' && node browser_journey.js '" +
                    site_->url("") + "' '" + shots + "' '" + site_->smtp().mail_dir() + "' 2>&1";
  // The shell's exit status is 0 only when node exits 0; 2>&1 sends the script's errors to the
  // same output.
  int status = std::system(cmd.c_str());
  EXPECT_EQ(status, 0) << cmd;
  // Each stage of the journey must have left its screenshot.
  for (std::string name : {"01-home", "02-register", "03-login", "04-account", "05-logout", "06-forgot", "07-reset", "08-deleted"})
    EXPECT_TRUE(std::filesystem::exists(shots + "/" + name + ".png")) << name;
}

// axe-core finds no accessibility violation in any state of any page, light or dark.
TEST_F(Members, EveryPageStateIsAccessible) {
  std::string shots = std::string(MEMBERS_BINARY_DIR) + "/screenshots/accessibility";
  // Also passes the payment double's URL, key and webhook secret, so the script can reach the
  // billing states.
  std::string cmd = "cd '" + ts::source_dir() + "/tests/node' && node accessibility.js '" + site_->url("") +
                    "' '" + shots + "' '" + site_->smtp().mail_dir() + "' '" + site_->stripe().url() + "' '" +
                    ts::kStripeKey + "' '" + ts::kWebhookSecret + "' 2>&1";
  int status = std::system(cmd.c_str());
  EXPECT_EQ(status, 0) << cmd;
  for (std::string name : {"home", "register-errors", "login-errors", "account-email-sent", "account-data-error",
                           "account-sign-ins", "reset", "not-found", "billing-past-due-home",
                           "billing-active-ending-account", "subscribe-plans-failed"})
    EXPECT_TRUE(std::filesystem::exists(shots + "/" + name + "-dark.png")) << name;
  // Besides each listed state in dark, one phone-sized light screenshot of the unpaid home page
  // must exist.
  EXPECT_TRUE(std::filesystem::exists(shots + "/billing-unpaid-home-phone-light.png"));
}

}  // namespace
