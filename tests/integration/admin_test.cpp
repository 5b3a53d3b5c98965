// The admin area and the activity record over real HTTP with a real database: `members -admin`,
// who gets into /admin, the members list (search, filter, order, keyset pages), each action on a
// member with its confirmation and its record, disabled accounts, the activity of the member
// flows, and the purge of old activity.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/ports.h"
#include "support/server_process.h"
#include "support/site.h"

namespace ts = testsupport;
using namespace std::chrono_literals;

namespace {

constexpr const char* kPassword = "amber-lantern-42";

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// Counts occurrences; the search resumes one character past each hit, so overlapping hits count
// (with part "aa", "aaa" gives 2).
size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The member ids linked from a members list page, in order.
std::vector<std::string> listed_ids(const std::string& page) {
  // Each occurrence of the link cell opening marks one row, and its id runs up to the next double
  // quote; with no closing quote, substr takes the rest of the page.
  std::vector<std::string> ids;
  const std::string mark = "<td><a href=\"/admin/members/";
  for (size_t at = page.find(mark); at != std::string::npos; at = page.find(mark, at + 1)) {
    size_t start = at + mark.size();
    ids.push_back(page.substr(start, page.find('"', start) - start));
  }
  return ids;
}

// The "Next page" link of a members list page (its path and query), or "".
std::string next_page(const std::string& page) {
  // The href is found by searching backwards from rel="next", so it must come before rel in the
  // same anchor; 6 is the length of href=" and skips past it.
  size_t at = page.find("rel=\"next\"");
  if (at == std::string::npos) return {};
  size_t href = page.rfind("href=\"", at);
  std::string link = page.substr(href + 6, page.find('"', href + 6) - href - 6);
  // The page escapes & in attributes.
  for (size_t amp = link.find("&amp;"); amp != std::string::npos; amp = link.find("&amp;")) link.replace(amp, 5, "&");
  return link;
}

// One Site, with its server, database and mail catcher, is shared by every test in the suite. Each
// test therefore uses usernames of its own, and counters such as /metrics carry over from earlier
// tests.
class AdminDesk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The admin listener gets its own free port; action_count reads /metrics from it.
    admin_port_ = ts::free_port();
    site_ = new ts::Site({}, {"-adminaddr=127.0.0.1:" + std::to_string(admin_port_)});
  }
  static void TearDownTestSuite() {
    // For a failure: the end of the server's log.
    if (::testing::UnitTest::GetInstance()->failed_test_count() > 0) {
      std::string log = site_->server().log();
      std::cerr << "server log (end):\n" << log.substr(log.size() > 6000 ? log.size() - 6000 : 0) << "\n";
    }
    delete site_;
    site_ = nullptr;
  }

  // Runs the program as a separate process with -admin in front of args and DATABASE_URL set to
  // the suite's database, waiting up to 60s; the caller checks the status and stderr.
  static ts::RunResult admin_command(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-admin"};
    all.insert(all.end(), args.begin(), args.end());
    return ts::run_to_exit(all, {{"DATABASE_URL", site_->db().url()}}, 60s);
  }

  // EXPECT rather than ASSERT because gtest's fatal assertions only work in functions returning
  // void; a failed step is reported and the Visitor is still returned.
  static ts::Visitor member(const std::string& name) {
    ts::Visitor v(*site_);
    EXPECT_EQ(v.register_account(name, kPassword, name + "@example.com").status, 303);
    EXPECT_EQ(v.sign_in(name, kPassword).status, 303);
    return v;
  }

  // An authenticator app row (its key is never opened here) and a passkey row: the admin area
  // only asks whether there are any.
  static void give_second_factor(const std::string& name) {
    // The row is made by a subselect on the username, so an unknown name inserts nothing.
    site_->sql("INSERT INTO account_totp (account_id, sealed_key, last_step) SELECT id, '\\x00', 0 FROM accounts"
               " WHERE username = '" + name + "'");
  }
  static void give_passkey(const std::string& name) {
    // The credential id is a fixed byte joined to the account id's four bytes, so different
    // accounts never get the same credential id.
    site_->sql("INSERT INTO passkeys (account_id, credential_id, public_key, alg, name) SELECT id, '\\x01'"
               " || int4send(id), '\\x00', -7, 'Phone' FROM accounts WHERE username = '" + name + "'");
  }

  static std::string id_of(const std::string& name) {
    // The sql helper's output ends in a newline, which is stripped; an unknown name gives "".
    std::string id = site_->sql("SELECT id FROM accounts WHERE username = '" + name + "'");
    if (!id.empty() && id.back() == '\n') id.pop_back();
    return id;
  }

  // A signed-in administrator with a second factor on.
  static ts::Visitor admin(const std::string& name) {
    // The gate needs both the administrator flag and a second factor (see
    // OnlyAdministratorsWithASecondFactorGetIn), so both are set after the ordinary sign-up.
    ts::Visitor v = member(name);
    EXPECT_EQ(admin_command({"grant", name}).status, 0);
    give_second_factor(name);
    return v;
  }

  // The kinds recorded for the account, newest first, joined by ','.
  static std::string kinds_of(const std::string& name) {
    // Ordered by id descending, so the latest row comes first; a sign-in followed by a grant reads
    // "admin_granted,sign_in_password".
    std::string rows = site_->sql("SELECT string_agg(kind, ',' ORDER BY id DESC) FROM activity WHERE account_id = " + id_of(name));
    if (!rows.empty() && rows.back() == '\n') rows.pop_back();
    return rows;
  }

  // The n-th mail for address, once it has arrived.
  static ts::ReceivedMail wait_for_mail(const std::string& address, size_t n) {
    // n counts from 1 among the mails to that address: 1 for the first link sent, 2 for the
    // second.
    return site_->smtp().wait_for_message_to(address, n);
  }

  // The count of an admin action on the admin listener's /metrics; -1 when it is not there.
  static long action_count(const std::string& action) {
    // The sample is searched with a leading newline so only a line that starts with it matches,
    // and the trailing space ends the label set; stol reads the digits after it, so
    // "...{action=\"disable\"} 3\n" gives 3.
    auto page = ts::get("http://127.0.0.1:" + std::to_string(admin_port_) + "/metrics");
    EXPECT_EQ(page.status, 200);
    const std::string sample = "\nmembers_admin_actions_total{action=\"" + action + "\"} ";
    size_t at = page.body.find(sample);
    if (at == std::string::npos) return -1;
    return std::stol(page.body.substr(at + sample.size()));
  }

  static ts::Site* site_;
  static uint16_t admin_port_;
};
ts::Site* AdminDesk::site_ = nullptr;
uint16_t AdminDesk::admin_port_ = 0;

