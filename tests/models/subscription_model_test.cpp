// The subscription store against a real PostgreSQL server.

#include "models/subscription_model.h"

#include <gtest/gtest.h>

#include <sstream>

#include "models/errors.h"
#include "support/log_capture.h"
#include "support/pg_cluster.h"
#include "support/pg_suite.h"
#include "support/run_task.h"

namespace {

using models::Subscription;
using testsupport::PgCluster;

using testsupport::logged_by;
using testsupport::run_task;

// Tests the subscription store against a live database. Rows are tied to an account through the
// customer id stored on it, a checkout id is recorded once, and whether an account is active is
// read from the statuses. SetUp empties accounts and subscriptions. The account helper inserts an
// account carrying a customer id and returns its id; tests then insert, list, check activity and
// update status through the store, reading the table with psql where the store does not show the
// effect. The last test, outside the fixture, checks the status rules for access and ending
// without a database.
class SubscriptionModelTest : public testsupport::PgClusterSuite {
 protected:
  void SetUp() override {
    PgClusterSuite::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_FALSE(cluster->psql("TRUNCATE accounts, subscriptions RESTART IDENTITY CASCADE").err);
    pool_ = open_pool();
    ASSERT_TRUE(pool_);
    subs_ = {pool_};
  }

  // An account row with the customer id, as the account store leaves it; its id.
  int32_t account(const std::string& customer) {
    // The static counter keeps usernames and addresses unique across calls and tests, since the
    // truncate in SetUp does not reset it.
    static int n = 0;
    ++n;
    auto [out, err] = cluster->psql(
        "INSERT INTO accounts (username, password, firstname, lastname, email, stripe_id) "
        "VALUES ('u" + std::to_string(n) + "', '', 'F', 'L', 'u" + std::to_string(n) +
        "@example.com', '" + customer + "') RETURNING id");
    EXPECT_FALSE(err) << err.text();
    // psql prints the id followed by a newline, and atoi stops at the newline.
    return std::atoi(out.c_str());
  }

  std::string count() { return cluster->psql("SELECT count(*) FROM subscriptions").value; }

  std::shared_ptr<db::Pool> pool_;
  models::SubscriptionModel subs_;
};

TEST_F(SubscriptionModelTest, InsertRecordsForTheCustomersAccount) {
  const int32_t owner = account("cus_1");
  account("cus_2");
  // The insert must resolve cus_1 to its own account, not to cus_2's, and returns the new row's
  // id.
  auto [id, err] = run_task(subs_.insert("cus_1", "sub_1", "cs_1", "trialing"));
  ASSERT_FALSE(err) << err.text();
  EXPECT_GT(id, 0);
  EXPECT_TRUE(run_task(subs_.has_active_subscription(owner)).value);

  auto [list, lerr] = run_task(subs_.get_subscriptions_from_account(owner));
  ASSERT_FALSE(lerr) << lerr.text();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, id);
  EXPECT_EQ(list[0].account_id, owner);
  EXPECT_EQ(list[0].stripe_subscription_id, "sub_1");
  EXPECT_EQ(list[0].stripe_checkout_id, "cs_1");
  EXPECT_EQ(list[0].status, "trialing");
}

TEST_F(SubscriptionModelTest, InsertForNoAccountInsertsNothing) {
  account("");  // an account without customer must not be picked by an empty id
  // Neither an unknown customer nor an empty one matches any account. Both give id 0 with
  // ErrNoRecord, and no row is written.
  for (const char* customer : {"cus_nobody", ""}) {
    auto got = run_task(subs_.insert(customer, "sub_x", "cs_x", "active"));
    EXPECT_EQ(got.value, 0);
    EXPECT_EQ(got.err, models::ErrNoRecord) << customer;
  }
  EXPECT_EQ(count(), "0\n");
}

TEST_F(SubscriptionModelTest, InsertOfAnUnknownStatusCarriesTheServersError) {
  account("cus_1");
  // A status outside the database enum reaches the server, which rejects it. The store reports
  // ErrUnavailable and keeps the server's message in cause().
  auto got = run_task(subs_.insert("cus_1", "sub_1", "cs_1", "bogus"));
  EXPECT_EQ(got.value, 0);
  EXPECT_EQ(got.err, models::ErrUnavailable);
  EXPECT_NE(got.err.cause().find("pq: invalid input value for enum subscription_status"), std::string::npos)
      << got.err.cause();
  EXPECT_EQ(count(), "0\n");
}

