// "Download your data" over real HTTP with a real database: the file is read back as JSON and
// holds what the site keeps on the member (account, addresses, subscriptions, sign-ins,
// passkeys, activity, recent mail subjects), bounded, and nothing secret; a wrong password gives
// the account page and no file.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "payment/json.h"
#include "support/site.h"

namespace ts = testsupport;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// Every member in this file registers with this password, and exported() always sends it as
// current_password, so a member made with any other password could not download the file.
constexpr const char* kPassword = "amber-lantern-42";
// Sent as the User-Agent of a second sign-in so that the export has a browser the test can name;
// the sign-in check below expects it described as "Firefox on Linux".
constexpr const char* kFirefox = "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0";

// Plain substring test, used on raw bodies to find text that must, or must not, appear anywhere in
// the answer.
bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// The value at a dotted path of objects ("account.username"); null when a part is missing.
const json::value& at(const json::value& root, std::string_view path) {
  // Returned by reference when the walk breaks off, so it has to outlive the call; a default
  // json::value is null, so a missing key and a non-object on the way look the same to the caller.
  static const json::value none;
  const json::value* v = &root;
  // One part per pass: for "account.username" the first pass looks up "account" in root and leaves
  // "username", the second looks that up in the account object and leaves an empty path; an empty
  // path from the start returns root itself.
  while (!path.empty()) {
    size_t dot = path.find('.');
    std::string_view part = path.substr(0, dot);
    const json::object* o = v->if_object();
    // Looking a part up inside an array, string or null ends the walk as missing instead of
    // failing.
    if (!o) return none;
    // A null result from the lookup is taken as "no such key" on the next line.
    v = payment::member(*o, part);
    if (!v) return none;
    // With no dot left (npos) the last part has just been used, so the path becomes empty and the
    // loop ends; otherwise the rest after the dot is kept.
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  }
  return *v;
}

// A non-string becomes "<not a string: ...>" with its serialized value, so an EXPECT_EQ against
// expected text fails and shows what was actually there, rather than throwing.
std::string text(const json::value& v) {
  const json::string* s = v.if_string();
  return s ? std::string(*s) : std::string("<not a string: ") + json::serialize(v) + ">";
}

// A non-array, including the null that at() gives for a missing path, yields an empty array, so
// loops run zero times and size checks fail with a count instead of a crash.
const json::array& list(const json::value& v) {
  static const json::array none;
  const json::array* a = v.if_array();
  return a ? *a : none;
}

