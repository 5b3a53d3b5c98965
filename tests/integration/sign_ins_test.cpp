// Where members are signed in and the security notices, over real HTTP with a real database and
// a real SMTP server: the list of sign-ins on the account page with this browser marked, ending
// one sign-in, the hourly last-seen time, sign-ins made before the list existed, the device
// cookie, and the notices of a new browser, a password change or reset and the sign-in limit,
// each at most once a minute however many requests ask at once.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/site.h"

namespace ts = testsupport;
using namespace std::chrono_literals;

namespace {

// The password each member in these tests registers with; sign_in uses it unless another is
// passed, so wrong guesses and changed passwords must be given explicitly.
constexpr const char* kPassword = "amber-lantern-42";
// Three User-Agent strings that the tests expect the site to render as "Firefox on Linux", "Chrome
// on Android" and "Safari on iPhone"; the list entries and notices are told apart by those names.
constexpr const char* kFirefoxLinux = "Mozilla/5.0 (X11; Linux x86_64; rv:133.0) Gecko/20100101 Firefox/133.0";
constexpr const char* kChromeAndroid =
    "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 "
    "Mobile Safari/537.36";
constexpr const char* kSafariIphone =
    "Mozilla/5.0 (iPhone; CPU iPhone OS 18_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/18.1 Mobile/15E148 Safari/604.1";

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// A visitor that always sends one User-Agent from one client address (the site trusts the
// loopback proxy's X-Forwarded-For).
struct Browser {
  // The tests rely on each Browser's Visitor keeping its own sign-in between requests, so two
  // Browsers signed in as one member are two separate sign-ins.
  Browser(ts::Site& site, std::string user_agent, std::string address)
      : v(site), ua(std::move(user_agent)), addr(std::move(address)) {}
  std::vector<std::pair<std::string, std::string>> headers() const {
    return {{"User-Agent", ua}, {"X-Forwarded-For", addr}};
  }
  ts::HttpReply get(const std::string& path) { return v.get(path, headers()); }
  ts::HttpReply post(const std::string& path, const std::string& body) { return v.post(path, body, headers()); }
  // Both fields are form-escaped, so a value holding & or = stays one field. A 303 is a successful
  // sign-in; the limit test expects 200 for a rejected password and 429 once the limit is reached.
  ts::HttpReply sign_in(const std::string& name, const std::string& password = kPassword) {
    return post("/login", "username=" + ts::form_escape(name) + "&password=" + ts::form_escape(password));
  }
  ts::Visitor v;
  std::string ua;
  std::string addr;
};

// One entry of the account page's list of sign-ins.
struct Listed {
  std::string html;
  std::string id;  // the value of its form's id field
};

// Finds each li of class sign-in and keeps its text up to the next </li>. If no </li> follows, end
// is npos and substr keeps the rest of the page. An entry with no id field keeps an empty id.
std::vector<Listed> listed(const std::string& page) {
  std::vector<Listed> out;
  const std::string open = "<li class=\"sign-in\">";
  // The next search starts one past the current opening, so each entry is found once.
  for (size_t at = page.find(open); at != std::string::npos; at = page.find(open, at + 1)) {
    size_t end = page.find("</li>", at);
    Listed l{page.substr(at, end - at), ""};
    const std::string field = "name=\"id\" value=\"";
    size_t v = l.html.find(field);
    if (v != std::string::npos) {
      v += field.size();
      // The id runs from just after value=" to the next quote, so value="17" gives "17".
      l.id = l.html.substr(v, l.html.find('"', v) - v);
    }
    out.push_back(std::move(l));
  }
  return out;
}

class SignIns : public ::testing::Test {
 protected:
  // One site serves the whole suite, so each test uses member names of its own to keep its rows
  // apart from the others'.
  static void SetUpTestSuite() { site_ = new ts::Site(std::map<std::string, std::string>{{"TRUSTED_PROXIES", "127.0.0.1"}}); }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }

