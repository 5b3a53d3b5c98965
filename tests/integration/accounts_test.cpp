// Accounts that members can recover and manage, over real HTTP with a real database and a real
// SMTP server: the password reset journey read from the mail, address verification, the
// settings forms, user names and passwords that are refused, and one-time messages.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/site.h"

namespace ts = testsupport;
using namespace std::chrono_literals;

namespace {

// A password long and uncommon enough for registration and sign-in to accept, used by every member
// these tests create.
constexpr const char* kPassword = "amber-lantern-42";
// The page shows the same sentence for known and unknown addresses, as
// UnknownAddressesGetTheSameWordsAndNoMail checks.
constexpr const char* kLinkOnItsWay = "If an account uses this address, a link is on its way.";
// Part of the page shown for a reset token that is expired, used, replaced or unknown.
constexpr const char* kBadResetLink = "This link is not valid any more";

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// One Site, with its server, database and SMTP server, is created for the whole suite and shared
// by every test in it. Each test therefore uses its own user names and addresses, so mail counts
// and rows do not mix between tests.
class Accounts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { site_ = new ts::Site(); }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }

  // Waits until n mails have arrived for address; fails the test when they do not.
  static std::vector<testsupport::ReceivedMail> wait_for_mails(const std::string& address, size_t n) {
    // When fewer than n mails arrive, a failure is recorded but the mails that did arrive are
    // still returned, so the test can go on.
    auto got = site_->smtp().wait_for_messages_to(address, n);
    if (got.size() < n) ADD_FAILURE() << "no " << n << " mails for " << address;
    return got;
  }

  // How many mails the outbox holds for address, sent or not.
  static std::string queued_for(const std::string& address) {
    // sql returns the query's output as text ending in a newline, which is why callers compare
    // with "1\n" or "2\n".
    return site_->sql("SELECT count(*) FROM outbox WHERE recipient = '" + address + "'");
  }

  // A registered and signed-in member with address name@example.com (its verification mail
  // arrives first).
  static ts::Visitor member(const std::string& name) {
    // Registering with an address queues a verification mail. Waiting for it here means the next
    // mail to that address is number 2, which is what the reset tests count on.
    ts::Visitor v(*site_);
    EXPECT_EQ(v.register_account(name, kPassword, name + "@example.com").status, 303);
    EXPECT_EQ(v.sign_in(name, kPassword).status, 303);
    wait_for_mails(name + "@example.com", 1);
    return v;
  }

  static ts::Site* site_;
};
ts::Site* Accounts::site_ = nullptr;

// The reset mail is the second for the address, after the verification mail. The test also checks
// that the token is kept only as a hash and that a delivered mail's text is cleared from the
// outbox. A reset ends every session: the laptop's /account answers 303 instead of 200. A refused
// sign-in answers 200 with the form, while an accepted one answers 303.
TEST_F(Accounts, TheWholeResetJourneyThroughTheMail) {
  ts::Visitor laptop = member("forgetful");
  ts::Visitor visitor(*site_);
  auto asked = visitor.post("/forgot", "email=forgetful%40example.com");
  EXPECT_EQ(asked.status, 200);
  EXPECT_TRUE(contains(asked.body, kLinkOnItsWay)) << asked.body;

  auto mails = wait_for_mails("forgetful@example.com", 2);
  const auto& mail = mails.back();
  EXPECT_EQ(mail.header("Subject"), "Reset your Members password");
  EXPECT_EQ(mail.header_count("To"), 1u);
  std::string link = mail.link_to("/reset");
  ASSERT_FALSE(link.empty()) << mail.body();
  // The token is everything after the first '=' of the link, so the link must carry it as its only
  // query value.
  std::string token = link.substr(link.find('=') + 1);
  EXPECT_EQ(token.size(), 43u);
  // Looking the plain token up as a hash must find no row.
  EXPECT_EQ(site_->sql("SELECT count(*) FROM tokens WHERE token_hash = '" + token + "'"), "0\n")
      << "only the token's hash is stored";
  EXPECT_EQ(site_->sql("SELECT count(*) FROM outbox WHERE recipient = 'forgetful@example.com' AND body IS NOT NULL"),
            "0\n")
      << "a delivered mail's text is gone";

  auto form = visitor.get(link);
  EXPECT_EQ(form.status, 200);
  // The form must carry the token so that its POST can send it back.
  EXPECT_TRUE(contains(form.body, "value=\"" + token + "\"")) << form.body;

  auto done = visitor.post("/reset", "token=" + token + "&password=new-harbour-light-7");
  EXPECT_EQ(done.status, 303);
  EXPECT_EQ(done.headers.value("Location"), "/login");
  auto login = visitor.get("/login");
  EXPECT_TRUE(contains(login.body, "Your password has been changed")) << login.body;
  // The notice appears on the first /login after the reset and not on the next one.
  EXPECT_FALSE(contains(visitor.get("/login").body, "Your password has been changed")) << "shown once";

  EXPECT_EQ(laptop.get("/account").status, 303) << "every session of the account ended";
  EXPECT_EQ(visitor.sign_in("forgetful", kPassword).status, 200) << "the old password is gone";
  EXPECT_EQ(visitor.sign_in("forgetful", "new-harbour-light-7").status, 303);

  // The same token posted again gets the bad-link page, and the link itself shows it too.
  auto again = visitor.post("/reset", "token=" + token + "&password=another-new-one-8");
  EXPECT_EQ(again.status, 200);
  EXPECT_TRUE(contains(again.body, kBadResetLink)) << "a link works once";
  EXPECT_TRUE(contains(visitor.get(link).body, kBadResetLink));
}