// The cases run in order and each relies on the one before: the first grant works, the second
// finds the flag already set, and so on, ending with the account not an administrator.
TEST_F(AdminDesk, TheCommandGrantsAndRevokesAndNamesWhatIsWrong) {
  member("cmdperson");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  } cases[] = {
      {{"grant", "nobody-here"}, 1, "there is no account named \"nobody-here\""},
      {{"grant", "CmdPerson"}, 0, "cmdperson is now an administrator"},
      {{"grant", "cmdperson"}, 1, "cmdperson is an administrator already"},
      {{"revoke", "cmdperson"}, 0, "cmdperson is no longer an administrator"},
      {{"revoke", "cmdperson"}, 1, "cmdperson is not an administrator"},
      {{"promote", "cmdperson"}, 1, "\"promote\" is not grant or revoke"},
      {{"grant"}, 1, "give exactly one user name"},
  };
  for (const Case& c : cases) {
    ts::RunResult run = admin_command(c.args);
    EXPECT_EQ(run.status, c.status) << c.args[0] << ": " << run.err;
    EXPECT_TRUE(contains(run.err, c.says)) << c.args[0] << ": " << run.err;
  }
  EXPECT_EQ(site_->sql("SELECT is_admin FROM accounts WHERE username = 'cmdperson'"), "f\n");
  // Only the grant and revoke that succeeded are recorded, on top of the sign-in from member();
  // the failed runs add no rows.
  EXPECT_EQ(kinds_of("cmdperson"), "admin_revoked,admin_granted,sign_in_password");

  // Run directly rather than through admin_command, so DATABASE_URL can be empty.
  ts::RunResult no_database = ts::run_to_exit({"-admin", "grant", "cmdperson"}, {{"DATABASE_URL", ""}}, 30s);
  EXPECT_EQ(no_database.status, 1);
  EXPECT_TRUE(contains(no_database.err, "DATABASE_URL is not set")) << no_database.err;
}