TEST_F(SubscriptionModelTest, TheSameCheckoutIsRecordedOnce) {
  account("cus_1");
  auto first = run_task(subs_.insert("cus_1", "sub_1", "cs_1", "incomplete"));
  // A second insert with the same checkout id returns the first row's id and stores the new
  // status, so one row remains and it reads active.
  auto again = run_task(subs_.insert("cus_1", "sub_1", "cs_1", "active"));
  ASSERT_FALSE(first.err);
  ASSERT_FALSE(again.err) << again.err.text();
  EXPECT_EQ(again.value, first.value);
  EXPECT_EQ(count(), "1\n");
  EXPECT_EQ(cluster->psql("SELECT status FROM subscriptions").value, "active\n");
}

TEST_F(SubscriptionModelTest, ActiveMeansActiveOrTrialingInAnyListedRow) {
  struct Case {
    std::vector<const char*> statuses;
    bool active;
  };
  // Each case gets a fresh account and customer, and unique checkout ids, so every status becomes
  // its own row. Any active or trialing row makes the account active, and the list returns one row
  // per insert.
  const std::vector<Case> cases = {
      {{}, false},
      {{"canceled", "past_due", "incomplete", "unpaid", "paused", "incomplete_expired"}, false},
      {{"canceled", "trialing"}, true},
      {{"active"}, true},
  };
  int checkout = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string customer = "cus_case_" + std::to_string(i);
    const int32_t owner = account(customer);
    for (const char* status : c.statuses) {
      ASSERT_FALSE(
          run_task(subs_.insert(customer, "sub", "cs_" + std::to_string(++checkout), status)).err);
    }
    EXPECT_EQ(run_task(subs_.has_active_subscription(owner)).value, c.active) << customer;
    auto [list, err] = run_task(subs_.get_subscriptions_from_account(owner));
    EXPECT_FALSE(err);
    EXPECT_EQ(list.size(), c.statuses.size());
  }
  // Compared exactly, case included.
  EXPECT_FALSE(models::is_active(Subscription{.status = "Active"}));
  EXPECT_FALSE(models::is_active(Subscription{.status = "active "}));
}

TEST_F(SubscriptionModelTest, AccountZeroSendsNoStatement) {
  // Account 0 is answered without a statement: not active, ErrNoRecord and an empty list, while
  // the pool's statement counter stays at zero.
  EXPECT_FALSE(run_task(subs_.has_active_subscription(0)).value);
  auto [list, err] = run_task(subs_.get_subscriptions_from_account(0));
  EXPECT_EQ(err, models::ErrNoRecord);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(pool_->stats().statements, 0u);
}

TEST_F(SubscriptionModelTest, ListingFailsWithTheDatabaseDown) {
  // Nothing listens on port 1. Opening the pool still succeeds, so the failure shows only when the
  // calls below run.
  auto [pool, err] = db::Pool::open("postgres://postgres@127.0.0.1:1/members?sslmode=disable");
  ASSERT_FALSE(err);
  models::SubscriptionModel down{pool};
  auto log = logged_by([&] {
    auto [list, lerr] = run_task(down.get_subscriptions_from_account(1));
    EXPECT_TRUE(lerr);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(run_task(down.has_active_subscription(1)).err, models::ErrUnavailable);
  });
  // Both failures are returned to the caller and nothing is logged.
  EXPECT_TRUE(log.empty());
}

TEST_F(SubscriptionModelTest, UpdateStatusFindsTheRowBySubscriptionId) {
  const int32_t owner = account("cus_1");
  ASSERT_FALSE(run_task(subs_.insert("cus_1", "sub_1", "cs_1", "active")).err);
  // update_status reports whether a row with that subscription id was found. An unknown id gives
  // false without an error; an invalid status gives ErrUnavailable and leaves the row canceled.
  auto [found, err] = run_task(subs_.update_status("sub_1", "canceled"));
  EXPECT_TRUE(found);
  EXPECT_FALSE(err);
  EXPECT_FALSE(run_task(subs_.has_active_subscription(owner)).value);

  auto [missing, merr] = run_task(subs_.update_status("sub_unknown", "active"));
  EXPECT_FALSE(missing);
  EXPECT_FALSE(merr);

  auto bad = run_task(subs_.update_status("sub_1", "bogus"));
  EXPECT_FALSE(bad.value);
  EXPECT_EQ(bad.err, models::ErrUnavailable);
  EXPECT_EQ(cluster->psql("SELECT status FROM subscriptions").value, "canceled\n");
}

}  // namespace

// past_due still grants access and unpaid does not, though neither is ended. An empty status
// counts as ended without access.
TEST(SubscriptionStates, AccessAndEnd) {
  struct Case {
    const char* status;
    bool access;
    bool ended;
  } cases[] = {
      {"trialing", true, false},  {"active", true, false},    {"past_due", true, false},
      {"unpaid", false, false},   {"incomplete", false, false}, {"paused", false, false},
      {"canceled", false, true},  {"incomplete_expired", false, true}, {"", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(models::grants_access(c.status), c.access) << c.status;
    EXPECT_EQ(models::is_ended(c.status), c.ended) << c.status;
  }
}
