// Sessions that end and sign-ins that resist guessing, over real HTTP with a real database:
// replayed cookies, sign-out everywhere, the session lifetime, failed sign-ins counted per name and
// per address across processes, and the security headers of every answer.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "support/site.h"

namespace ts = testsupport;
using namespace std::chrono_literals;

namespace {

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// Short windows, so that the tests can see them pass.
const std::map<std::string, std::string> kShortWindows = {
    {"SESSION_LIFETIME", "3s"}, {"THROTTLE_WINDOW", "15s"}, {"TRUSTED_PROXIES", "127.0.0.1"}};

class Sessions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { site_ = new ts::Site(kShortWindows); }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }
  static ts::Visitor member(const std::string& name) {
    ts::Visitor v(*site_);
    EXPECT_EQ(v.register_account(name, "amber-lantern-42", name + "@example.com").status, 303);
    EXPECT_EQ(v.sign_in(name, "amber-lantern-42").status, 303);
    return v;
  }
  static ts::Site* site_;
};
ts::Site* Sessions::site_ = nullptr;

TEST_F(Sessions, ACookieCopiedBeforeSignOutIsWorthNothingAfter) {
  ts::Visitor v = member("replayed");
  ts::Visitor thief(*site_);
  thief.set_cookie(v.cookie());
  ASSERT_EQ(thief.get("/account").status, 200);

  ASSERT_EQ(v.post("/logout", "").status, 303);
  auto replay = thief.get("/account");
  EXPECT_EQ(replay.status, 303);
  EXPECT_EQ(replay.headers.value("Location"), "/login");
  EXPECT_FALSE(contains(thief.get("/").body, "replayed")) << "a visitor on every page";

  // Signing in again gives a new sign-in that works.
  ASSERT_EQ(v.sign_in("replayed", "amber-lantern-42").status, 303);
  EXPECT_EQ(v.get("/account").status, 200);
}

TEST_F(Sessions, SignOutEverywhereEndsEveryCopy) {
  ts::Visitor laptop = member("everywhere");
  ts::Visitor phone(*site_);
  ASSERT_EQ(phone.sign_in("everywhere", "amber-lantern-42").status, 303);
  ts::Visitor copy(*site_);
  copy.set_cookie(phone.cookie());

  ASSERT_EQ(laptop.post("/logout", "everywhere=1").status, 303);
  for (ts::Visitor* v : {&laptop, &phone, &copy}) EXPECT_EQ(v->get("/account").status, 303);
  ASSERT_EQ(phone.sign_in("everywhere", "amber-lantern-42").status, 303);
  EXPECT_EQ(phone.get("/account").status, 200);
}

TEST_F(Sessions, ASignInOlderThanTheLifetimeReadsAsSignedOut) {
  ts::Visitor v = member("mayfly");
  EXPECT_EQ(v.get("/account").status, 200);
  std::this_thread::sleep_for(4s);  // the lifetime must pass (SESSION_LIFETIME is 3s here)
  EXPECT_EQ(v.get("/account").status, 303);
}

TEST_F(Sessions, StaleGenerationsAndEndedSignInsAreVisitors) {
  ts::Visitor v = member("forged");
  // A valid signature with a generation that is no longer the account's.
  site_->sql("UPDATE accounts SET session_generation = session_generation + 7 WHERE username = 'forged'");
  EXPECT_EQ(v.get("/account").status, 303);
  ts::Visitor again = member("forged2");
  site_->sql("INSERT INTO ended_sign_ins (sign_in_id, account_id, expires_at) "
             "SELECT s, id, now() + interval '1 hour' FROM accounts, generate_series(1, 3) AS s "
             "WHERE username = 'forged2' ON CONFLICT DO NOTHING");
  EXPECT_EQ(again.get("/account").status, 200) << "other sign-in ids are not this one";
}