TEST_F(Accounts, UnknownAddressesGetTheSameWordsAndNoMail) {
  ts::Visitor v(*site_);
  auto unknown = v.post("/forgot", "email=nobody-here%40example.com");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_TRUE(contains(unknown.body, kLinkOnItsWay));
  // No outbox row at all for an unknown address: no mail is queued, not just held back from
  // sending.
  EXPECT_EQ(queued_for("nobody-here@example.com"), "0\n");
}

// A second request within a minute queues nothing: the count stays at 2, the verification mail
// plus one reset mail, and the first link still works. Moving reset_mailed_at back 61 s passes the
// minute without waiting. The third mail's new link then replaces the first, which stops working.
TEST_F(Accounts, ASecondRequestWithinTheMinuteSendsNothingAndKeepsTheLink) {
  ts::Visitor v = member("twice");
  ASSERT_EQ(v.post("/forgot", "email=twice%40example.com").status, 200);
  auto first = wait_for_mails("twice@example.com", 2).back().link_to("/reset");
  ASSERT_EQ(v.post("/forgot", "email=twice%40example.com").status, 200);
  EXPECT_EQ(queued_for("twice@example.com"), "2\n") << "the verification and one reset mail";
  EXPECT_TRUE(contains(v.get(first).body, "Set the new password")) << "the mailed link stays valid";

  // A minute later a new link replaces the old one.
  site_->sql("UPDATE accounts SET reset_mailed_at = now() - interval '61 seconds' WHERE username = 'twice'");
  ASSERT_EQ(v.post("/forgot", "email=twice%40example.com").status, 200);
  auto second = wait_for_mails("twice@example.com", 3).back().link_to("/reset");
  EXPECT_NE(first, second);
  EXPECT_TRUE(contains(v.get(first).body, kBadResetLink)) << "replaced";
  EXPECT_TRUE(contains(v.get(second).body, "Set the new password"));
}