// psql's rows as lines.
std::vector<std::string> lines(const std::string& rows) {
  // Empty lines are dropped, so psql's trailing newline adds no empty entry; rows keep their
  // order, which lets them be compared element by element with the JSON lists.
  std::vector<std::string> out;
  std::istringstream in(rows);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// One site and database are shared by every test in the suite, so each test works with its own
// member name ("exporter", "refused", "prolific") to keep its rows apart from the others.
class MemberData : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { site_ = new ts::Site(); }
  static void TearDownTestSuite() {
    // When any test failed, the end of the server log is printed before the site is deleted below,
    // so the reason for a refused or malformed export can be seen.
    if (::testing::UnitTest::GetInstance()->failed_test_count() > 0) {
      std::string log = site_->server().log();
      // Prints at most the last 6000 characters: a 10000-character log is printed from position
      // 4000, a shorter one whole.
      std::cerr << "server log (end):\n" << log.substr(log.size() > 6000 ? log.size() - 6000 : 0) << "\n";
    }
    delete site_;
    site_ = nullptr;
  }

  // EXPECT rather than ASSERT: a failed registration or sign-in is recorded and the test carries
  // on with the visitor; both must answer 303.
  static ts::Visitor member(const std::string& name) {
    ts::Visitor v(*site_);
    EXPECT_EQ(v.register_account(name, kPassword, name + "@example.com").status, 303);
    EXPECT_EQ(v.sign_in(name, kPassword).status, 303);
    return v;
  }

  // Used for one-value queries; only the final newline is removed, e.g. "42\n" gives "42", so the
  // result can be compared with JSON text or spliced into further SQL.
  static std::string value(const std::string& statement) {
    std::string rows = site_->sql(statement);
    if (!rows.empty() && rows.back() == '\n') rows.pop_back();
    return rows;
  }

  // The id comes back as text; it is spliced into SQL throughout and parsed with stoll to compare
  // with the JSON number.
  static std::string id_of(const std::string& name) { return value("SELECT id FROM accounts WHERE username = '" + name + "'"); }

  // The n-th mail for address, once it has arrived.
  static ts::ReceivedMail wait_for_mail(const std::string& address, size_t n) {
    return site_->smtp().wait_for_message_to(address, n);
  }

  // The export of v's member, parsed; fails the test when it is not a JSON file.
  static json::value exported(ts::Visitor& v, std::string* body = nullptr) {
    // The password is form-escaped; a successful export must be a 200 JSON attachment whose name
    // ends in .json and which is marked no-store.
    auto r = v.post("/account/export", "current_password=" + ts::form_escape(kPassword));
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 2000);
    EXPECT_EQ(r.headers.value("Content-Type"), "application/json");
    const std::string disposition(r.headers.value("Content-Disposition"));
    // rfind with position 0 is a starts-with test: the header must begin with attachment;
    // filename=".
    EXPECT_EQ(disposition.rfind("attachment; filename=\"", 0), 0u) << disposition;
    EXPECT_TRUE(disposition.ends_with(".json\"")) << disposition;
    EXPECT_EQ(r.headers.value("Cache-Control"), "no-store");
    auto parsed = payment::parse_json(r.body);
    // A parse failure is recorded with the start of the body; the raw body is written to *body
    // only when the caller asks for it, for substring searches.
    EXPECT_FALSE(parsed.err) << parsed.err.text() << ": " << r.body.substr(0, 2000);
    if (body) *body = r.body;
    return parsed.value;
  }

  static ts::Site* site_;
};
ts::Site* MemberData::site_ = nullptr;

