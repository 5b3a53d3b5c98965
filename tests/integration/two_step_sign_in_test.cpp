// Two-step sign-in against the real server and PostgreSQL: setting up an authenticator app with
// a code computed here (second_factor::totp, checked against RFC 6238 and oathtool in its unit
// test), codes refused once used, the second step of signing in, the wrong-code limit under
// requests sent at once, recovery codes (single use, renewed, downloaded), turning it off, the
// verified address it needs, the address change it guards, and a password reset that keeps it.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string_view>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "second_factor/totp.h"
#include "session/signed_cookie_codec.h"
#include "support/ports.h"
#include "support/site.h"
#include "support/tls_cert.h"

namespace ts = testsupport;
using namespace std::chrono_literals;

namespace {

constexpr const char* kPassword = "amber-lantern-42";
constexpr const char* kWrongCode = "This code is not right.";

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

int64_t now() { return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// Waits until at least 8 seconds are left of the current 30-second step, so that codes computed
// for the steps around it stay within the server's window while a case runs.
void wait_for_fresh_step() {
  while (now() % 30 > 22) std::this_thread::sleep_for(250ms);
}

// The text between the first `after` and the next `until` in body.
std::string between(const std::string& body, const std::string& after, const std::string& until) {
  size_t at = body.find(after);
  if (at == std::string::npos) return {};
  at += after.size();
  return body.substr(at, body.find(until, at) - at);
}

// Every <li>...</li> of the recovery codes list.
std::vector<std::string> recovery_codes_in(const std::string& body) {
  std::vector<std::string> codes;
  std::string list = between(body, "<ol class=\"recovery-codes mono\">", "</ol>");
  for (size_t at = list.find("<li>"); at != std::string::npos; at = list.find("<li>", at + 1))
    codes.push_back(list.substr(at + 4, list.find("</li>", at) - at - 4));
  return codes;
}

struct Enrolled {
  std::string key;
  std::vector<std::string> codes;
};

class TwoStepSignIn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { site_ = new ts::Site(); }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }

  // A registered, signed-in member whose address name@example.com is confirmed unless said.
  static ts::Visitor member(const std::string& name, bool verified = true) {
    ts::Visitor v(*site_);
    EXPECT_EQ(v.register_account(name, kPassword, name + "@example.com").status, 303);
    if (verified) site_->sql("UPDATE accounts SET email_verified = true WHERE username = '" + name + "'");
    EXPECT_EQ(v.sign_in(name, kPassword).status, 303);
    return v;
  }

  // Sets up the authenticator of v's account with the code of the step before this one (so
  // that this step's and the next one's codes are left for the case). Gives the key and the
  // recovery codes shown.
  static Enrolled enrol(ts::Visitor& v) {
    auto page = v.get("/account/two-factor");
    EXPECT_EQ(page.status, 200);
    std::string text = between(page.body, "id=\"totp-key\">", "<");
    auto key = second_factor::base32_decode(text);
    EXPECT_FALSE(key.err) << page.body;
    EXPECT_EQ(key.value.size(), 20u);
    EXPECT_TRUE(contains(page.body, "<svg class=\"qr\"")) << "the QR code is drawn on the page";
    EXPECT_TRUE(contains(page.body, "otpauth://totp/")) << "the set-up link is shown as text";
    auto on = v.post("/account/two-factor", "current_password=" + std::string(kPassword) +
                                                "&code=" + second_factor::totp(key.value, now() - 30));
    EXPECT_EQ(on.status, 200) << on.body;
    Enrolled out{key.value, recovery_codes_in(on.body)};
    EXPECT_EQ(out.codes.size(), 10u) << on.body;
    return out;
  }

  // Signs v out and in again with the password: the answer of POST /login.
  static ts::HttpReply password_step(ts::Visitor& v, const std::string& name) {
    v.post("/logout", "");
    return v.sign_in(name, kPassword);
  }

  static std::string code_at(const Enrolled& e, int64_t offset) { return second_factor::totp(e.key, now() + offset); }

  static ts::Site* site_;
};
ts::Site* TwoStepSignIn::site_ = nullptr;