// The account's password and session_generation are saved before the attempts and compared after
// them. The real token is first made expired by moving expires_at into the past. The %-escaped
// cases reach the server encoded in the query or form, so they arrive as NUL, CR LF or non-ASCII
// bytes.
TEST_F(Accounts, ExpiredAndGarbageTokensChangeNothing) {
  ts::Visitor v = member("garbage");
  ASSERT_EQ(v.post("/forgot", "email=garbage%40example.com").status, 200);
  std::string link = wait_for_mails("garbage@example.com", 2).back().link_to("/reset");
  std::string token = link.substr(link.find('=') + 1);
  std::string before = site_->sql("SELECT password, session_generation FROM accounts WHERE username = 'garbage'");

  site_->sql("UPDATE tokens SET expires_at = now() - interval '1 second' WHERE kind = 'reset' AND account_id = "
             "(SELECT id FROM accounts WHERE username = 'garbage')");
  const std::string cases[] = {
      token,                          // expired now
      "",                             // none
      "abc",                          // short
      std::string(43, 'A'),           // the right shape, unknown
      std::string(43, '!'),           // the right length, another alphabet
      std::string(5000, 'x'),         // long
      token.substr(0, 42),            // cut
      token + "A",                    // one more
      "%00" + token.substr(3),        // a NUL
      token.substr(0, 20) + "%0D%0ABcc:" + token.substr(30),
      "%C3%A9%E2%80%AE" + token.substr(7),
  };
  // Each bad token is tried both as the page a link opens and as a form posting a new password.
  for (const std::string& t : cases) {
    auto get = v.get("/reset?token=" + t);
    // Either a plain 400 or the 200 bad-link page is accepted, but never a page that sets a
    // password.
    EXPECT_TRUE(get.status == 200 || get.status == 400) << t;
    if (get.status == 200) {
      EXPECT_TRUE(contains(get.body, kBadResetLink)) << t;
    }
    auto post = v.post("/reset", "token=" + t + "&password=fresh-meadow-31");
    EXPECT_TRUE(post.status == 200 || post.status == 400) << t;
    if (post.status == 200) {
      EXPECT_TRUE(contains(post.body, kBadResetLink)) << t;
    }
  }
  EXPECT_EQ(site_->sql("SELECT password, session_generation FROM accounts WHERE username = 'garbage'"), before);
  // A refused token leaves the session alone, so /account still answers 200.
  EXPECT_EQ(v.get("/account").status, 200) << "still signed in";
}

// Each malformed address, including the encoded CR LF meant to add a Bcc header, gets the form
// again with an error and without the on-its-way sentence. The outbox is then checked for any
// recipient with the other host's name or a CR or LF. A form over 64 KiB is refused with 413
// before its fields are read. Registering with such an address creates no account.
TEST_F(Accounts, AddressesAreCheckedAndHeadersCannotBeInjected) {
  ts::Visitor v(*site_);
  const std::string cases[] = {
      "not-an-email", "a@b", "two%40at%40example.com", "spa%20ce%40example.com",
      "victim%40example.com%0D%0ABcc%3A%20x%40evil.example", "victim%40example.com%0ABcc:x@evil.example",
      "nul%00%40example.com", std::string(250, 'a') + "%40example.com",
  };
  for (const std::string& email : cases) {
    auto r = v.post("/forgot", "email=" + email);
    EXPECT_EQ(r.status, 200) << email;
    EXPECT_FALSE(contains(r.body, kLinkOnItsWay)) << email;
    EXPECT_TRUE(contains(r.body, "Enter an e-mail address such as name@example.com") ||
                contains(r.body, "NUL character"))
        << email;
  }
  EXPECT_EQ(site_->sql("SELECT count(*) FROM outbox WHERE recipient LIKE '%evil%' OR recipient ~ '[\\r\\n]'"), "0\n");
  EXPECT_EQ(v.post("/forgot", "email=" + std::string(70 * 1024, 'a') + "%40example.com").status, 413)
      << "a form over 64 KiB";
  auto reg = v.register_account("injector", kPassword, "a@example.com\r\nBcc: x@evil.example");
  EXPECT_EQ(reg.status, 200);
  EXPECT_EQ(site_->sql("SELECT count(*) FROM accounts WHERE username = 'injector'"), "0\n");
}

// Registration leaves a one-time message on /login, and the account page says the address is not
// confirmed. The verification link works in a fresh Visitor with no session. After it,
// email_verified reads "t", and the link and an unknown token both show the bad-link page.
TEST_F(Accounts, RegisteringWithAnAddressMailsItsLinkAndVerifyConfirmsIt) {
  ts::Visitor v(*site_);
  auto created = v.register_account("verifier", kPassword, "verifier@example.com");
  ASSERT_EQ(created.status, 303);
  EXPECT_TRUE(contains(v.get("/login").body, "Account created — sign in")) << "a one-time message";
  ASSERT_EQ(v.sign_in("verifier", kPassword).status, 303);
  EXPECT_TRUE(contains(v.get("/account").body, "not confirmed yet"));

  auto mail = wait_for_mails("verifier@example.com", 1).back();
  EXPECT_EQ(mail.header("Subject"), "Confirm your e-mail address at Members");
  std::string link = mail.link_to("/verify");
  ASSERT_FALSE(link.empty()) << mail.body();
  ts::Visitor stranger(*site_);  // the link works in any browser
  auto confirmed = stranger.get(link);
  EXPECT_EQ(confirmed.status, 200);
  EXPECT_TRUE(contains(confirmed.body, "is confirmed")) << confirmed.body;
  EXPECT_EQ(site_->sql("SELECT email_verified FROM accounts WHERE username = 'verifier'"), "t\n");
  EXPECT_TRUE(contains(v.get("/account").body, "confirmed</span>"));

  auto repeated = stranger.get(link);
  EXPECT_TRUE(contains(repeated.body, "This link is not valid any more")) << "a repeated link says so";
  EXPECT_TRUE(contains(stranger.get("/verify?token=nonsense").body, "This link is not valid any more"));
}