// Builds a member with every kind of data the export covers, some through real flows and the rest
// inserted directly, then checks each part of the file against the database.
TEST_F(MemberData, TheFileHoldsWhatTheSiteKeepsAndNothingSecret) {
  ts::Visitor m = member("exporter");
  const std::string id = id_of("exporter");
  // A second browser, and a change of names.
  ts::Visitor firefox(*site_);
  // A separate visitor signing in with the Firefox User-Agent adds a second sign_ins row whose
  // browser the export has to describe.
  ASSERT_EQ(firefox.post("/login", "username=exporter&password=" + std::string(kPassword), {{"User-Agent", kFirefox}}).status, 303);
  ASSERT_EQ(m.post("/account/profile", "firstname=Grace&lastname=Hopper").status, 303);
  // A new address, confirmed through its link.
  site_->sql("UPDATE accounts SET verify_mailed_at = now() - interval '2 minutes' WHERE id = " + id);
  ASSERT_EQ(m.post("/account/email", "current_password=" + std::string(kPassword) + "&email=exporter2%40example.com").status, 303);
  const ts::ReceivedMail link_mail = wait_for_mail("exporter2@example.com", 1);
  std::string body = link_mail.body();
  // The link is cut from "/verify?token=" up to the first space or line break, and opened by a
  // visitor with no cookie, which still confirms the address.
  size_t at_link = body.find("/verify?token=");
  ASSERT_NE(at_link, std::string::npos) << body;
  ASSERT_EQ(ts::Visitor(*site_).get(body.substr(at_link, body.find_first_of(" \r\n", at_link) - at_link)).status, 200);
  // Then an address change asked for and not yet confirmed.
  site_->sql("UPDATE accounts SET verify_mailed_at = now() - interval '2 minutes' WHERE id = " + id);
  // A second change that is never confirmed; the export has to list it as pending after the
  // confirmed address.
  ASSERT_EQ(m.post("/account/email", "current_password=" + std::string(kPassword) + "&email=exporter3%40example.com").status, 303);
  // What the flows here do not make: a subscription, second factors, mail in other letter case,
  // mail older than 30 days, and another member's mail.
  site_->sql(
      "INSERT INTO subscriptions (account_id, stripe_subscription_id, stripe_checkout_id, status, plan, "
      "current_period_end, cancel_at_period_end) VALUES (" + id + ", 'sub_export1', 'cs_export1', 'active', 'Gold', "
      "timestamptz '2027-01-02 03:04:05+00', true);"
      "INSERT INTO account_totp (account_id, sealed_key, last_step) VALUES (" + id + ", '\\xdeadbeefcafe0123', 0);"
      "INSERT INTO recovery_codes (account_id, code_hash) VALUES (" + id + ", '\\xabcdef0123456789');"
      "INSERT INTO passkeys (account_id, credential_id, public_key, alg, name, transports, backup_eligible) VALUES (" +
      id + ", '\\xc0ffee01', '\\x5eed5eed5eed', -7, 'Laptop', 'internal hybrid', true);"
      "INSERT INTO outbox (recipient, kind, subject, sent_at, created_at) VALUES "
      "('EXPORTER2@Example.COM', 'test', 'Shouted subject', now(), now() - interval '1 day'), "
      "('exporter2@example.com', 'test', 'Too old to list', now() - interval '40 days', now() - interval '40 days'), "
      "('someone-else@example.com', 'test', 'Not yours', now(), now()), "
      "('exporter3@example.com', 'password_reset', 'Not the link you asked for', now(), now())");

  // The raw text is kept as well as the parsed document, so leaked secrets and excluded subjects
  // can be searched for anywhere in it.
  std::string text_body;
  const json::value doc = exported(m, &text_body);
  EXPECT_EQ(text(at(doc, "format")), "members-data/1");
  EXPECT_TRUE(text(at(doc, "exported")).ends_with("Z"));

  // The account.
  EXPECT_EQ(at(doc, "account.id"), json::value(std::stoll(id)));
  EXPECT_EQ(text(at(doc, "account.username")), "exporter");
  EXPECT_EQ(text(at(doc, "account.first_name")), "Grace");
  EXPECT_EQ(text(at(doc, "account.last_name")), "Hopper");
  // The database's own creation time formatted in UTC to the second with a trailing Z, so the
  // export must use exactly that form.
  EXPECT_EQ(text(at(doc, "account.created")), value("SELECT to_char(created AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') FROM accounts WHERE id = " + id));
  EXPECT_EQ(text(at(doc, "account.stripe_customer_id")), value("SELECT stripe_id FROM accounts WHERE id = " + id));
  // second_factor and authenticator_app_since come from the inserted account_totp row;
  // recovery_codes_left is 1 because one recovery_codes row was inserted.
  EXPECT_EQ(at(doc, "account.second_factor"), json::value(true));
  EXPECT_TRUE(at(doc, "account.authenticator_app_since").is_string());
  EXPECT_EQ(at(doc, "account.recovery_codes_left"), json::value(1));
  EXPECT_EQ(at(doc, "account.disabled"), json::value(false));
  EXPECT_TRUE(at(doc, "account.disabled_since").is_null());
  EXPECT_EQ(at(doc, "account.administrator"), json::value(false));
  const json::array& addresses = list(at(doc, "account.addresses"));
  // Order matters: the confirmed address comes first as current and verified, the requested one
  // second as pending and unverified.
  ASSERT_EQ(addresses.size(), 2u) << json::serialize(at(doc, "account"));
  EXPECT_EQ(text(at(addresses[0], "address")), "exporter2@example.com");
  EXPECT_EQ(text(at(addresses[0], "state")), "current");
  EXPECT_EQ(at(addresses[0], "verified"), json::value(true));
  EXPECT_EQ(text(at(addresses[1], "address")), "exporter3@example.com");
  EXPECT_EQ(text(at(addresses[1], "state")), "pending");
  EXPECT_EQ(at(addresses[1], "verified"), json::value(false));

  // Subscriptions.
  const json::array& subscriptions = list(at(doc, "subscriptions"));
  // From the single inserted row; the period end given with a +00 offset must come back as UTC
  // with a Z.
  ASSERT_EQ(subscriptions.size(), 1u);
  EXPECT_EQ(text(at(subscriptions[0], "subscription_id")), "sub_export1");
  EXPECT_EQ(text(at(subscriptions[0], "checkout_id")), "cs_export1");
  EXPECT_EQ(text(at(subscriptions[0], "status")), "active");
  EXPECT_EQ(text(at(subscriptions[0], "plan")), "Gold");
  EXPECT_EQ(text(at(subscriptions[0], "current_period_end")), "2027-01-02T03:04:05Z");
  EXPECT_EQ(at(subscriptions[0], "cancel_at_period_end"), json::value(true));

  // Sign-ins: this browser and Firefox (the address change kept both signed in).
  const json::array& sign_ins = list(at(doc, "sign_ins"));
  // Compared with the database count rather than a fixed number, so every sign-in row the flows
  // above made must appear.
  EXPECT_EQ(sign_ins.size(), std::stoul(value("SELECT count(*) FROM sign_ins WHERE account_id = " + id)));
  std::set<std::string> browsers;
  for (const json::value& s : sign_ins) {
    browsers.insert(text(at(s, "browser")));
    // Every request comes over loopback, so each sign-in's address is 127.0.0.1.
    EXPECT_EQ(text(at(s, "address")), "127.0.0.1");
    EXPECT_TRUE(at(s, "created").is_string() && at(s, "last_seen").is_string());
    EXPECT_EQ(at(s, "second_factor"), json::value(false));
  }
  // Only Firefox is checked by name; the other browser's description depends on what the test
  // client sends.
  EXPECT_TRUE(browsers.contains("Firefox on Linux")) << json::serialize(at(doc, "sign_ins"));

  // Passkeys: public parts.
  const json::array& passkeys = list(at(doc, "passkeys"));
  ASSERT_EQ(passkeys.size(), 1u);
  EXPECT_EQ(text(at(passkeys[0], "name")), "Laptop");
  // The stored space-separated 'internal hybrid' must come out as a JSON array in the same order.
  EXPECT_EQ(json::serialize(at(passkeys[0], "transports")), "[\"internal\",\"hybrid\"]");
  EXPECT_EQ(at(passkeys[0], "backup_eligible"), json::value(true));
  // The insert sets neither backed_up nor a last use, so these must read false and null.
  EXPECT_EQ(at(passkeys[0], "backed_up"), json::value(false));
  EXPECT_TRUE(at(passkeys[0], "last_used").is_null());

  // Activity: every row of the account, newest first.
  const json::array& activity = list(at(doc, "activity"));
  std::vector<std::string> kinds;
  for (const json::value& a : activity) kinds.push_back(text(at(a, "kind")));
  // Same order as the SQL: newest first, and among rows with the same time the higher id first.
  EXPECT_EQ(kinds, lines(site_->sql("SELECT kind FROM activity WHERE account_id = " + id + " ORDER BY at DESC, id DESC")));
  // These kinds come from member()'s sign-in, the address change request and the confirmed link
  // above.
  for (std::string kind : {"sign_in_password", "email_change_requested", "email_confirmed"})
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), kind), kinds.end()) << kind;
  ASSERT_FALSE(activity.empty());
  EXPECT_EQ(text(at(activity[0], "address")), "127.0.0.1");
  EXPECT_TRUE(at(activity[0], "detail").is_object());

  // Mail of the last 30 days to the address (any case), and the link to the new one: what it
  // was, and its subject (kept once it is delivered); never a body.
  std::vector<std::string> subjects;
  // Each mail is reduced to "kind|subject|about", writing "null" for a missing subject or about,
  // to match the rows the SQL below builds in the same form.
  for (const json::value& mail : list(at(doc, "mails"))) {
    const json::value& subject = at(mail, "subject");
    subjects.push_back(text(at(mail, "kind")) + "|" + (subject.is_null() ? "null" : text(subject)) + "|" +
                       (at(mail, "about").is_null() ? "null" : text(at(mail, "about"))));
    EXPECT_TRUE(at(mail, "body").is_null()) << "no body";
    EXPECT_TRUE(at(mail, "created").is_string());
    EXPECT_TRUE(at(mail, "state").is_string());
    // A mail in state "sent" must keep its subject; other states may have none.
    if (text(at(mail, "state")) == "sent") {
      EXPECT_TRUE(subject.is_string()) << "a delivered mail keeps its subject";
    }
  }
  // The query keeps the last 30 days of mail to exporter2 in any letter case, plus only the link
  // mail sent to exporter3: so the 40-day-old mail, the mail to someone else and the password
  // reset to exporter3 are left out, while the shouted address is kept.
  EXPECT_EQ(subjects, lines(site_->sql(
                          "SELECT kind || '|' || coalesce(nullif(subject, ''), 'null') || '|' || CASE kind "
                          "WHEN 'verify_email' THEN 'Link to confirm an address' WHEN 'email_change_notice' THEN 'Notice that the "
                          "account''s address is being changed' WHEN 'test' THEN 'null' ELSE kind END "
                          "FROM outbox WHERE created_at > now() - interval '30 days' AND "
                          "(lower(recipient) = 'exporter2@example.com' OR (recipient = 'exporter3@example.com' AND "
                          "kind = 'verify_email')) ORDER BY created_at DESC, id DESC")));
  // At least the first link, the shouted mail and the new address's link.
  EXPECT_GE(subjects.size(), 3u) << "the link, the shouted one, the new address's link";
  for (std::string absent : {"Too old to list", "Not yours", "Not the link you asked for"})
    EXPECT_FALSE(contains(text_body, absent)) << absent;
  EXPECT_TRUE(contains(text_body, "Shouted subject"));

  // Nothing secret: no hash of the password, a token, a browser cookie or a recovery code, no
  // sealed key, no sign-in id.
  std::vector<std::string> secrets = {value("SELECT password FROM accounts WHERE id = " + id), "$argon2",
                                      "deadbeefcafe0123", "abcdef0123456789", "c0ffee01", "5eed5eed5eed"};
  // Every token hash, known-browser device hash and sign-in id read from the database is added;
  // the fixed strings are the hex of the bytes inserted above.
  for (const std::string& s : lines(site_->sql("SELECT token_hash FROM tokens WHERE account_id = " + id))) secrets.push_back(s);
  for (const std::string& s : lines(site_->sql("SELECT device_hash FROM known_browsers WHERE account_id = " + id))) secrets.push_back(s);
  for (const std::string& s : lines(site_->sql("SELECT id FROM sign_ins WHERE account_id = " + id))) secrets.push_back(s);
  // Six fixed strings plus at least two read from the tables, so a query that found nothing fails
  // here instead of letting the search pass without looking.
  EXPECT_GE(secrets.size(), 8u) << "tokens, a known browser and sign-ins to look for";
  for (const std::string& s : secrets) EXPECT_FALSE(contains(text_body, s)) << s;
}

