// Members kept in memory, across two server processes on one database: a change made through
// one process, or from psql, is seen by the other's next requests (the database announces it);
// a change the database does not announce stays unseen while the member is kept, which shows
// that the pages come from memory; and when the listening connection is killed, pages read the
// database at once until it listens again.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>

#include "support/eventually.h"
#include "support/site.h"
#include "support/webhook_delivery.h"

namespace ts = testsupport;
using namespace std::chrono_literals;

namespace {

constexpr const char* kPassword = "amber-lantern-42";
constexpr const char* kListening = "Listening on \"member_changed\"";

class MemberCacheProcesses : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    site_ = new ts::Site();
    other_ = site_->another_server().release();
    ASSERT_TRUE(site_->server().wait_for_log(kListening));
    ASSERT_TRUE(other_->wait_for_log(kListening));
  }
  static void TearDownTestSuite() {
    delete other_;
    delete site_;
  }

  // A member registered through the first process with two browsers signed in there.
  struct Member {
    std::string name;
    ts::Visitor one;
    ts::Visitor two;
  };
  static Member member(const std::string& name) {
    Member m{name, ts::Visitor(site_->server()), ts::Visitor(site_->server())};
    EXPECT_EQ(m.one.register_account(name, kPassword, name + "@example.com").status, 303);
    EXPECT_EQ(m.one.sign_in(name, kPassword).status, 303);
    EXPECT_EQ(m.two.sign_in(name, kPassword).status, 303);
    return m;
  }
  // A browser of the second process holding cookie.
  static ts::Visitor there(const std::string& cookie) {
    ts::Visitor v(*other_);
    v.set_cookie(cookie);
    return v;
  }
  // GET /account on the second process with cookie, twice, so that it keeps the member.
  static void keep_there(const std::string& cookie) {
    for (int i = 0; i < 2; ++i) EXPECT_EQ(there(cookie).get("/account").status, 200);
  }
  static std::string silently(const std::string& statement) {
    // Triggers do not fire for a replica's session: the change is not announced.
    return site_->sql("SET session_replication_role = replica; " + statement);
  }

  static ts::Site* site_;
  static ts::ServerProcess* other_;
};
ts::Site* MemberCacheProcesses::site_ = nullptr;
ts::ServerProcess* MemberCacheProcesses::other_ = nullptr;

// Each change, made through the first process or from psql, and how the second process's
// /account shows it; the time from the change's answer to the first request that saw it is
// printed (all on this machine's loopback).
TEST_F(MemberCacheProcesses, EveryChangeIsSeenByTheOtherProcess) {
  struct Case {
    std::string name;
    std::function<void(Member&)> change;
    bool second_browser;         // look with the second browser's cookie (else the first's)
    std::function<bool(const ts::HttpReply&)> seen;
  };
  auto signed_out = [](const ts::HttpReply& r) { return r.status == 303; };
  auto shows = [](std::string text) {
    return [text](const ts::HttpReply& r) { return r.status == 200 && r.body.find(text) != std::string::npos; };
  };
  const std::vector<Case> cases = {
      {"sign-out", [](Member& m) { ASSERT_EQ(m.one.post("/logout", "").status, 303); }, false, signed_out},
      {"sign out everywhere", [](Member& m) { ASSERT_EQ(m.one.post("/logout", "everywhere=1").status, 303); }, true,
       signed_out},
      {"password change",
       [](Member& m) {
         ASSERT_EQ(m.one.post("/account/password", std::string("current_password=") + kPassword +
                                                       "&password=river-stone-88").status,
                   303);
       },
       true, signed_out},
      {"deletion", [](Member& m) { ASSERT_EQ(m.one.post("/deleteaccount", "confirm=yes").status, 303); }, true,
       signed_out},
      {"UPDATE from psql",
       [](Member& m) { site_->sql("UPDATE accounts SET firstname = 'Grace' WHERE username = '" + m.name + "'"); },
       false, shows("Grace")},
      {"subscription by webhook",
       [](Member& m) {
         std::string customer = site_->sql("SELECT stripe_id FROM accounts WHERE username = '" + m.name + "'");
         ASSERT_FALSE(customer.empty());
         customer.pop_back();
         site_->stripe().set_subscription("sub_" + m.name, "active", customer);
         site_->stripe().set_subscription_plan("sub_" + m.name, "price_gold", "Gold", 1894665600, false);
         std::string object = R"({"id":"cs_)" + m.name + R"(","object":"checkout.session","customer":")" +
                              customer + R"(","subscription":"sub_)" + m.name + R"("})";
         auto delivered = ts::deliver_event(site_->server(),
                                            ts::event_json("evt_" + m.name, "checkout.session.completed", object),
                                            ts::kWebhookSecret);
         ASSERT_EQ(delivered.status, 200) << delivered.body;
       },
       false, shows("Gold")},
  };
  std::chrono::microseconds slowest{0};
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    Member m = member("kept" + std::to_string(i));
    const std::string cookie = c.second_browser ? m.two.cookie() : m.one.cookie();
    keep_there(cookie);
    ASSERT_FALSE(c.seen(there(cookie).get("/account")));
    c.change(m);
    const auto changed = std::chrono::steady_clock::now();
    bool seen = false;
    ASSERT_TRUE(ts::eventually([&] { return seen = c.seen(there(cookie).get("/account")); }, 5s));
    auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - changed);
    slowest = std::max(slowest, took);
    std::cout << "[ measured ] " << c.name << ": seen by the other process after " << took.count() / 1000.0
              << " ms\n";
    // And by the process that made it (or, for psql, heard it).
    EXPECT_TRUE(ts::eventually([&] {
      ts::Visitor here(site_->server());
      here.set_cookie(cookie);
      return c.seen(here.get("/account"));
    }));
  }
  RecordProperty("slowest_ms", std::to_string(slowest.count() / 1000.0));
}