  // Registers name (address name@example.com) and signs it in on the laptop.
  static Browser member(const std::string& name) {
    Browser laptop(*site_, kFirefoxLinux, "192.0.2.10");
    // EXPECT rather than ASSERT, since gtest's ASSERT macros can only be used in functions
    // returning void.
    EXPECT_EQ(laptop.v.register_account(name, kPassword, name + "@example.com").status, 303);
    EXPECT_EQ(laptop.sign_in(name).status, 303);
    return laptop;
  }

  static std::string sql(const std::string& statement) { return site_->sql(statement); }

  // How many notices of kind the outbox holds for name's address.
  static std::string notices(const std::string& name, const std::string& kind) {
    // Counts rows in the outbox table rather than SMTP deliveries, so the count is exact when
    // asked. sql returns text ending in a newline, hence comparisons such as "1\n".
    return sql("SELECT count(*) FROM outbox WHERE recipient = '" + name + "@example.com' AND kind = '" + kind + "'");
  }

  // The last mail with subject that arrived for name's address; fails the test when none does.
  static ts::ReceivedMail mail(const std::string& name, const std::string& subject) {
    // Polls for up to 15 seconds. Each pass scans the messages newest first, so the latest match
    // wins, then waits up to 200 ms for one more message than it has seen.
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto all = site_->smtp().messages();
      for (auto m = all.rbegin(); m != all.rend(); ++m)
        for (auto& to : m->rcpt_to)
          if (to == name + "@example.com" && m->header("Subject") == subject) return *m;
      site_->smtp().wait_for(site_->smtp().count() + 1, 200ms);
    }
    ADD_FAILURE() << "no mail \"" << subject << "\" to " << name;
    // After recording the failure it returns an empty mail so the test goes on; checks on that
    // mail's body then fail as well.
    return {};
  }

  static ts::Site* site_;
};
ts::Site* SignIns::site_ = nullptr;

TEST_F(SignIns, TheListShowsEachBrowserAndMarksThisOne) {
  Browser laptop = member("lister");
  Browser phone(*site_, kChromeAndroid, "198.51.100.20");
  ASSERT_EQ(phone.sign_in("lister").status, 303);

  // From each browser exactly one entry must be marked "This browser", the one showing that
  // browser's own address.
  for (Browser* b : {&laptop, &phone}) {
    auto page = b->get("/account");
    ASSERT_EQ(page.status, 200);
    EXPECT_TRUE(contains(page.body, "Where you are signed in"));
    auto entries = listed(page.body);
    ASSERT_EQ(entries.size(), 2u) << page.body;
    int marked = 0;
    for (const Listed& e : entries) {
      bool mine = contains(e.html, b->addr);
      EXPECT_EQ(contains(e.html, "This browser"), mine) << e.html;
      marked += mine;
      // mine == (b == &laptop) is true exactly when the entry is the laptop's: its own entry seen
      // from the laptop, or the unmarked entry seen from the phone. So the laptop's entry must
      // read Firefox and the phone's Chrome.
      EXPECT_TRUE(contains(e.html, mine == (b == &laptop) ? "Firefox on Linux" : "Chrome on Android")) << e.html;
      EXPECT_TRUE(contains(e.html, "last seen 2")) << e.html;
      EXPECT_FALSE(contains(e.html, "two-step")) << "no second factor was used";
    }
    EXPECT_EQ(marked, 1);
  }
  // The database holds exactly one sign_ins row for each browser.
  EXPECT_EQ(sql("SELECT count(*) FROM sign_ins s JOIN accounts a ON a.id = s.account_id WHERE a.username = 'lister'"),
            "2\n");
}