// Four visitors cover each kind of caller: signed out, a plain member, an administrator without a
// second factor, and a full administrator.
TEST_F(AdminDesk, OnlyAdministratorsWithASecondFactorGetIn) {
  ts::Visitor plain = member("gateplain");
  ts::Visitor no_factor = member("gatenofactor");
  ASSERT_EQ(admin_command({"grant", "gatenofactor"}).status, 0);
  ts::Visitor full = admin("gatefull");
  ts::Visitor visitor(*site_);
  const std::string target = "/admin/members/" + id_of("gateplain");

  for (const std::string& path : std::vector<std::string>{"/admin", "/admin/members", target}) {
    auto signed_out = visitor.get(path);
    EXPECT_EQ(signed_out.status, 303) << path;
    EXPECT_EQ(signed_out.headers.value("Location"), "/login") << path;

    // A plain member gets 404, as if the admin area were not there, while an administrator without
    // a second factor is told what to do.
    EXPECT_EQ(plain.get(path).status, 404) << path << ": not an administrator";

    auto asked = no_factor.get(path);
    EXPECT_EQ(asked.status, 403) << path;
    EXPECT_TRUE(contains(asked.body, "Turn on two-step sign-in first")) << asked.body;
    EXPECT_TRUE(contains(asked.body, "href=\"/account/two-factor\"")) << asked.body;
    EXPECT_EQ(asked.headers.value("Cache-Control"), "no-store") << path;
  }
  // /admin itself only redirects; the members list and a member's page answer 200, and an unknown
  // or non-numeric id gives 404.
  EXPECT_EQ(full.get("/admin").status, 303);
  auto list = full.get("/admin/members");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.headers.value("Cache-Control"), "no-store");
  EXPECT_EQ(full.get(target).status, 200);
  EXPECT_EQ(full.get("/admin/members/999999").status, 404);
  EXPECT_EQ(full.get("/admin/members/abc").status, 404);

  // The actions too, confirmed or not.
  EXPECT_EQ(plain.post(target + "/disable", "confirm=yes").status, 404);
  EXPECT_EQ(no_factor.post(target + "/disable", "confirm=yes").status, 403);
  // Checked in the database as well: the refused posts changed nothing.
  EXPECT_EQ(site_->sql("SELECT disabled_at IS NULL FROM accounts WHERE username = 'gateplain'"), "t\n");
  // A form from another site is refused before anything happens.
  EXPECT_EQ(full.post(target + "/disable", "confirm=yes", {{"Sec-Fetch-Site", "cross-site"}}).status, 403);
  EXPECT_EQ(site_->sql("SELECT disabled_at IS NULL FROM accounts WHERE username = 'gateplain'"), "t\n");
}