TEST_F(TwoStepSignIn, SetUpThenSignInInTwoStepsWithCodesUsedOnce) {
  wait_for_fresh_step();
  ts::Visitor v = member("tessa");
  auto off = v.get("/account");
  EXPECT_TRUE(contains(off.body, "Set up two-step sign-in")) << off.body;
  Enrolled e = enrol(v);
  for (const auto& code : e.codes) EXPECT_EQ(code.size(), 11u) << code;
  auto account = v.get("/account");
  EXPECT_TRUE(contains(account.body, "Recovery codes left: <strong>10</strong>")) << account.body;
  EXPECT_TRUE(contains(account.body, "id=\"email-code\"")) << "the address form asks for a code";

  // The key is stored sealed: the raw key is not in the row.
  std::string sealed = site_->sql("SELECT encode(sealed_key, 'hex') FROM account_totp JOIN accounts a ON a.id = account_id"
                                  " WHERE a.username = 'tessa'");
  EXPECT_EQ(sealed.size(), 2 * (1 + 12 + 20 + 16) + 1) << sealed;
  EXPECT_EQ(sealed.substr(0, 2), "01");

  auto first = password_step(v, "tessa");
  EXPECT_EQ(first.status, 303);
  EXPECT_EQ(first.headers.value("Location"), "/login/second-factor");
  std::string pending;
  for (const auto& c : first.set_cookies()) {
    EXPECT_FALSE(c.rfind("id=", 0) == 0) << "no session before the code: " << c;
    if (c.rfind("pending_sign_in=", 0) == 0) pending = c;
  }
  for (const char* part : {"Path=/login", "Max-Age=300", "HttpOnly", "SameSite=Lax"})
    EXPECT_TRUE(contains(pending, part)) << pending;
  EXPECT_EQ(v.get("/account").status, 303) << "not signed in yet";
  auto form = v.get("/login/second-factor");
  EXPECT_EQ(form.status, 200);
  EXPECT_TRUE(contains(form.body, "name=\"code\"")) << form.body;

  // The set-up's code (the step before) is spent; this step's code signs in, once.
  auto replayed = v.post("/login/second-factor", "code=" + code_at(e, -30));
  EXPECT_EQ(replayed.status, 200);
  EXPECT_TRUE(contains(replayed.body, kWrongCode)) << replayed.body;
  std::string code = code_at(e, 0);
  auto in = v.post("/login/second-factor", "code=" + code);
  EXPECT_EQ(in.status, 303);
  EXPECT_EQ(in.headers.value("Location"), "/account");
  EXPECT_EQ(v.get("/account").status, 200);

  // The address changes only with a code, and not with a spent one. (The registration's link
  // went out just now; the next may go at once.)
  site_->sql("UPDATE accounts SET verify_mailed_at = NULL WHERE username = 'tessa'");
  struct Case {
    std::string code;
    bool changes;
  };
  for (const Case& c : {Case{"", false}, Case{code, false}, Case{code_at(e, 30), true}}) {
    auto change = v.post("/account/email", "email=tessa2%40example.com&current_password=" + std::string(kPassword) +
                                               "&code=" + c.code);
    EXPECT_EQ(change.status, c.changes ? 303 : 200) << "code '" << c.code << "': " << change.body;
    if (!c.changes) {
      EXPECT_TRUE(contains(change.body, "id=\"email-code-error\"")) << change.body;
    }
  }
}