// What POST /account/sessions/end does with each id: the member's other sign-in ends (that
// browser is signed out at its next page, this one stays), this browser's own signs out, and
// another member's, an ended one or a malformed one change nothing.
TEST_F(SignIns, EndingASignIn) {
  enum class Whose { other_browser, this_browser, other_member, ended, malformed };
  struct Case {
    const char* name;
    Whose whose;
    const char* location;
    const char* message;  // on the page the answer leads to
  };
  const Case cases[] = {
      {"other", Whose::other_browser, "/account", "That sign-in has ended: the browser is signed out."},
      {"self", Whose::this_browser, "/", "You are signed out."},
      {"foreign", Whose::other_member, "/account", "That sign-in had ended already."},
      {"ended", Whose::ended, "/account", "That sign-in had ended already."},
      {"malformed", Whose::malformed, "/account", "That sign-in had ended already."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses fresh names, such as "enderself" with stranger "enderselfx", so the cases
    // don't see each other's sign-ins on the shared site.
    std::string name = std::string("ender") + c.name;
    Browser laptop = member(name);
    Browser phone(*site_, kSafariIphone, "198.51.100.30");
    ASSERT_EQ(phone.sign_in(name).status, 303);
    Browser stranger = member(name + "x");

    std::string id;
    // Picks the laptop's own entry for this_browser and the phone's entry in every other case. For
    // ended, the phone then signs out, so the picked id names a sign-in that has already ended.
    for (const Listed& e : listed(laptop.get("/account").body)) {
      bool is_laptop = contains(e.html, "This browser");
      if ((c.whose == Whose::this_browser) == is_laptop) id = e.id;
    }
    // The stranger has only one sign-in, so the first entry on its page is it.
    if (c.whose == Whose::other_member) id = listed(stranger.get("/account").body).at(0).id;
    if (c.whose == Whose::ended) {
      ASSERT_EQ(phone.post("/logout", "").status, 303);
    }
    // An id that is not a number and holds a quote. The checks after it expect nothing to change
    // and every sign-in to stay.
    if (c.whose == Whose::malformed) id = "12ab'; DROP TABLE sign_ins; --";
    // An empty id would mean the list gave no match, and the request below would then exercise
    // something else.
    ASSERT_FALSE(id.empty());

    auto ended = laptop.post("/account/sessions/end", "id=" + ts::form_escape(id));
    EXPECT_EQ(ended.status, 303);
    EXPECT_EQ(ended.headers.value("Location"), c.location);
    EXPECT_TRUE(contains(laptop.get(c.location).body, c.message));

    // Only this_browser signs the laptop out. The phone is out when its sign-in was ended here or
    // had ended before.
    bool laptop_out = c.whose == Whose::this_browser;
    bool phone_out = c.whose == Whose::other_browser || c.whose == Whose::ended;
    // A signed-out browser is redirected (303) instead of getting the page (200).
    EXPECT_EQ(laptop.get("/account").status, laptop_out ? 303 : 200);
    auto phone_page = phone.get("/account");
    EXPECT_EQ(phone_page.status, phone_out ? 303 : 200);
    if (phone_out) {
      EXPECT_EQ(phone_page.headers.value("Location"), "/login");
    }
    EXPECT_EQ(stranger.get("/account").status, 200) << "another member's sign-in stays";
    if (!laptop_out) {
      // The laptop's list drops from two entries to one once the phone's sign-in is gone.
      EXPECT_EQ(listed(laptop.get("/account").body).size(), phone_out ? 1u : 2u);
    }
  }
}

TEST_F(SignIns, OnlyAPostWithTheFormsProtectionsEndsASignIn) {
  Browser laptop = member("getter");
  // Only the redirect is checked. Ending a sign-in must take a POST from a signed-in member.
  auto got = laptop.get("/account/sessions/end?id=1");
  EXPECT_EQ(got.status, 303) << "GET of a form-only route goes to the account page";
  EXPECT_EQ(got.headers.value("Location"), "/account");
  Browser visitor(*site_, kFirefoxLinux, "192.0.2.99");
  auto anonymous = visitor.post("/account/sessions/end", "id=1");
  EXPECT_EQ(anonymous.status, 303);
  EXPECT_EQ(anonymous.headers.value("Location"), "/login");
}

TEST_F(SignIns, SignOutEverywhereAndAPasswordChangeEmptyTheList) {
  Browser laptop = member("emptied");
  Browser phone(*site_, kChromeAndroid, "198.51.100.40");
  ASSERT_EQ(phone.sign_in("emptied").status, 303);
  ASSERT_EQ(listed(laptop.get("/account").body).size(), 2u);
  // The password change ends the phone's sign-in as well, and the laptop carries on with a new
  // one.
  ASSERT_EQ(laptop.post("/account/password", std::string("current_password=") + kPassword +
                                                 "&password=quiet-meadow-93").status,
            303);
  auto after_change = listed(laptop.get("/account").body);
  ASSERT_EQ(after_change.size(), 1u) << "only this browser's new sign-in";
  EXPECT_TRUE(contains(after_change[0].html, "This browser"));
  // everywhere=1 signs out every sign-in. The phone then needs the new password, and its list
  // shows only itself, so the laptop's sign-in is gone too.
  ASSERT_EQ(laptop.post("/logout", "everywhere=1").status, 303);
  ASSERT_EQ(phone.sign_in("emptied", "quiet-meadow-93").status, 303);
  EXPECT_EQ(listed(phone.get("/account").body).size(), 1u);
}

TEST_F(SignIns, LastSeenMovesAtMostOnceAnHour) {
  Browser laptop = member("seen");
  // Subquery picking the member's sign-in; it gives one id only because "seen" has signed in from
  // one browser.
  const std::string row = "(SELECT s.id FROM sign_ins s JOIN accounts a ON a.id = s.account_id WHERE a.username = 'seen')";
  // True while last_seen is more than 10 minutes old. At 30 minutes old the page leaves it alone,
  // so "t". At 61 minutes old the page sets it to the present, so "f".
  const std::string age = "SELECT now() - last_seen > interval '10 minutes' FROM sign_ins WHERE id = " + row;
  sql("UPDATE sign_ins SET last_seen = now() - interval '30 minutes' WHERE id = " + row);
  ASSERT_EQ(laptop.get("/account").status, 200);
  EXPECT_EQ(sql(age), "t\n") << "within the hour nothing is written";
  sql("UPDATE sign_ins SET last_seen = now() - interval '61 minutes' WHERE id = " + row);
  ASSERT_EQ(laptop.get("/account").status, 200);
  EXPECT_EQ(sql(age), "f\n") << "after an hour the page moves it on";
}

TEST_F(SignIns, ASignInMadeBeforeTheListStaysAndIsListed) {
  Browser laptop = member("veteran");
  // As a cookie made by the previous version: a sign-in id that has no row.
  sql("DELETE FROM sign_ins WHERE account_id = (SELECT id FROM accounts WHERE username = 'veteran')");
  auto page = laptop.get("/account");
  ASSERT_EQ(page.status, 200) << "still signed in";
  auto entries = listed(page.body);
  ASSERT_EQ(entries.size(), 1u) << "listed from this page on";
  EXPECT_TRUE(contains(entries[0].html, "This browser"));
  // The row made on that request carries the laptop's address and browser, as at sign-in.
  EXPECT_TRUE(contains(entries[0].html, "192.0.2.10"));
  EXPECT_TRUE(contains(entries[0].html, "Firefox on Linux"));
  // A sign-out recorded by the previous version is honoured, and the row does not come back.
  sql("INSERT INTO ended_sign_ins (sign_in_id, account_id, expires_at) SELECT id, account_id, now() + interval "
      "'1 hour' FROM sign_ins WHERE account_id = (SELECT id FROM accounts WHERE username = 'veteran')");
  sql("DELETE FROM sign_ins WHERE account_id = (SELECT id FROM accounts WHERE username = 'veteran')");
  EXPECT_EQ(laptop.get("/account").status, 303);
  EXPECT_EQ(sql("SELECT count(*) FROM sign_ins WHERE account_id = (SELECT id FROM accounts WHERE username = 'veteran')"),
            "0\n");
}

TEST_F(SignIns, TheDeviceCookieIsLongLivedHttpOnlyAndStoredHashed) {
  Browser laptop(*site_, kFirefoxLinux, "192.0.2.10");
  ASSERT_EQ(laptop.v.register_account("cookied", kPassword, "cookied@example.com").status, 303);
  auto signed_in = laptop.sign_in("cookied");
  ASSERT_EQ(signed_in.status, 303);
  std::string device;
  for (const std::string& c : signed_in.set_cookies())
    if (c.rfind("device=", 0) == 0) device = c;
  ASSERT_FALSE(device.empty());
  // Max-Age 34560000 seconds is 400 days (34560000 / 86400).
  EXPECT_TRUE(contains(device, "; Max-Age=34560000")) << device;
  EXPECT_TRUE(contains(device, "; HttpOnly")) << device;
  EXPECT_TRUE(contains(device, "; SameSite=Lax")) << device;
  EXPECT_TRUE(contains(device, "; Path=/")) << device;
  EXPECT_FALSE(contains(device, "; Secure")) << "development mode is plain HTTP";
  // Skips the 7 characters of "device=" and stops at the first ';', leaving the cookie's value.
  std::string value = device.substr(7, device.find(';') - 7);
  EXPECT_EQ(value.size(), 43u);
  // known_browsers stores the value as the hex of its SHA-256; the raw value matches no row.
  EXPECT_EQ(sql("SELECT count(*) FROM known_browsers WHERE device_hash = encode(sha256('" + value + "'::bytea), 'hex')"),
            "1\n");
  EXPECT_EQ(sql("SELECT count(*) FROM known_browsers WHERE device_hash = '" + value + "'"), "0\n");
  // Signing in again keeps the value and renews the cookie.
  auto again = laptop.sign_in("cookied");
  bool renewed = false;
  // Renewed when a Set-Cookie begins with the same value followed by ';'.
  for (const std::string& c : again.set_cookies()) renewed |= c.rfind("device=" + value + ";", 0) == 0;
  EXPECT_TRUE(renewed);
}

TEST_F(SignIns, ANewBrowserIsToldOfOnceAndAKnownOneNot) {
  Browser laptop = member("traveller");
  // The first browser an account signs in from sends no notice; the phone, its second, sends one.
  EXPECT_EQ(notices("traveller", "notice_new_browser"), "0\n") << "the account's first browser is learned silently";
  Browser phone(*site_, kChromeAndroid, "198.51.100.50");
  ASSERT_EQ(phone.sign_in("traveller").status, 303);
  EXPECT_EQ(notices("traveller", "notice_new_browser"), "1\n");
  auto m = mail("traveller", "New sign-in to your Members account");
  std::string body = m.body();
  EXPECT_TRUE(contains(body, "Address: 198.51.100.50")) << body;
  EXPECT_TRUE(contains(body, "Browser: Chrome on Android")) << body;
  EXPECT_TRUE(contains(body, "When:    20")) << body;
  EXPECT_TRUE(contains(body, "/forgot")) << "what to do";
  EXPECT_EQ(m.header("Content-Type").rfind("text/plain", 0), 0u) << m.header("Content-Type");

  // Known browsers, whichever signs in, after the minute has passed too.
  sql("UPDATE security_notice_times SET sent_at = now() - interval '2 minutes'");
  ASSERT_EQ(laptop.sign_in("traveller").status, 303);
  ASSERT_EQ(phone.sign_in("traveller").status, 303);
  EXPECT_EQ(notices("traveller", "notice_new_browser"), "1\n");
}

// Many new browsers signing in at once: one notice. The minute passing: the next one is told.
TEST_F(SignIns, ANoticeGoesOutAtMostOnceAMinuteHoweverManyAskAtOnce) {
  Browser laptop = member("crowded");
  constexpr int kAtOnce = 8;
  std::vector<std::thread> threads;
  std::atomic<int> signed_in{0};
  for (int i = 0; i < kAtOnce; ++i) {
    // i is captured by value, and each Browser is made inside its own thread, so no Visitor is
    // shared between threads.
    threads.emplace_back([&, i] {
      Browser b(*site_, kChromeAndroid, "203.0.113." + std::to_string(i + 1));
      if (b.sign_in("crowded").status == 303) ++signed_in;
    });
  }
  for (auto& t : threads) t.join();
  // More than one sign-in must succeed for the single notice to show that concurrent requests are
  // held to one.
  ASSERT_GT(signed_in.load(), 1);
  EXPECT_EQ(notices("crowded", "notice_new_browser"), "1\n");
  // Moving sent_at back 61 seconds opens the next minute, so one more new browser brings the count
  // to 2.
  sql("UPDATE security_notice_times SET sent_at = now() - interval '61 seconds'"
      " WHERE account_id = (SELECT id FROM accounts WHERE username = 'crowded')");
  Browser late(*site_, kSafariIphone, "203.0.113.100");
  ASSERT_EQ(late.sign_in("crowded").status, 303);
  EXPECT_EQ(notices("crowded", "notice_new_browser"), "2\n");
}

TEST_F(SignIns, APasswordChangeAndAResetAreToldOf) {
  Browser laptop = member("rekeyed");
  ASSERT_EQ(laptop.post("/account/password", std::string("current_password=") + kPassword +
                                                 "&password=silver-birch-61").status,
            303);
  // The change notice carries the laptop's address and browser; the reset notice below carries
  // those of the browser that reset.
  std::string changed = mail("rekeyed", "Your Members password was changed").body();
  EXPECT_TRUE(contains(changed, "Address: 192.0.2.10")) << changed;
  EXPECT_TRUE(contains(changed, "Browser: Firefox on Linux")) << changed;
  EXPECT_TRUE(contains(changed, "/forgot")) << changed;

  Browser other(*site_, kSafariIphone, "198.51.100.60");
  ASSERT_EQ(other.post("/forgot", "email=rekeyed%40example.com").status, 200);
  std::string link = mail("rekeyed", "Reset your Members password").body();
  size_t at = link.find("/reset?token=");
  ASSERT_NE(at, std::string::npos) << link;
  // The token starts 13 characters after the match, the length of "/reset?token=", and is 43
  // characters long.
  std::string token = link.substr(at + 13, 43);
  ASSERT_EQ(other.post("/reset", "token=" + token + "&password=copper-kettle-17").status, 303);
  std::string reset = mail("rekeyed", "Your Members password was reset").body();
  EXPECT_TRUE(contains(reset, "Address: 198.51.100.60")) << reset;
  EXPECT_TRUE(contains(reset, "Browser: Safari on iPhone")) << reset;
  // Exactly one notice of each kind went out.
  EXPECT_EQ(notices("rekeyed", "notice_password_changed"), "1\n");
  EXPECT_EQ(notices("rekeyed", "notice_password_reset"), "1\n");
}

TEST_F(SignIns, TheSignInLimitIsToldOfOnceAMinute) {
  Browser owner = member("besieged");
  Browser attacker(*site_, "curl/8.5.0", "203.0.113.77");
  // Four wrong passwords are each answered with 200 and send no notice; the fifth uses up the last
  // attempt and sends one.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(attacker.sign_in("besieged", "wrong-guess-" + std::to_string(i)).status, 200);
  EXPECT_EQ(notices("besieged", "notice_sign_in_limit"), "0\n") << "attempts are left";
  EXPECT_EQ(attacker.sign_in("besieged", "wrong-guess-5").status, 200);
  EXPECT_EQ(notices("besieged", "notice_sign_in_limit"), "1\n") << "the last attempt was used up";
  // Further attempts get 429, and the count stays at one within the minute.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(attacker.sign_in("besieged", "wrong-guess-9").status, 429);
  EXPECT_EQ(notices("besieged", "notice_sign_in_limit"), "1\n") << "once a minute";
  std::string body = mail("besieged", "Someone tried to sign in to your Members account").body();
  EXPECT_TRUE(contains(body, "someone tried to sign in; if it was not you, change your password")) << body;
  EXPECT_TRUE(contains(body, "Address: 203.0.113.77")) << body;
  EXPECT_TRUE(contains(body, "Browser: curl")) << body;
  // An unknown name has nobody to tell.
  for (int i = 0; i < 6; ++i) attacker.sign_in("nobody-by-this-name", "wrong-guess");
  EXPECT_EQ(sql("SELECT count(*) FROM outbox WHERE kind = 'notice_sign_in_limit' AND recipient NOT LIKE 'besieged@%'"),
            "0\n");
}

}  // namespace