// The generated accounts are created one minute apart from a fixed date, so their order by created
// is fixed. Every tenth one has last name Zebrafield, pager7 has a mixed-case domain, and pager1
// to pager3 have subscriptions, of which only pager2 is active.
TEST_F(AdminDesk, TheListSearchesFiltersOrdersAndPagesByKeyset) {
  ts::Visitor boss = admin("listboss");
  // 120 members joined a minute apart; some with subscriptions.
  site_->sql(
      "INSERT INTO accounts (username, password, firstname, lastname, email, created) "
      "SELECT 'pager' || g, 'x', 'Page', CASE WHEN g % 10 = 0 THEN 'Zebrafield' ELSE 'Plain' END, "
      "'pager' || g || CASE WHEN g = 7 THEN '@Odd-Domain.example' ELSE '@example.com' END, "
      "timestamptz '2020-01-01' + g * interval '1 minute' FROM generate_series(1, 120) g;"
      "INSERT INTO subscriptions (account_id, stripe_subscription_id, stripe_checkout_id, status) "
      "SELECT id, 'sub_' || id, 'cs_' || id, CASE WHEN username = 'pager2' THEN 'active' ELSE 'past_due' END::subscription_status "
      "FROM accounts WHERE username IN ('pager1', 'pager2', 'pager3')");
  // Gives the expected ids in the list's own order, newest first, with id breaking ties.
  auto ids_where = [](const std::string& condition) {
    std::string rows = site_->sql("SELECT string_agg(id::text, ',' ORDER BY created DESC, id DESC) FROM accounts WHERE " + condition);
    if (!rows.empty() && rows.back() == '\n') rows.pop_back();
    return rows;
  };
  auto joined = [](const std::vector<std::string>& ids) {
    std::string out;
    for (const auto& id : ids) out += (out.empty() ? "" : ",") + id;
    return out;
  };

  // Search ignores case and matches part of a name or address. "pager11" matches pager11 and
  // pager110 to pager119, 11 rows. state=none keeps accounts with no subscription, so pager1 drops
  // out of q=pager1 while pager10 to pager19 and pager100 to pager120 stay.
  struct Case {
    std::string query;
    std::string expected_where;
  } cases[] = {
      {"q=zebra", "lastname = 'Zebrafield'"},
      {"q=ZEBRAF", "lastname = 'Zebrafield'"},
      {"q=odd-domain", "username = 'pager7'"},
      {"q=pager11", "username LIKE 'pager11%'"},
      {"q=ge+zeb", "lastname = 'Zebrafield'"},  // across first and last name
      {"q=100%25", "false"},                    // % is a character, not a wildcard
      {"q=pager_1", "false"},                   // so is _
      {"state=active", "username = 'pager2'"},
      {"state=past_due", "username IN ('pager1', 'pager3')"},
      {"q=pager1&state=none", "username ~ '^pager1[0-9]+$'"},
  };
  for (const Case& c : cases) {
    auto page = boss.get("/admin/members?" + c.query);
    ASSERT_EQ(page.status, 200) << c.query;
    // "false" marks a search that must list nothing.
    std::string want = c.expected_where == "false" ? "" : ids_where(c.expected_where);
    EXPECT_EQ(joined(listed_ids(page.body)), want) << c.query;
  }

  // Every page of the search "pager", newest first then oldest first: 50, 50, 20, with no
  // row twice and none left out.
  for (const std::string order : {"", "&sort=oldest"}) {
    std::vector<std::string> seen;
    std::vector<size_t> sizes;
    std::string link = "/admin/members?q=pager" + order;
    while (!link.empty() && sizes.size() < 5) {
      auto page = boss.get(link);
      ASSERT_EQ(page.status, 200) << link;
      auto ids = listed_ids(page.body);
      sizes.push_back(ids.size());
      seen.insert(seen.end(), ids.begin(), ids.end());
      link = next_page(page.body);
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{50, 50, 20})) << order;
    std::string want = ids_where("username LIKE 'pager%'");
    if (!order.empty()) {
      std::string rows = site_->sql("SELECT string_agg(id::text, ',' ORDER BY created, id) FROM accounts WHERE username LIKE 'pager%'");
      // Drops the trailing newline of the sql output.
      want = rows.substr(0, rows.size() - 1);
    }
    EXPECT_EQ(joined(seen), want) << order;
  }
  // A cursor that cannot be read starts at the first page; a state that is none of the states
  // filters nothing.
  EXPECT_EQ(listed_ids(boss.get("/admin/members?q=pager&after=x.y").body).size(), 50u);
  EXPECT_EQ(boss.get("/admin/members?state=bogus").status, 200);
}