// Three forms without the right password must all give the account page with an error and no
// download.
TEST_F(MemberData, AWrongPasswordGivesThePageAndNoFile) {
  ts::Visitor m = member("refused");
  struct Case {
    std::string what;
    std::string form;
    int status;
  } cases[] = {
      {"a wrong password", "current_password=not-my-password-1", 200},
      {"no password", "current_password=", 200},
      {"no field", "", 200},
  };
  for (const Case& c : cases) {
    auto r = m.post("/account/export", c.form);
    EXPECT_EQ(r.status, c.status) << c.what;
    // No attachment header, an HTML type, the error under export-current-error, a link to
    // #card-data, and no "format" key that would show JSON had been sent.
    EXPECT_TRUE(r.headers.value("Content-Disposition").empty()) << c.what;
    EXPECT_NE(r.headers.value("Content-Type").find("text/html"), std::string::npos) << c.what;
    EXPECT_TRUE(contains(r.body, "id=\"export-current-error\">This is not your current password")) << c.what << ": " << r.body;
    EXPECT_TRUE(contains(r.body, "href=\"#card-data\"")) << c.what;
    EXPECT_FALSE(contains(r.body, "\"format\"")) << c.what;
  }
  // Only POST, only signed in, only from this site.
  auto get = m.get("/account/export");
  // A GET never exports; it is redirected to the account page.
  EXPECT_EQ(get.status, 303);
  EXPECT_EQ(get.headers.value("Location"), "/account");
  // Signed out, even the right password gets a redirect to /login.
  auto signed_out = ts::Visitor(*site_).post("/account/export", "current_password=" + std::string(kPassword));
  EXPECT_EQ(signed_out.status, 303);
  EXPECT_EQ(signed_out.headers.value("Location"), "/login");
  // Marked cross-site, the post is refused with 403 even with the right password.
  EXPECT_EQ(m.post("/account/export", "current_password=" + std::string(kPassword), {{"Sec-Fetch-Site", "cross-site"}}).status, 403);
  // The account page offers it.
  auto page = m.get("/account");
  EXPECT_TRUE(contains(page.body, "action=\"/account/export\"")) << page.body;
  EXPECT_TRUE(contains(page.body, "Download your data"));
}