TEST_F(TwoStepSignIn, RecoveryCodesWorkOnceRenewVoidsAndDownloadOnlyCurrentOnes) {
  wait_for_fresh_step();
  ts::Visitor v = member("rosa");
  Enrolled e = enrol(v);

  auto download = v.post("/account/recovery-codes/download", "codes=" + ts::form_escape(e.codes[1] + " " + e.codes[2]));
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(download.headers.value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(contains(download.headers.value("Content-Disposition"), "attachment")) << download.headers.value("Content-Disposition");
  EXPECT_TRUE(contains(download.body, e.codes[1] + "\n" + e.codes[2] + "\n")) << download.body;
  EXPECT_EQ(v.post("/account/recovery-codes/download", "codes=abcde-fghjk").status, 409) << "only the account's own";

  // Typed in upper case without the hyphen, a code still works: once.
  EXPECT_EQ(password_step(v, "rosa").status, 303);
  std::string typed = e.codes[0];
  typed.erase(5, 1);
  for (char& c : typed) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(v.post("/login/second-factor", "code=" + typed).status, 303);
  EXPECT_TRUE(contains(v.get("/account").body, "Recovery codes left: <strong>9</strong>"));
  EXPECT_EQ(v.post("/account/recovery-codes/download", "codes=" + e.codes[0]).status, 409) << "a used code";
  EXPECT_EQ(password_step(v, "rosa").status, 303);
  EXPECT_TRUE(contains(v.post("/login/second-factor", "code=" + e.codes[0]).body, kWrongCode));
  EXPECT_EQ(v.post("/login/second-factor", "code=" + e.codes[1]).status, 303);

  // New codes need the password, and void the old ones.
  auto refused = v.post("/account/recovery-codes", "current_password=wrong-password-1");
  EXPECT_EQ(refused.status, 200);
  EXPECT_TRUE(contains(refused.body, "id=\"renew-current-error\"")) << refused.body;
  auto renewed = v.post("/account/recovery-codes", "current_password=" + std::string(kPassword));
  EXPECT_EQ(renewed.status, 200);
  auto fresh = recovery_codes_in(renewed.body);
  ASSERT_EQ(fresh.size(), 10u);
  EXPECT_EQ(password_step(v, "rosa").status, 303);
  EXPECT_TRUE(contains(v.post("/login/second-factor", "code=" + e.codes[2]).body, kWrongCode));
  EXPECT_EQ(v.post("/login/second-factor", "code=" + fresh[0]).status, 303);
  EXPECT_TRUE(contains(v.get("/account").body, "Recovery codes left: <strong>9</strong>"));

  // Each step is in the account's activity, newest first.
  EXPECT_EQ(site_->sql("SELECT string_agg(kind, ',' ORDER BY id DESC) FROM activity WHERE account_id ="
                       " (SELECT id FROM accounts WHERE username = 'rosa') AND kind NOT IN ('sign_in_password', 'sign_out')"),
            "recovery_code_used,sign_in_second_factor,recovery_codes_renewed,recovery_code_used,"
            "sign_in_second_factor,recovery_code_used,sign_in_second_factor,second_factor_on\n");
}

TEST_F(TwoStepSignIn, WrongCodesSentAtOnceAreCheckedAtMostFiveTimes) {
  wait_for_fresh_step();
  ts::Visitor v = member("walter");
  Enrolled e = enrol(v);
  EXPECT_EQ(password_step(v, "walter").status, 303);
  // A code no step of the window has.
  std::string wrong = "000000";
  while (wrong == code_at(e, -30) || wrong == code_at(e, 0) || wrong == code_at(e, 30)) wrong[5]++;

  constexpr int kAtOnce = 20;
  std::vector<ts::HttpReply> replies(kAtOnce);
  std::atomic<int> ready{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < kAtOnce; ++i) {
    senders.emplace_back([&, i, copy = v]() mutable {
      ++ready;
      while (ready < kAtOnce) std::this_thread::yield();
      replies[i] = copy.post("/login/second-factor", "code=" + wrong);
    });
  }
  for (auto& t : senders) t.join();
  int checked = 0, refused = 0;
  for (const auto& reply : replies) {
    if (reply.status == 200 && contains(reply.body, kWrongCode)) ++checked;
    if (reply.status == 429 && contains(reply.body, "Too many wrong codes.")) ++refused;
  }
  EXPECT_LE(checked, 5);
  EXPECT_EQ(checked + refused, kAtOnce);
  // The account is held back, whatever the code.
  EXPECT_EQ(v.post("/login/second-factor", "code=" + code_at(e, 0)).status, 429);

  // A pending sign-in allows five tries of its own: with the account's count forgotten, this one
  // stays refused, and a new sign-in gets its code checked.
  site_->sql("DELETE FROM throttle_counts WHERE kind = 'code'");
  EXPECT_EQ(v.post("/login/second-factor", "code=" + code_at(e, 0)).status, 429);
  EXPECT_EQ(password_step(v, "walter").status, 303);
  EXPECT_EQ(v.post("/login/second-factor", "code=" + code_at(e, 0)).status, 303);
}

// One code sent at once to two server processes on one database signs in once.
TEST_F(TwoStepSignIn, ACodeIsAcceptedOnceAcrossProcesses) {
  wait_for_fresh_step();
  ts::Visitor v = member("paula");
  Enrolled e = enrol(v);
  auto second = site_->another_server();
  ts::Visitor here(*site_), there(*second);
  EXPECT_EQ(here.sign_in("paula", kPassword).status, 303);
  EXPECT_EQ(there.sign_in("paula", kPassword).status, 303);
  const std::string code = code_at(e, 0);
  ts::HttpReply a, b;
  std::atomic<int> ready{0};
  std::thread one([&] {
    ++ready;
    while (ready < 2) std::this_thread::yield();
    a = here.post("/login/second-factor", "code=" + code);
  });
  std::thread two([&] {
    ++ready;
    while (ready < 2) std::this_thread::yield();
    b = there.post("/login/second-factor", "code=" + code);
  });
  one.join();
  two.join();
  EXPECT_EQ((a.status == 303) + (b.status == 303), 1) << a.status << " " << b.status;
  EXPECT_TRUE(contains(a.status == 303 ? b.body : a.body, kWrongCode));
}

// Each change to the second factors is told to the member by mail: turned on, new recovery
// codes, a recovery code used to sign in, turned off.
TEST_F(TwoStepSignIn, TheMemberIsToldOfEachChangeByMail) {
  wait_for_fresh_step();
  ts::Visitor v = member("selma");
  enrol(v);
  auto renewed = v.post("/account/recovery-codes", "current_password=" + std::string(kPassword));
  EXPECT_EQ(renewed.status, 200);
  auto codes = recovery_codes_in(renewed.body);
  ASSERT_EQ(codes.size(), 10u);
  EXPECT_EQ(password_step(v, "selma").status, 303);
  EXPECT_EQ(v.post("/login/second-factor", "code=" + codes[0]).status, 303);
  EXPECT_EQ(v.post("/account/two-factor/disable", "current_password=" + std::string(kPassword) + "&code=" + codes[1]).status,
            303);
  for (const char* subject : {"Two-step sign-in was turned on for your", "New recovery codes were made for your",
                              "A recovery code was used on your", "Two-step sign-in was turned off for your"}) {
    bool seen = false;
    for (auto deadline = std::chrono::steady_clock::now() + 15s; !seen && std::chrono::steady_clock::now() < deadline;) {
      for (auto& m : site_->smtp().messages())
        if (m.rcpt_to.size() == 1 && m.rcpt_to[0] == "selma@example.com" && contains(m.header("Subject"), subject))
          seen = true;
      if (!seen) site_->smtp().wait_for(site_->smtp().count() + 1, 200ms);
    }
    EXPECT_TRUE(seen) << subject;
  }
}

TEST_F(TwoStepSignIn, TurningOffNeedsPasswordAndCode) {
  wait_for_fresh_step();
  ts::Visitor v = member("otto");
  Enrolled e = enrol(v);
  struct Case {
    std::string password;
    std::string code;
    int status;
    std::string message_id;
  };
  const Case cases[] = {
      {"wrong-password-1", code_at(e, 0), 200, "disable-current-error"},
      {kPassword, "123", 200, "code-error"},
      {kPassword, code_at(e, -30), 200, "code-error"},  // spent by the set-up
      {kPassword, e.codes[3], 303, ""},
  };
  for (const Case& c : cases) {
    auto reply = v.post("/account/two-factor/disable", "current_password=" + c.password + "&code=" + c.code);
    EXPECT_EQ(reply.status, c.status) << c.password << " " << c.code;
    if (!c.message_id.empty()) {
      EXPECT_TRUE(contains(reply.body, "id=\"" + c.message_id + "\"")) << reply.body;
    }
  }
  EXPECT_EQ(site_->sql("SELECT count(*) FROM recovery_codes r JOIN accounts a ON a.id = r.account_id"
                       " WHERE a.username = 'otto'"),
            "0\n");
  auto again = password_step(v, "otto");
  EXPECT_EQ(again.status, 303);
  EXPECT_EQ(again.headers.value("Location"), "/account") << "the password alone signs in";
}

TEST_F(TwoStepSignIn, OnlyAConfirmedAddressMayTurnItOn) {
  wait_for_fresh_step();
  ts::Visitor v = member("uma", false);
  auto page = v.get("/account/two-factor");
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(contains(page.body, "Confirm your email address first")) << page.body;
  EXPECT_FALSE(contains(page.body, "otpauth://")) << "no key is offered";
  auto forced = v.post("/account/two-factor", "current_password=" + std::string(kPassword) + "&code=123456");
  EXPECT_EQ(forced.status, 200);
  EXPECT_EQ(site_->sql("SELECT count(*) FROM account_totp t JOIN accounts a ON a.id = t.account_id"
                       " WHERE a.username = 'uma'"),
            "0\n");
}

TEST_F(TwoStepSignIn, APasswordResetKeepsTheSecondFactor) {
  wait_for_fresh_step();
  ts::Visitor v = member("petra");
  Enrolled e = enrol(v);
  // A sign-in waiting for its code is voided by the reset.
  ts::Visitor waiting(*site_);
  EXPECT_EQ(waiting.sign_in("petra", kPassword).status, 303);

  ts::Visitor visitor(*site_);
  EXPECT_EQ(visitor.post("/forgot", "email=petra%40example.com").status, 200);
  std::string link;
  for (auto deadline = std::chrono::steady_clock::now() + 15s; link.empty() && std::chrono::steady_clock::now() < deadline;) {
    for (auto& m : site_->smtp().messages()) {
      std::string body = m.body();
      if (m.rcpt_to.size() == 1 && m.rcpt_to[0] == "petra@example.com" && contains(body, "/reset?token="))
        link = "/reset?token=" + between(body, "/reset?token=", "\n");
    }
    if (link.empty()) site_->smtp().wait_for(site_->smtp().count() + 1, 200ms);
  }
  ASSERT_FALSE(link.empty());
  std::string token = link.substr(link.find('=') + 1);
  while (!token.empty() && (token.back() == '\r' || token.back() == ' ')) token.pop_back();
  EXPECT_EQ(visitor.post("/reset", "token=" + token + "&password=new-harbour-light-7").status, 303);

  auto voided = waiting.post("/login/second-factor", "code=" + code_at(e, 0));
  EXPECT_EQ(voided.status, 303);
  EXPECT_EQ(voided.headers.value("Location"), "/login");
  auto first = visitor.sign_in("petra", "new-harbour-light-7");
  EXPECT_EQ(first.status, 303);
  EXPECT_EQ(first.headers.value("Location"), "/login/second-factor");
  EXPECT_EQ(visitor.post("/login/second-factor", "code=" + code_at(e, 0)).status, 303);
  EXPECT_EQ(visitor.get("/account").status, 200);
}

// SECRETS_KEY: too short never starts; missing, production refuses to start once an account
// has a second factor, and development starts saying so (and turns none on).
TEST_F(TwoStepSignIn, TheSecretsKeySetting) {
  wait_for_fresh_step();
  ts::Visitor v = member("keeper");
  enrol(v);
  member("keyless");
  auto cert = ts::make_tls_cert();
  ASSERT_TRUE(cert.ok()) << cert.error;
  struct Case {
    std::string name;
    bool production;
    std::string key;  // empty: unset
    bool starts;
    std::string log;
  };
  const Case cases[] = {
      {"short key", false, "only-16-bytes-ab", false, "SECRETS_KEY must be at least 32 bytes"},
      {"missing in production", true, "", false,
       "SECRETS_KEY is required: accounts have a second factor, which cannot be checked without it"},
      {"missing in development", false, "", true,
       "SECRETS_KEY is not set: accounts with a second factor cannot finish signing in, and no second factor can be "
       "turned on"},
  };
  for (const Case& c : cases) {
    ts::ServerConfig config;
    config.env = {{"SESSION_KEY", ts::kSessionKey}, {"STRIPE_WEBHOOK_SECRET", ts::kWebhookSecret},
                  {"DATABASE_URL", site_->db().url()}, {"SMTP_URL", site_->smtp().url()},
                  {"MAIL_FROM", ts::kMailFrom}, {"HASH_CONCURRENCY", "1"}};
    if (!c.key.empty()) config.env["SECRETS_KEY"] = c.key;
    if (c.production)
      config.args = {"-production", "-prodaddr=127.0.0.1:" + std::to_string(ts::free_port()),
                     "-certfile=" + cert.cert_file, "-keyfile=" + cert.key_file};
    config.wait_ready = c.starts;
    ts::ServerProcess server(config);
    if (c.starts) {
      EXPECT_TRUE(server.wait_for_log(c.log)) << c.name << ": " << server.log();
      // Nothing can be turned on without the key.
      ts::Visitor other(server);
      EXPECT_EQ(other.sign_in("keyless", kPassword).status, 303) << "an account without a second factor signs in";
      EXPECT_TRUE(contains(other.get("/account/two-factor").body, "Not available on this site yet")) << c.name;
    } else {
      auto status = server.wait_exit();
      EXPECT_TRUE(status.has_value() && *status != 0) << c.name;
      EXPECT_TRUE(server.wait_for_log(c.log)) << c.name << ": " << server.log();
    }
  }
}

}  // namespace