// The member gets an authenticator row, a passkey and a recovery code so that
// remove-second-factors has something to remove. The verification time is moved back so the resend
// is not held back.
TEST_F(AdminDesk, EachActionAsksFirstThenActsAndIsRecorded) {
  ts::Visitor boss = admin("actboss");
  ts::Visitor m = member("acted");
  const std::string id = id_of("acted");
  give_second_factor("acted");
  give_passkey("acted");
  site_->sql("INSERT INTO recovery_codes (account_id, code_hash) VALUES (" + id + ", '\\x02')");
  const std::string base = "/admin/members/" + id;
  std::string customer = site_->sql("SELECT stripe_id FROM accounts WHERE id = " + id);
  customer.pop_back();
  ASSERT_FALSE(customer.empty()) << "the payment double made a customer at registration";
  // The registration's verification link went out just now; the next may go a minute later.
  site_->sql("UPDATE accounts SET verify_mailed_at = now() - interval '2 minutes' WHERE id = " + id);

  auto page = boss.get(base);
  ASSERT_EQ(page.status, 200);
  // Passkeys shows a count, 1 here.
  EXPECT_TRUE(contains(page.body, "<dt>Passkeys</dt><dd>1</dd>")) << page.body;
  // Exactly one " · last seen " line: the one browser that member() signed in with.
  EXPECT_EQ(count(page.body, " · last seen "), 1u) << "the member's one signed-in browser: " << page.body;
  for (const std::string& shown :
       std::vector<std::string>{"acted@example.com", "not confirmed", "https://dashboard.stripe.com/customers/" + customer,
                                "Two-step sign-in", "Passkeys", "Signed in with password"})
    EXPECT_TRUE(contains(page.body, shown)) << shown;

  // Asked, not done.
  auto asked = boss.post(base + "/disable", "");
  EXPECT_EQ(asked.status, 200);
  EXPECT_TRUE(contains(asked.body, "name=\"confirm\" value=\"yes\"")) << asked.body;
  EXPECT_EQ(m.get("/account").status, 200);
  EXPECT_EQ(site_->sql("SELECT disabled_at IS NULL FROM accounts WHERE id = " + id), "t\n");
  // GET of an action's address goes to the member's page.
  EXPECT_EQ(boss.get(base + "/disable").status, 303);
  EXPECT_EQ(boss.post(base + "/explode", "confirm=yes").status, 404);

  struct Case {
    std::string action;
    std::string check_sql;  // gives "t" once the action took effect
    std::string kind;
  } cases[] = {
      {"resend-verification", "SELECT verify_mailed_at > now() - interval '1 minute' FROM accounts WHERE id = " + id,
       "admin_sent_verification"},
      {"send-password-reset", "SELECT count(*) = 1 FROM tokens WHERE kind = 'reset' AND used_at IS NULL AND account_id = " + id,
       "admin_sent_password_reset"},
      {"end-sign-ins", "SELECT session_generation > 0 FROM accounts WHERE id = " + id, "admin_ended_sign_ins"},
      {"disable", "SELECT disabled_at IS NOT NULL FROM accounts WHERE id = " + id, "account_disabled"},
      {"enable", "SELECT disabled_at IS NULL FROM accounts WHERE id = " + id, "account_enabled"},
      {"remove-second-factors",
       "SELECT NOT EXISTS (SELECT 1 FROM account_totp WHERE account_id = " + id + ") AND NOT EXISTS (SELECT 1 FROM"
       " passkeys WHERE account_id = " + id + ") AND NOT EXISTS (SELECT 1 FROM recovery_codes WHERE account_id = " + id + ")",
       "admin_removed_second_factors"},
  };
  // Each action must redirect with done=, change the database, and add exactly one row of its kind
  // naming the acting administrator.
  for (const Case& c : cases) {
    auto done = boss.post(base + "/" + c.action, "confirm=yes");
    EXPECT_EQ(done.status, 303) << c.action << ": " << done.body;
    EXPECT_EQ(done.headers.value("Location"), base + "?done=" + c.action) << c.action;
    EXPECT_EQ(site_->sql(c.check_sql), "t\n") << c.action;
    EXPECT_EQ(site_->sql("SELECT count(*) FROM activity WHERE account_id = " + id + " AND kind = '" + c.kind +
                         "' AND actor_id = " + id_of("actboss")),
              "1\n")
        << c.action;
    EXPECT_EQ(boss.get(base + "?done=" + c.action).status, 200);
  }
  EXPECT_EQ(m.get("/account").status, 303) << "every sign-in ended";
  auto shown = boss.get(base);
  EXPECT_TRUE(contains(shown.body, "by actboss")) << "who did it is shown";

  // The member's page shows the actions to the member too.
  ASSERT_EQ(m.sign_in("acted", kPassword).status, 303);
  auto own = m.get("/account");
  EXPECT_TRUE(contains(own.body, "Recent activity"));
  EXPECT_TRUE(contains(own.body, "Account disabled by an administrator")) << own.body;

  // An administrator cannot disable or delete themselves.
  const std::string self = "/admin/members/" + id_of("actboss");
  // An administrator's own page refuses disable and delete with 409.
  EXPECT_EQ(boss.post(self + "/disable", "confirm=yes").status, 409);
  EXPECT_EQ(boss.post(self + "/delete", "confirm=yes").status, 409);

  // Deleting: as the member's own deletion does (the customer goes too), recorded by number.
  auto deleted = boss.post(base + "/delete", "confirm=yes");
  EXPECT_EQ(deleted.status, 303) << deleted.body;
  EXPECT_EQ(deleted.headers.value("Location"), "/admin/members?deleted=" + id);
  EXPECT_EQ(site_->sql("SELECT count(*) FROM accounts WHERE id = " + id), "0\n");
  EXPECT_EQ(m.get("/account").status, 303);
  EXPECT_EQ(site_->sql("SELECT count(*) FROM activity WHERE kind = 'admin_deleted_account' AND account_id IS NULL"
                       " AND detail->>'account' = '" + id + "' AND actor_id = " + id_of("actboss")),
            "1\n");
  EXPECT_EQ(site_->sql("SELECT count(*) FROM activity WHERE kind = 'account_deleted' AND detail->>'account' = '" + id + "'"),
            "1\n");
  // What was recorded of it keeps no address or browser.
  EXPECT_EQ(site_->sql("SELECT count(*) FROM activity WHERE account_id IS NULL AND kind <> 'admin_deleted_account'"
                       " AND (client_address <> '' OR browser <> '')"),
            "0\n");
  EXPECT_EQ(boss.get(base).status, 404);
}

