// The first recovery codes of a member whose first second factor is a passkey, over real HTTP:
// GET /account/recovery-codes/new makes and shows ten codes once when the account has a second
// factor and no codes, and otherwise sends the member on to the account page. The passkey is a
// row put in the database here; adding one through a browser is the passkey journey's part.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/site.h"

namespace ts = testsupport;

namespace {

constexpr const char* kPassword = "amber-lantern-42";

// Every <li>...</li> of the recovery codes list.
std::vector<std::string> recovery_codes_in(const std::string& body) {
  std::vector<std::string> codes;
  const std::string open = "<ol class=\"recovery-codes mono\">";
  size_t start = body.find(open);
  if (start == std::string::npos) return codes;
  std::string list = body.substr(start, body.find("</ol>", start) - start);
  for (size_t at = list.find("<li>"); at != std::string::npos; at = list.find("<li>", at + 1))
    codes.push_back(list.substr(at + 4, list.find("</li>", at) - at - 4));
  return codes;
}

class FirstRecoveryCodesPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { site_ = new ts::Site(); }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }

  // A registered, signed-in member.
  static ts::Visitor member(const std::string& name) {
    ts::Visitor v(*site_);
    EXPECT_EQ(v.register_account(name, kPassword, name + "@example.com").status, 303);
    EXPECT_EQ(v.sign_in(name, kPassword).status, 303);
    return v;
  }
  static void add_passkey(const std::string& name) {
    site_->sql("INSERT INTO passkeys (account_id, credential_id, public_key, alg, name)"
               " SELECT id, convert_to(username, 'UTF8'), '\\xa0', -7, 'Laptop' FROM accounts WHERE username = '" +
               name + "'");
  }
  static std::string codes_of(const std::string& name) {
    return site_->sql("SELECT count(*) FROM recovery_codes JOIN accounts a ON a.id = account_id WHERE a.username = '" +
                      name + "'");
  }

  static ts::Site* site_;
};
ts::Site* FirstRecoveryCodesPage::site_ = nullptr;

TEST_F(FirstRecoveryCodesPage, ShownOnceToAnAccountWithASecondFactorAndNoCodes) {
  ts::Visitor v = member("petra");
  add_passkey("petra");
  auto page = v.get("/account/recovery-codes/new", {{"Sec-Fetch-Site", "same-origin"}});
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.headers.value("Cache-Control"), "no-store");
  std::vector<std::string> codes = recovery_codes_in(page.body);
  ASSERT_EQ(codes.size(), 10u) << page.body;
  const std::regex shape("[0-9a-hjkmnp-tv-z]{5}-[0-9a-hjkmnp-tv-z]{5}");
  for (const std::string& code : codes) EXPECT_TRUE(std::regex_match(code, shape)) << code;
  EXPECT_EQ(codes_of("petra"), "10\n");
  EXPECT_TRUE(site_->server().wait_for_log("got its first recovery codes"));

  // The page's download gives the same codes as a file.
  std::string text;
  for (const std::string& code : codes) text += (text.empty() ? "" : "+") + code;
  auto file = v.post("/account/recovery-codes/download", "codes=" + text);
  ASSERT_EQ(file.status, 200) << file.body;
  EXPECT_EQ(file.headers.value("Content-Disposition"), "attachment; filename=\"recovery-codes.txt\"");
  for (const std::string& code : codes) EXPECT_NE(file.body.find(code + "\n"), std::string::npos) << code;

  // Shown once: a second visit (another tab, a reload) goes on to the account page.
  auto again = v.get("/account/recovery-codes/new");
  EXPECT_EQ(again.status, 303);
  EXPECT_EQ(again.headers.value("Location"), "/account");
  EXPECT_EQ(codes_of("petra"), "10\n");
}

// The requests that make nothing: each is answered with 303 and leaves the account without codes.
TEST_F(FirstRecoveryCodesPage, OtherwiseMakesNothing) {
  struct Case {
    const char* what;
    bool passkey;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    bool signed_in;
    std::string location;
  };
  const std::vector<Case> cases = {
      {"no second factor", false, "GET", {}, true, "/account"},
      {"HEAD", true, "HEAD", {}, true, "/account"},
      {"a link on another site", true, "GET", {{"Sec-Fetch-Site", "cross-site"}}, true, "/account"},
      {"a sibling site", true, "GET", {{"Sec-Fetch-Site", "same-site"}}, true, "/account"},
      {"signed out", true, "GET", {}, false, "/login"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "quinn" + std::to_string(n++);
    ts::Visitor v = member(name);
    if (c.passkey) add_passkey(name);
    if (!c.signed_in) v.set_cookie("");
    auto r = v.request(c.method, "/account/recovery-codes/new", "", c.headers);
    EXPECT_EQ(r.status, 303) << c.what << ": " << r.body;
    EXPECT_EQ(r.headers.value("Location"), c.location) << c.what;
    EXPECT_EQ(codes_of(name), "0\n") << c.what;
    // Still there for the member's own browser afterwards, where a factor exists.
    if (c.passkey && c.signed_in) {
      EXPECT_EQ(v.get("/account/recovery-codes/new").status, 200) << c.what;
      EXPECT_EQ(codes_of(name), "10\n") << c.what;
    }
  }
}

// With passkeys as the only second factor, the account page says how many codes are left, and the
// two-step page makes a new set (with the password), as it does for an authenticator app.
TEST_F(FirstRecoveryCodesPage, APasskeyOnlyAccountSeesAndRenewsItsCodes) {
  ts::Visitor v = member("rhea");
  add_passkey("rhea");
  ASSERT_EQ(v.get("/account/recovery-codes/new").status, 200);
  site_->sql("UPDATE recovery_codes SET used_at = now() WHERE code_hash IN (SELECT code_hash FROM recovery_codes r"
             " JOIN accounts a ON a.id = r.account_id WHERE a.username = 'rhea' LIMIT 3)");
  auto account = v.get("/account");
  EXPECT_NE(account.body.find("Recovery codes left: <strong>7</strong> of 10."), std::string::npos) << account.body;
  EXPECT_EQ(account.body.find("Set up two-step sign-in"), std::string::npos) << "a second factor is on";
  auto manage = v.get("/account/two-factor");
  EXPECT_NE(manage.body.find("You have <strong>7</strong> unused recovery codes."), std::string::npos) << manage.body;
  EXPECT_NE(manage.body.find("action=\"/account/recovery-codes\""), std::string::npos);

  auto wrong = v.post("/account/recovery-codes", "current_password=not-my-password");
  EXPECT_EQ(wrong.status, 200);
  EXPECT_NE(wrong.body.find("id=\"renew-current-error\""), std::string::npos) << wrong.body;
  auto renewed = v.post("/account/recovery-codes", std::string("current_password=") + kPassword);
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  EXPECT_EQ(recovery_codes_in(renewed.body).size(), 10u);
  EXPECT_EQ(site_->sql("SELECT count(*) FROM recovery_codes r JOIN accounts a ON a.id = r.account_id"
                       " WHERE a.username = 'rhea' AND used_at IS NULL"),
            "10\n");
}

}  // namespace