// The verification mail from registration is less than a minute old, so the POST answers 303 but
// queues nothing: the count stays at 1. Moving verify_mailed_at back 61 s allows a second mail,
// whose link replaces the first one.
TEST_F(Accounts, TheLinkCanBeSentAgainOnceAMinute) {
  ts::Visitor v = member("resender");
  auto again = v.post("/account/verify", "");
  EXPECT_EQ(again.status, 303);
  // Registration sent one within the minute: nothing new yet.
  EXPECT_TRUE(contains(v.get("/account").body, "less than a minute ago"));
  EXPECT_EQ(queued_for("resender@example.com"), "1\n");

  site_->sql("UPDATE accounts SET verify_mailed_at = now() - interval '61 seconds' WHERE username = 'resender'");
  ASSERT_EQ(v.post("/account/verify", "").status, 303);
  EXPECT_TRUE(contains(v.get("/account").body, "A new link to confirm your address is on its way"));
  auto mails = wait_for_mails("resender@example.com", 2);
  ts::Visitor browser(*site_);
  EXPECT_TRUE(contains(browser.get(mails.front().link_to("/verify")).body, "not valid any more"))
      << "the new link replaced the first";
  EXPECT_TRUE(contains(browser.get(mails.back().link_to("/verify")).body, "is confirmed"));
}

// A control byte in the first name refuses the form, and the other field keeps what was typed. A
// valid save answers 303 to /account, whose notice is shown once.
TEST_F(Accounts, NamesCanBeChangedWithoutControlCharacters) {
  ts::Visitor v = member("renamed");
  auto bad = v.post("/account/profile", "firstname=Gr%07ace&lastname=Hopper");
  EXPECT_EQ(bad.status, 200);
  EXPECT_TRUE(contains(bad.body, "This field cannot contain control characters"));
  EXPECT_TRUE(contains(bad.body, "value=\"Hopper\"")) << "what was typed is kept";
  auto saved = v.post("/account/profile", "firstname=Grace&lastname=Hopper");
  EXPECT_EQ(saved.status, 303);
  EXPECT_EQ(saved.headers.value("Location"), "/account");
  auto page = v.get("/account").body;
  EXPECT_TRUE(contains(page, "Your details have been saved."));
  EXPECT_TRUE(contains(page, "Grace Hopper"));
  EXPECT_FALSE(contains(v.get("/account").body, "Your details have been saved.")) << "shown once";
}

// A wrong current password is refused and not echoed back. Common passwords, the member's own
// address and the username in capitals are each refused. The accepted change keeps this browser
// signed in, while the phone's session ends and must sign in again with the new password.
TEST_F(Accounts, APasswordChangeNeedsTheCurrentOneAndEndsOtherSessions) {
  ts::Visitor v = member("pwchanger");
  ts::Visitor phone(*site_);
  ASSERT_EQ(phone.sign_in("pwchanger", kPassword).status, 303);

  auto wrong = v.post("/account/password", "current_password=not-it-at-all&password=river-stone-88");
  EXPECT_EQ(wrong.status, 200);
  EXPECT_TRUE(contains(wrong.body, "This is not your current password"));
  EXPECT_FALSE(contains(wrong.body, "not-it-at-all")) << "a password is never shown back";
  const std::string refused[] = {"password", "12345678", "baseball", "pwchanger%40example.com", "PWCHANGER"};
  for (const std::string& pw : refused) {
    std::string body = v.post("/account/password", std::string("current_password=") + kPassword + "&password=" + pw).body;
    EXPECT_TRUE(contains(body, "too common") || contains(body, "cannot be your username")) << pw;
  }

  auto changed = v.post("/account/password", std::string("current_password=") + kPassword + "&password=river-stone-88");
  EXPECT_EQ(changed.status, 303);
  EXPECT_TRUE(contains(v.get("/account").body, "Your password has been changed")) << "this browser stays signed in";
  EXPECT_EQ(phone.get("/account").status, 303) << "the other session ended";
  EXPECT_EQ(phone.sign_in("pwchanger", "river-stone-88").status, 303);
}