// An administrator's confirmed actions are counted before they are taken, in one statement:
// sent all at once, no more than the 60 of a window are carried out, and each that is has its
// activity row.
TEST_F(AdminDesk, ActionsSentAtOnceTakeNoMoreThanTheLimit) {
  // burstboss is new, so the exact count of 60 starts from an empty window. Each thread writes
  // only its own slot of statuses, and every request copies the same cookie. Every accepted
  // request must have its activity row, and no refused one may add a row.
  ts::Visitor boss = admin("burstboss");
  member("burstee");
  const std::string path = "/admin/members/" + id_of("burstee") + "/end-sign-ins";
  constexpr int kSent = 75;
  std::vector<int> statuses(kSent, 0);
  std::vector<std::thread> senders;
  for (int i = 0; i < kSent; ++i) {
    senders.emplace_back([&, i] {
      ts::Visitor same = boss;  // the administrator's cookie, on a connection of its own
      statuses[i] = same.post(path, "confirm=yes").status;
    });
  }
  for (std::thread& t : senders) t.join();
  int taken = 0;
  for (int status : statuses) {
    // Any reply other than done (303) or too many (429) fails.
    EXPECT_TRUE(status == 303 || status == 429) << status;
    if (status == 303) ++taken;
  }
  EXPECT_EQ(taken, 60) << "the window's actions, and no more";
  EXPECT_EQ(site_->sql("SELECT count(*) FROM activity WHERE kind = 'admin_ended_sign_ins' AND actor_id = " +
                       id_of("burstboss")),
            std::to_string(taken) + "\n");
}

TEST_F(AdminDesk, ADisabledAccountCannotSignInAndItsSessionsEnd) {
  // copy holds the member's cookie on a second connection, so both sessions can be checked as
  // ended by the disable.
  ts::Visitor boss = admin("disboss");
  ts::Visitor m = member("disabled1");
  ts::Visitor copy(*site_);
  copy.set_cookie(m.cookie());
  const std::string base = "/admin/members/" + id_of("disabled1");
  ASSERT_EQ(boss.post(base + "/disable", "confirm=yes").status, 303);
  EXPECT_EQ(m.get("/account").status, 303);
  EXPECT_EQ(copy.get("/account").status, 303);

  ts::Visitor again(*site_);
  // The right password on a disabled account gives 403 with a message; a wrong one gives the usual
  // 200 form, with no hint that the account is disabled.
  auto refused = again.sign_in("disabled1", kPassword);
  EXPECT_EQ(refused.status, 403);
  EXPECT_TRUE(contains(refused.body, "This account is disabled")) << refused.body;
  EXPECT_TRUE(contains(refused.body, "contact the site")) << refused.body;
  // A wrong password learns nothing of it.
  auto wrong = again.sign_in("disabled1", "not-the-password-1");
  EXPECT_EQ(wrong.status, 200);
  EXPECT_FALSE(contains(wrong.body, "This account is disabled")) << wrong.body;

  // After enable a fresh sign-in works, while the cookie shared by m and copy stays ended.
  ASSERT_EQ(boss.post(base + "/enable", "confirm=yes").status, 303);
  EXPECT_EQ(again.sign_in("disabled1", kPassword).status, 303);
  EXPECT_EQ(again.get("/account").status, 200);
  EXPECT_EQ(copy.get("/account").status, 303) << "an old session stays ended";
}