// A change that is not announced is not seen while the member is kept: the page came from
// memory. An announced one is.
TEST_F(MemberCacheProcesses, PagesComeFromMemoryUntilAChangeIsAnnounced) {
  Member m = member("frommemory");
  keep_there(m.one.cookie());
  silently("UPDATE accounts SET firstname = 'Unannounced' WHERE username = 'frommemory'");
  auto page = there(m.one.cookie()).get("/account");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.body.find("Unannounced"), std::string::npos) << "the member was read again";
  // Each card the account page shows is kept too: a passkey-less account's recovery code count
  // and its sign-in list do not move without an announcement.
  silently("DELETE FROM sign_ins WHERE account_id = (SELECT id FROM accounts WHERE username = 'frommemory')");
  EXPECT_EQ(there(m.one.cookie()).get("/account").body, page.body);

  site_->sql("UPDATE accounts SET lastname = 'Announced' WHERE username = 'frommemory'");
  EXPECT_TRUE(ts::eventually([&] {
    auto now = there(m.one.cookie()).get("/account");
    return now.body.find("Announced") != std::string::npos && now.body.find("Unannounced") != std::string::npos;
  }));
}

// Killing the listening connection: pages read the database at once (what was kept is dropped,
// nothing is kept) until the listener is back; then members are kept again.
TEST_F(MemberCacheProcesses, ALostListenerFallsBackToReadsAndRecovers) {
  Member m = member("listener");
  keep_there(m.one.cookie());
  const size_t listened = other_->count_lines(kListening);
  site_->sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE query = 'LISTEN member_changed'");
  ASSERT_TRUE(other_->wait_for_log("lost its connection"));
  // Whether the listener is back yet or not, this unannounced change is seen at once: what was
  // kept went when the connection was lost.
  silently("UPDATE accounts SET firstname = 'Fallback' WHERE username = 'listener'");
  auto page = there(m.one.cookie()).get("/account");
  EXPECT_NE(page.body.find("Fallback"), std::string::npos);

  ASSERT_TRUE(ts::eventually([&] { return other_->count_lines(kListening) > listened; }));
  keep_there(m.one.cookie());
  silently("UPDATE accounts SET firstname = 'Unheard' WHERE username = 'listener'");
  EXPECT_EQ(there(m.one.cookie()).get("/account").body.find("Unheard"), std::string::npos)
      << "members are kept again once the listener is back";
  site_->sql("UPDATE accounts SET lastname = 'Heard' WHERE username = 'listener'");
  EXPECT_TRUE(ts::eventually([&] {
    return there(m.one.cookie()).get("/account").body.find("Heard") != std::string::npos;
  }));
}

// A process with MEMBER_CACHE_SIZE=0 keeps nothing: an unannounced change is seen at once.
TEST(MemberCacheOff, NothingIsKeptWithSizeZero) {
  ts::Site site(std::map<std::string, std::string>{{"MEMBER_CACHE_SIZE", "0"}});
  ts::Visitor v(site.server());
  ASSERT_EQ(v.register_account("uncached", kPassword, "uncached@example.com").status, 303);
  ASSERT_EQ(v.sign_in("uncached", kPassword).status, 303);
  ASSERT_EQ(v.get("/account").status, 200);
  site.sql("SET session_replication_role = replica; UPDATE accounts SET firstname = 'Direct' WHERE username = 'uncached'");
  EXPECT_NE(v.get("/account").body.find("Direct"), std::string::npos);
}

}  // namespace