TEST_F(Sessions, FailedSignInsLockANameForTheWindowOnly) {
  ts::Visitor owner(*site_);
  ASSERT_EQ(owner.register_account("guessed", "amber-lantern-42", "guessed@example.com").status, 303);
  ASSERT_EQ(owner.register_account("bystander", "amber-lantern-42", "bystander@example.com").status, 303);
  ts::Visitor attacker(*site_);
  // Each guess from its own address, so only the name's count matters here.
  auto guess = [&](const std::string& name, const std::string& password, int n) {
    return attacker.post("/login", "username=" + name + "&password=" + password,
                         {{"X-Forwarded-For", "192.0.2." + std::to_string(n)}});
  };
  for (int i = 0; i < 5; ++i) EXPECT_EQ(guess("guessed", "wrong-password", i).status, 200);
  auto locked = guess("guessed", "amber-lantern-42", 10);
  EXPECT_EQ(locked.status, 429);
  EXPECT_TRUE(contains(locked.body, "Too many failed sign-ins. Try again in 1 minute.")) << locked.body;
  EXPECT_TRUE(locked.set_cookies().empty()) << "not even the right password gets in";
  EXPECT_EQ(guess("bystander", "amber-lantern-42", 11).status, 303) << "other names sign in";

  // The lock lifts once the window that the first failure opened has passed (15 s here; five
  // guesses fit in it even on a slow machine). Refused attempts are not counted.
  auto locked_at = std::chrono::steady_clock::now();
  long status = 0;
  while (status != 303 && std::chrono::steady_clock::now() - locked_at < 30s) {
    std::this_thread::sleep_for(1s);
    status = guess("guessed", "amber-lantern-42", 12).status;
  }
  EXPECT_EQ(status, 303) << "the lock lifts with the window";
}

// Fifty failures take longer than the short window of the other tests: a site of its own.
TEST(SessionsAcrossProcesses, FailedSignInsAreCountedPerAddress) {
  ts::Site site(std::map<std::string, std::string>{{"THROTTLE_WINDOW", "10m"}, {"TRUSTED_PROXIES", "127.0.0.1"}});
  auto second = site.another_server();
  ts::Visitor a(site);
  ts::Visitor b(*second);
  // 50 failures from one address, spread over both processes and many names.
  for (int i = 0; i < 50; ++i) {
    ts::Visitor& via = i % 2 ? a : b;
    auto r = via.post("/login", "username=nobody" + std::to_string(i) + "&password=wrong-password",
                      {{"X-Forwarded-For", "198.51.100.7"}});
    ASSERT_EQ(r.status, 200) << i;
  }
  ts::Visitor owner(site);
  ASSERT_EQ(owner.register_account("addressed", "amber-lantern-42", "addressed@example.com").status, 303);
  auto refused = b.post("/login", "username=addressed&password=amber-lantern-42", {{"X-Forwarded-For", "198.51.100.7"}});
  EXPECT_EQ(refused.status, 429);
  auto other = a.post("/login", "username=addressed&password=amber-lantern-42", {{"X-Forwarded-For", "198.51.100.8"}});
  EXPECT_EQ(other.status, 303) << "another address is not held back";
  // A forged hop in front of the proxy's own does not move the count elsewhere.
  auto forged = a.post("/login", "username=addressed&password=amber-lantern-42",
                       {{"X-Forwarded-For", "203.0.113.1, 198.51.100.7"}});
  EXPECT_EQ(forged.status, 429);
}

// An unknown name costs the same password check as a known one, so names cannot be found by
// timing. Tries of the two names alternate, so that whatever else loads the machine weighs on
// both alike, and each try of the known name is paired with the unknown name's right after it:
// the middle of those differences is within a quarter of the middle try (without the check for
// unknown names it is the whole hash, most of a try).
TEST_F(Sessions, UnknownNamesTakeAsLongAsKnownOnes) {
  ts::Visitor owner(*site_);
  ASSERT_EQ(owner.register_account("timed", "amber-lantern-42", "timed@example.com").status, 303);
  auto try_ms = [&](const std::string& name) {
    auto start = std::chrono::steady_clock::now();
    auto r = owner.post("/login", "username=" + name + "&password=wrong-password",
                        {{"X-Forwarded-For", "192.0.2.200"}});
    double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.status, 200);
    site_->sql("DELETE FROM throttle_counts");  // keep the name's count below the lock
    return took;
  };
  auto middle = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  constexpr int kPairs = 25;
  std::vector<double> differences, tries;
  for (int i = 0; i < kPairs; ++i) {
    double known = try_ms("timed");
    double unknown = try_ms("no-such-member");
    differences.push_back(known - unknown);
    tries.insert(tries.end(), {known, unknown});
  }
  const double difference = middle(differences);
  const double typical = middle(tries);
  std::printf("wrong password: middle try %.1f ms, known name slower by %.1f ms (middle of %d pairs)\n", typical,
              difference, kPairs);
  EXPECT_LT(std::abs(difference), 0.25 * typical) << difference << " ms of " << typical << " ms";
  // The unknown name's failures ran the recording statement and recorded nothing.
  EXPECT_EQ(site_->sql("SELECT count(*) FROM activity WHERE kind = 'sign_in_failed' AND account_id IS NULL"), "0\n");
  EXPECT_EQ(site_->sql("SELECT count(*) FROM activity a JOIN accounts u ON u.id = a.account_id "
                       "WHERE a.kind = 'sign_in_failed' AND u.username = 'timed'"),
            std::to_string(kPairs) + "\n");
}