// The counter is shared with earlier tests in the suite, so each action is measured as a
// difference from its value here.
TEST_F(AdminDesk, TheActionsTakenAreCountedOnTheMetricsPage) {
  ts::Visitor boss = admin("countboss");
  member("counted1");
  const std::string base = "/admin/members/" + id_of("counted1");
  const std::string self = "/admin/members/" + id_of("countboss");
  auto page = ts::get("http://127.0.0.1:" + std::to_string(admin_port_) + "/metrics");
  EXPECT_TRUE(contains(page.body, "# TYPE members_admin_actions_total counter\n")) << page.body;
  EXPECT_TRUE(contains(page.body, "# HELP members_admin_actions_total ")) << page.body;
  const std::vector<std::string> actions = {"resend-verification", "send-password-reset", "end-sign-ins", "disable",
                                            "enable", "remove-second-factors", "delete"};
  std::map<std::string, long> before;
  for (const std::string& a : actions) {
    before[a] = action_count(a);
    // Each action already has a sample, even one never taken.
    EXPECT_GE(before[a], 0) << a << " has its sample from the start";
  }
  struct Step {
    std::string path;
    std::string form;
    int status;
  } steps[] = {
      {base + "/disable", "", 200},                // asked, not taken
      {base + "/disable", "confirm=yes", 303},
      {base + "/enable", "confirm=yes", 303},
      {base + "/disable", "confirm=yes", 303},
      {base + "/end-sign-ins", "confirm=yes", 303},
      {self + "/disable", "confirm=yes", 409},     // refused
      {base + "/explode", "confirm=yes", 404},
  };
  for (const Step& s : steps) EXPECT_EQ(boss.post(s.path, s.form).status, s.status) << s.path << " " << s.form;
  const std::map<std::string, long> taken = {{"disable", 2}, {"enable", 1}, {"end-sign-ins", 1}};
  for (const std::string& a : actions) {
    long want = taken.contains(a) ? taken.at(a) : 0;
    EXPECT_EQ(action_count(a) - before[a], want) << a;
  }
}

// Each step's kinds must be exactly what the step adds, newest first, in front of the list from
// before the step. The steps share m and change the password from kPassword to copper-kettle-77
// and then to silver-harbour-9, so their order matters. An ASSERT inside a lambda only leaves that
// lambda, so the loop goes on to the next step.
TEST_F(AdminDesk, TheMemberFlowsAreRecorded) {
  ts::Visitor m = member("flows");
  EXPECT_EQ(kinds_of("flows"), "sign_in_password");
  struct Step {
    std::string what;
    std::function<void()> act;
    std::string newest_kinds;  // the kinds recorded by this step, newest first
  } steps[] = {
      {"a wrong password", [&] { ts::Visitor(*site_).sign_in("flows", "wrong-password-123"); }, "sign_in_failed"},
      {"sign-out", [&] { ASSERT_EQ(m.post("/logout", "").status, 303); }, "sign_out"},
      {"sign-in", [&] { ASSERT_EQ(m.sign_in("flows", kPassword).status, 303); }, "sign_in_password"},
      {"password change",
       [&] {
         ASSERT_EQ(m.post("/account/password", "current_password=amber-lantern-42&password=copper-kettle-77").status, 303);
       },
       "password_changed"},
      {"address change",
       [&] {
         // The registration's link went out less than a minute ago; the next may go now.
         site_->sql("UPDATE accounts SET verify_mailed_at = now() - interval '2 minutes' WHERE username = 'flows'");
         // The form encodes @ as %40.
         ASSERT_EQ(m.post("/account/email", "current_password=copper-kettle-77&email=flows2%40example.com").status, 303);
       },
       "email_change_requested"},
      {"address confirmed",
       [&] {
         // The first mail to the new address carries the /verify link, opened in a fresh,
         // signed-out browser.
         std::string link = wait_for_mail("flows2@example.com", 1).link_to("/verify");
         ASSERT_FALSE(link.empty());
         ASSERT_EQ(ts::Visitor(*site_).get(link).status, 200);
       },
       "email_confirmed"},
      {"password reset",
       [&] {
         ts::Visitor v(*site_);
         // /forgot answers 200; the reset link is the second mail to that address, after the
         // verification.
         ASSERT_EQ(v.post("/forgot", "email=flows2%40example.com").status, 200);
         std::string link = wait_for_mail("flows2@example.com", 2).link_to("/reset");
         ASSERT_FALSE(link.empty());
         // The token is everything after the link's first '='.
         ASSERT_EQ(v.post("/reset", "token=" + link.substr(link.find('=') + 1) + "&password=silver-harbour-9").status, 303);
       },
       "password_reset"},
      {"sign-out everywhere",
       [&] {
         ASSERT_EQ(m.sign_in("flows", "silver-harbour-9").status, 303);
         ASSERT_EQ(m.post("/logout", "everywhere=1").status, 303);
       },
       "sign_out_everywhere,sign_in_password"},
      {"the failure limit",
       [&] {
         // The name in upper case still counts against the same account. Of the eight attempts,
         // five failures and one limit row are recorded and the rest add nothing.
         for (int i = 0; i < 8; ++i) ts::Visitor(*site_).sign_in("FLOWS", "wrong-password-123");
       },
       "sign_in_limit_reached,sign_in_failed,sign_in_failed,sign_in_failed,sign_in_failed,sign_in_failed"},
  };
  for (const Step& s : steps) {
    std::string before = kinds_of("flows");
    s.act();
    std::string after = kinds_of("flows");
    EXPECT_EQ(after, s.newest_kinds + "," + before) << s.what;
  }
  // Each row has the client's address; the browser is described from its User-Agent.
  EXPECT_EQ(site_->sql("SELECT count(*) FROM activity WHERE account_id = " + id_of("flows") + " AND client_address = ''"),
            "0\n");
  ts::Visitor firefox(*site_);
  auto signed_in = firefox.post(
      "/login", "username=flows&password=silver-harbour-9",
      {{"User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0"}});
  // The failure limit of the name may still hold: then nothing is recorded, so look only when
  // the sign-in went through.
  if (signed_in.status == 303) {
    EXPECT_EQ(site_->sql("SELECT browser FROM activity WHERE account_id = " + id_of("flows") + " ORDER BY id DESC LIMIT 1"),
              "Firefox on Linux\n");
  }
}