// Inserts more rows than the export lists (1100 activity, 120 sign-ins, 600 mails) and checks each
// list is cut to 1000, 100 and 500, newest first.
TEST_F(MemberData, TheListsAreBoundedNewestFirst) {
  ts::Visitor m = member("prolific");
  const std::string id = id_of("prolific");
  // Row g is dated g minutes ago, so g=1 is the newest of each bulk set.
  site_->sql("INSERT INTO activity (account_id, kind, at) SELECT " + id +
             ", 'sign_out', now() - g * interval '1 minute' FROM generate_series(1, 1100) g;"
             "INSERT INTO sign_ins (id, account_id, generation, last_seen) SELECT 'bulk' || g, " + id +
             ", 0, now() - g * interval '1 minute' FROM generate_series(1, 120) g;"
             "INSERT INTO outbox (recipient, kind, subject, sent_at, created_at) SELECT 'prolific@example.com', 'test', "
             "'Bulk ' || g, now(), now() - g * interval '1 minute' FROM generate_series(1, 600) g");
  const json::value doc = exported(m);
  const json::array& activity = list(at(doc, "activity"));
  ASSERT_EQ(activity.size(), 1000u);
  // member()'s sign-in is newer than every inserted row, all of which are at least a minute old,
  // so it comes first.
  EXPECT_EQ(text(at(activity[0], "kind")), "sign_in_password") << "the newest first";
  EXPECT_EQ(list(at(doc, "sign_ins")).size(), 100u);
  const json::array& mails = list(at(doc, "mails"));
  ASSERT_EQ(mails.size(), 500u);
  std::string newest_bulk;
  // Non-bulk mail may come before the bulk ones, so the loop skips to the first "Bulk " subject,
  // which must be "Bulk 1", the newest.
  for (const json::value& mail : mails) {
    if (at(mail, "subject").is_string() && text(at(mail, "subject")).starts_with("Bulk ")) {
      newest_bulk = text(at(mail, "subject"));
      break;
    }
  }
  EXPECT_EQ(newest_bulk, "Bulk 1") << "the newest first";
}

}  // namespace