// An address already used by another account, and a wrong current password, are both refused, and
// the typed address is kept. verify_mailed_at is cleared because registration's mail would
// otherwise hold back a new link for a minute. The new address waits in pending_email until its
// link is opened, and the old address gets a notice as its second mail. sql prints columns joined
// by '|', so an empty pending_email shows as "||".
TEST_F(Accounts, AnAddressChangeWaitsForItsLinkAndTellsTheOldAddress) {
  ts::Visitor v = member("mover");
  ts::Visitor other = member("squatter");
  auto taken = v.post("/account/email", std::string("current_password=") + kPassword + "&email=squatter%40example.com");
  EXPECT_TRUE(contains(taken.body, "An account with this email address already exists"));
  auto bad = v.post("/account/email", "current_password=wrong-password-1&email=moved%40example.com");
  EXPECT_TRUE(contains(bad.body, "This is not your current password"));
  EXPECT_TRUE(contains(bad.body, "value=\"moved@example.com\"")) << "the address is kept";

  // The address check of registration was mailed less than a minute ago.
  site_->sql("UPDATE accounts SET verify_mailed_at = NULL WHERE username = 'mover'");
  auto asked = v.post("/account/email", std::string("current_password=") + kPassword + "&email=moved%40example.com");
  EXPECT_EQ(asked.status, 303);
  auto page = v.get("/account").body;
  EXPECT_TRUE(contains(page, "A link to confirm your new address is on its way"));
  EXPECT_TRUE(contains(page, "moved@example.com")) << "shown as pending";
  EXPECT_EQ(site_->sql("SELECT email, pending_email FROM accounts WHERE username = 'mover'"),
            "mover@example.com|moved@example.com\n");

  auto notice = wait_for_mails("mover@example.com", 2).back();
  EXPECT_EQ(notice.header("Subject"), "Your Members address is being changed");
  EXPECT_TRUE(contains(notice.body(), "moved@example.com"));
  std::string link = wait_for_mails("moved@example.com", 1).back().link_to("/verify");
  EXPECT_TRUE(contains(v.get(link).body, "is confirmed"));
  EXPECT_EQ(site_->sql("SELECT email, pending_email, email_verified FROM accounts WHERE username = 'mover'"),
            "moved@example.com||t\n");
  (void)other;
}

// The case-folded name and the full-width form both count as the taken "alice", while the
// combining cedilla makes a distinct name that registers. Leading or trailing spaces, invisible
// characters, control bytes and invalid UTF-8 are refused with their own message. Only one account
// must fold to 'alice', and it signs in under any case.
TEST_F(Accounts, NamesThatOnlyLookLikeATakenOneAreRefused) {
  ts::Visitor v(*site_);
  ASSERT_EQ(v.register_account("alice", kPassword, "").status, 303);
  struct Case {
    std::string name;
    std::string message;
  };
  const Case cases[] = {
      {"ALICE", "This username is already taken"},
      {"\xEF\xBD\x81lice", "This username is already taken"},  // full-width a
      {"Alic\xCC\xA7" "e", ""},                                // c + combining cedilla: another name
      {"alice ", "cannot start or end with a space"},
      {" alice", "cannot start or end with a space"},
      {"\xE2\x80\xAE" "ecila", "control or invisible characters"},  // right-to-left override
      {"al\xE2\x80\x8B" "ice", "control or invisible characters"},   // zero-width space
      {"al\x07ice", "control or invisible characters"},
      {"al\xFFice", "valid UTF-8"},
  };
  for (const Case& c : cases) {
    auto r = v.register_account(c.name, kPassword, "");
    if (c.message.empty()) {
      EXPECT_EQ(r.status, 303) << c.name;
      continue;
    }
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_TRUE(contains(r.body, c.message)) << c.name << ": " << r.body.substr(0, 200);
  }
  EXPECT_EQ(site_->sql("SELECT count(*) FROM accounts WHERE username_folded = 'alice'"), "1\n");
  ts::Visitor caps(*site_);
  EXPECT_EQ(caps.sign_in("ALICE", kPassword).status, 303) << "a name signs in whatever its case";
}