// 30 sign_out rows from 1 to 30 minutes old, plus the newer sign-in from member(), which must be
// listed first among the 20 shown.
TEST_F(AdminDesk, TheAccountPageShowsTheLastTwenty) {
  ts::Visitor m = member("twenty");
  site_->sql("INSERT INTO activity (account_id, kind, at) SELECT " + id_of("twenty") +
             ", 'sign_out', now() - g * interval '1 minute' FROM generate_series(1, 30) g");
  auto page = m.get("/account");
  EXPECT_EQ(count(page.body, "<li><span class=\"activity-what\">"), 20u);
  EXPECT_TRUE(contains(page.body, "Signed in with password")) << "the newest first";
}

// 150 rows lie just past 181 days, a second apart, and 5 lie at 179 days. Each new activity row
// purges one batch of at most 100 old rows: the sign-out leaves 50 and the sign-in after it leaves
// 0.
TEST_F(AdminDesk, RowsPastTheirRetentionArePurgedInBatches) {
  ts::Visitor m = member("ancient");
  const std::string id = id_of("ancient");
  site_->sql("INSERT INTO activity (account_id, kind, at) SELECT " + id +
             ", 'sign_out', now() - interval '181 days' - g * interval '1 second' FROM generate_series(1, 150) g;"
             "INSERT INTO activity (account_id, kind, at) SELECT " + id +
             ", 'sign_out', now() - interval '179 days' FROM generate_series(1, 5) g");
  auto old_rows = [&] {
    return site_->sql("SELECT count(*) FROM activity WHERE at < now() - interval '180 days'");
  };
  // The count covers every account, so no other test may add rows older than 180 days.
  EXPECT_EQ(old_rows(), "150\n");
  ASSERT_EQ(m.post("/logout", "").status, 303);  // one new row: one batch of 100 goes
  EXPECT_EQ(old_rows(), "50\n");
  ASSERT_EQ(m.sign_in("ancient", kPassword).status, 303);
  EXPECT_EQ(old_rows(), "0\n");
  EXPECT_EQ(site_->sql("SELECT count(*) FROM activity WHERE account_id = " + id + " AND at < now() - interval '1 day'"),
            "5\n")
      << "rows inside the retention stay";
}

// axe-core finds no violation on the admin pages, light or dark, desktop or phone, and nothing but
// the members table is wider than a phone's screen.
TEST_F(AdminDesk, TheAdminPagesAreAccessible) {
  // The node script gets the site's address, the screenshot folder, the cookies of the full and
  // the no-factor administrator, and the id of a member whose page it opens. It must exit 0.
  ts::Visitor boss = admin("axeboss");
  ts::Visitor no_factor = member("axenofactor");
  ASSERT_EQ(admin_command({"grant", "axenofactor"}).status, 0);
  member("axemember");
  // MEMBERS_BINARY_DIR comes from the build.
  std::string shots = std::string(MEMBERS_BINARY_DIR) + "/screenshots/admin";
  std::string cmd = "cd '" + ts::source_dir() + "/tests/node' && node admin_pages.js '" + site_->url("") + "' '" +
                    shots + "' '" + boss.cookie() + "' '" + no_factor.cookie() + "' '" + id_of("axemember") + "' 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  // Each of the five pages must have left its phone-sized, dark-scheme screenshot.
  for (std::string name : {"admin-gate", "admin-members", "admin-member", "admin-confirm", "admin-member-done"})
    EXPECT_TRUE(std::filesystem::exists(shots + "/" + name + "-phone-dark.png")) << name;
}

}  // namespace