TEST_F(Sessions, PasswordsAreReadFromTheBodyOnly) {
  ts::Visitor owner(*site_);
  ASSERT_EQ(owner.register_account("bodyonly", "amber-lantern-42", "bodyonly@example.com").status, 303);
  ts::Visitor v(*site_);
  auto in_url = v.post("/login?username=bodyonly&password=amber-lantern-42", "");
  EXPECT_EQ(in_url.status, 200);
  EXPECT_TRUE(in_url.set_cookies().empty());
  EXPECT_EQ(v.post("/login?username=bodyonly", "password=amber-lantern-42").status, 303)
      << "other fields keep the body-before-query rule";
  auto long_password = v.post("/login", "username=bodyonly&password=" + std::string(1025, 'p'));
  EXPECT_EQ(long_password.status, 200);
  EXPECT_TRUE(contains(long_password.body, "too long")) << long_password.body;
}

TEST_F(Sessions, SiblingSubdomainsCannotPostForms) {
  ts::Visitor v = member("sibling");
  std::string host = "127.0.0.1:" + std::to_string(site_->server().port());
  auto sibling = v.post("/deleteaccount", "", {{"Sec-Fetch-Site", "same-site"}, {"Origin", "http://evil.127.0.0.1"}});
  EXPECT_EQ(sibling.status, 403);
  auto no_origin = v.post("/deleteaccount", "", {{"Sec-Fetch-Site", "same-site"}});
  EXPECT_EQ(no_origin.status, 403);
  EXPECT_EQ(site_->sql("SELECT count(*) FROM accounts WHERE username = 'sibling'"), "1\n");
  auto same = v.post("/logout", "", {{"Sec-Fetch-Site", "same-site"}, {"Origin", "http://" + host}});
  EXPECT_EQ(same.status, 303);
}

TEST_F(Sessions, EveryAnswerCarriesTheSecurityHeaders) {
  ts::Visitor v = member("headers");
  struct Case {
    std::string path;
    long status;
  } cases[] = {{"/", 200}, {"/login", 200}, {"/account", 200}, {"/static/css/site.css", 200},
               {"/favicon.ico", 200}, {"/no-such-page", 404}, {"/static", 301}, {"/subscribe/../account", 301}};
  for (const Case& c : cases) {
    auto r = v.get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.headers.value("X-Content-Type-Options"), "nosniff") << c.path;
    EXPECT_EQ(r.headers.value("Referrer-Policy"), "strict-origin-when-cross-origin") << c.path;
    EXPECT_EQ(r.headers.value("X-Frame-Options"), "deny") << c.path;
    EXPECT_EQ(r.headers.value("X-XSS-Protection"), "1; mode=block") << c.path;
    std::string csp(r.headers.value("Content-Security-Policy"));
    for (const char* part : {"script-src 'self' https://js.stripe.com", "frame-ancestors 'none'",
                             "base-uri 'self'", "form-action 'self'", "object-src 'none'"})
      EXPECT_TRUE(contains(csp, part)) << c.path << ": " << part;
    EXPECT_FALSE(contains(csp, "'unsafe-inline'; ") && contains(csp, "script-src 'unsafe-inline'")) << csp;
    EXPECT_EQ(r.headers.value("Strict-Transport-Security"), "") << "plain HTTP in development";
  }
}

}  // namespace