// The password field must show an error each time, while the name, first name and address are
// filled back in. No account is created for any attempt.
TEST_F(Accounts, CommonPasswordsAndTheNameAreRefusedAndTheFormIsKept) {
  ts::Visitor v(*site_);
  const std::string refused[] = {"password", "12345678", "Password1", "keeper-of-keys", "keeper-of-keys%40example.com"};
  for (const std::string& pw : refused) {
    auto r = v.post("/register", "username=keeper-of-keys&password=" + pw +
                                     "&firstname=Kee&lastname=Per&email=keeper-of-keys%40example.com");
    EXPECT_EQ(r.status, 200) << pw;
    EXPECT_TRUE(contains(r.body, "password-error")) << pw;
    EXPECT_TRUE(contains(r.body, "value=\"keeper-of-keys\"")) << "the name is kept";
    EXPECT_TRUE(contains(r.body, "value=\"Kee\"")) << "the first name is kept";
    EXPECT_TRUE(contains(r.body, "value=\"keeper-of-keys@example.com\"")) << "the address is kept";
  }
  EXPECT_EQ(site_->sql("SELECT count(*) FROM accounts WHERE username = 'keeper-of-keys'"), "0\n");
}

// Signing out and deleting each leave a one-time message that the next page shows once.
TEST_F(Accounts, SigningOutAndDeletingSayWhatHappened) {
  ts::Visitor v = member("leaver");
  ASSERT_EQ(v.post("/logout", "").status, 303);
  EXPECT_TRUE(contains(v.get("/").body, "You are signed out."));
  EXPECT_FALSE(contains(v.get("/").body, "You are signed out."));
  ASSERT_EQ(v.sign_in("leaver", kPassword).status, 303);
  ASSERT_EQ(v.post("/deleteaccount", "confirm=yes").status, 303);
  EXPECT_TRUE(contains(v.get("/").body, "Your account has been deleted."));
}

// A rejected form of the account page is announced at the top with a link to its card, and the
// cursor is put in the form's field that needs attention (the browser scrolls there).
TEST_F(Accounts, ARejectedAccountFormIsNamedAtTheTopAndFocused) {
  // Each case fails one account form. The page names that form's card at the top, and exactly one
  // input carries autofocus. The rest of the account page is filled just as a GET fills it.
  ts::Visitor v = member("attentive");
  struct Case {
    std::string path, body;
    std::string card;     // empty: no notice (the message is about the whole form, at the top)
    std::string focused;  // the id of the input with autofocus
    std::string message;  // under that input
  };
  const std::string pw = std::string("current_password=") + kPassword;
  const Case cases[] = {
      {"/account/profile", "firstname=Ada&lastname=Hop%07per", "card-names", "lastname",
       "This field cannot contain control characters"},
      {"/account/profile", "firstname=A%07da&lastname=Hop%07per", "card-names", "firstname",
       "This field cannot contain control characters"},
      {"/account/password", "current_password=not-it-at-all&password=river-stone-88", "card-password",
       "pw-current", "This is not your current password"},
      {"/account/password", pw + "&password=short", "card-password", "password", "id=\"password-error\""},
      {"/account/email", "current_password=not-it-at-all&email=new%40example.com", "card-email",
       "email-current", "id=\"email-current-error\">This is not your current password"},
      {"/account/email", pw + "&email=not-an-address", "card-email", "email", "id=\"email-error\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    auto r = v.post(c.path, c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(contains(r.body, "<a href=\"#" + c.card + "\">the form below</a> needs your attention"));
    EXPECT_TRUE(contains(r.body, "id=\"" + c.card + "\""));
    size_t first = r.body.find(" autofocus");
    ASSERT_NE(first, std::string::npos);
    // A second " autofocus" after the first would put the cursor in two places.
    EXPECT_EQ(r.body.find(" autofocus", first + 1), std::string::npos) << "one field only";
    size_t input = r.body.rfind("<input ", first);
    // "<input " is 7 characters, so the focused id must be the first attribute after it in the
    // same tag.
    EXPECT_EQ(r.body.substr(input, first - input).find("id=\"" + c.focused + "\""), 7u);
    EXPECT_TRUE(contains(r.body, c.message));
    // The page shown again is the whole account page, every card filled as GET fills it.
    for (const char* filled : {"id=\"card-two-step\"", "id=\"card-sign-ins\"", "class=\"sign-ins\"",
                               "id=\"card-passkeys\"", "You have no passkeys yet.", "id=\"card-activity\"",
                               "Signed in with password"})
      EXPECT_TRUE(contains(r.body, filled)) << filled;
  }
  // A plain GET afterwards has neither focus nor notice, so the failed form leaves no state
  // behind.
  auto page = v.get("/account").body;
  EXPECT_FALSE(contains(page, " autofocus"));
  EXPECT_FALSE(contains(page, "needs your attention"));
}

// Each page has its own title and a description meta tag.
TEST_F(Accounts, EveryPageHasItsOwnTitle) {
  ts::Visitor v = member("titled");
  const std::pair<const char*, const char*> pages[] = {
      {"/account", "<title>Your account · Members</title>"},
      {"/forgot", "<title>Forgot your password? · Members</title>"},
      {"/reset?token=x", "<title>Choose a new password · Members</title>"},
      {"/verify?token=x", "<title>Confirm your address · Members</title>"},
      {"/register", "<title>Create an account · Members</title>"},
  };
  for (const auto& [path, title] : pages) {
    std::string body = v.get(path).body;
    EXPECT_TRUE(contains(body, title)) << path;
    EXPECT_TRUE(contains(body, "<meta name=\"description\" content=\"")) << path;
  }
  ts::Visitor visitor(*site_);
  EXPECT_TRUE(contains(visitor.get("/login").body, "href=\"/forgot\"")) << "sign-in links to /forgot";
}

}  // namespace

namespace {

// A mail queued while the SMTP server is down arrives once it is back, once; and two server
// processes sharing the outbox send each mail once.
TEST(AccountsMail, MailWaitsForTheSmtpServerAndTwoProcessesSendEachOnce) {
  // This test builds its own Site because it stops the SMTP server, which would disturb the
  // suite's shared one. another_server starts a second process on the same database and outbox.
  ts::Site site;
  auto second = site.another_server();
  ts::Visitor a(site);
  ts::Visitor b(*second);
  for (int i = 0; i < 6; ++i) {
    // Registrations alternate between the two processes, so both queue verification mails: 6 in
    // all.
    ts::Visitor& via = i % 2 ? a : b;
    std::string name = "shared" + std::to_string(i);
    ASSERT_EQ(via.register_account(name, kPassword, name + "@example.com").status, 303);
  }
  ASSERT_TRUE(site.smtp().wait_for(6));

  // stop and start return false when they succeed, as the later start call expects too.
  ASSERT_FALSE(site.smtp().stop());
  ASSERT_EQ(a.post("/forgot", "email=shared0%40example.com").status, 200);
  ASSERT_EQ(b.post("/forgot", "email=shared1%40example.com").status, 200);
  // Both mails are tried and fail before the server is back.
  const std::string failed =
      "SELECT count(*) FROM outbox WHERE kind = 'password_reset' AND attempts > 0 AND sent_at IS NULL";
  // Both reset mails must be tried and fail while the server is down before it is started again.
  // The loop polls every 50 ms for up to 10 s.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (site.sql(failed) != "2\n" && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(site.sql(failed), "2\n");
  ASSERT_FALSE(site.smtp().start());
  // The 6 verification mails plus the 2 retried resets make 8.
  ASSERT_TRUE(site.smtp().wait_for(8, 30s)) << "retried after the first wait of 5 s";
  std::this_thread::sleep_for(1s);  // a mail sent twice would show by now
  auto all = site.smtp().messages();
  EXPECT_EQ(all.size(), 8u);
  std::map<std::string, int> ids;
  // A mail sent by both processes would show up as a Message-ID counted twice.
  for (auto& m : all) ids[m.header("Message-ID")]++;
  for (auto& [id, n] : ids) EXPECT_EQ(n, 1) << id;
  // All 8 outbox rows must be marked sent and have their text cleared.
  EXPECT_EQ(site.sql("SELECT count(*) FROM outbox WHERE sent_at IS NOT NULL AND body IS NULL"), "8\n");
}

}  // namespace
