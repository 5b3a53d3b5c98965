// The account store against a real PostgreSQL server and the payment service's test double.

#include "models/user_model.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "models/errors.h"
#include "models/names.h"
#include "models/throttle.h"
#include "support/eventually.h"
#include "support/fake_stripe.h"
#include "support/log_capture.h"
#include "support/pg_cluster.h"
#include "support/pg_suite.h"
#include "support/run_task.h"

namespace {

using testsupport::FakeStripe;
using testsupport::eventually;
using testsupport::logged_by;
using testsupport::run_task;

// Tests the account store against a live database and a local double of the payment service, whose
// recorded requests show which calls the store made. The fixture builds a store from the pool, a
// payment client pointed at the double with retries off, a two-thread pool for password hashing,
// and a dummy hash computed once. unreachable builds the same store over a pool on a port with
// nothing listening. Tests insert accounts, read them back as accounts or members, authenticate
// after a throttle lookup, delete them and claim customer ids. They check stored rows and the
// double's requests, including failures of the hash, the service and the database.
bool has(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

class UsermodelTest : public testsupport::PgClusterSuite {
 protected:
  void SetUp() override {
    PgClusterSuite::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_FALSE(cluster->psql("TRUNCATE accounts, subscriptions RESTART IDENTITY CASCADE").err);
    pool_ = open_pool();
    // With max_retries at 0, one failure injected into the double is the store's only attempt.
    payments_ = std::make_shared<const payment::Client>(payment::ClientOptions{
        .secret_key = "sk_test_users", .api_base = stripe_.url(), .max_retries = 0});
    users_ = store(pool_);
  }

  models::UserModel store(std::shared_ptr<db::Pool> pool) {
    // hashes_ is passed by address. It is declared before users_, so it is destroyed after the
    // store.
    models::UserModel u{pool, payments_, &hashes_, dummy_hash()};
    return u;
  }
  static const std::string& dummy_hash() {
    // Hashed once per process and shared by every store this fixture builds.
    static const std::string hash =
        password::hash_password("dummy", password::default_hash_parameters()).value;
    return hash;
  }

  // A store whose database never answers (nothing listens there).
  models::UserModel unreachable() {
    // connect_timeout=2 limits each connection attempt to two seconds, so calls on this store fail
    // quickly.
    return store(open_pool("postgres://postgres@127.0.0.1:1/members?sslmode=disable&connect_timeout=2"));
  }

  // Inserts through the store with an address made from the name and returns the id. On error it
  // records a non-fatal failure and returns what the store gave.
  int32_t insert(const std::string& username, const std::string& password = "secret pass") {
    auto [id, err] = run_task(users_.insert(username, password, "Ada", "Lovelace", username + "@example.com"));
    EXPECT_FALSE(err) << err.describe();
    return id;
  }
  // The argument is pasted after FROM, so it may carry a WHERE clause, as the deletion tests pass.
  std::string count(const std::string& sql) { return cluster->psql("SELECT count(*) FROM " + sql).value; }

  FakeStripe stripe_{"sk_test_users"};
  work::Pool hashes_{work::PoolOptions{.threads = 2}};
  std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<const payment::Client> payments_;
  models::UserModel users_;
};

TEST_F(UsermodelTest, InsertStoresTheAccountAndItsCustomer) {
  // Five seconds of slack on either side allows for clock differences between the test and the
  // server's created timestamp.
  const auto before = std::chrono::system_clock::now() - std::chrono::seconds(5);
  // A successful insert logs nothing and makes exactly one request to the double, carrying the
  // full name and the address.
  std::vector<std::string> log = logged_by([&] {
    auto [id, err] = run_task(users_.insert("ada", "correct horse", "Ada", "Lovelace", "ada@example.com"));
    ASSERT_FALSE(err) << err.describe();
    ASSERT_GT(id, 0);

    auto [a, gerr] = run_task(users_.get_account(id));
    ASSERT_FALSE(gerr) << gerr.describe();
    EXPECT_EQ(a.id, id);
    EXPECT_EQ(a.username, "ada");
    // The stored password starts with the Argon2id hash prefix, so it is not the plain text.
    EXPECT_EQ(a.password.rfind("$argon2id$v=19$", 0), 0u) << a.password;
    EXPECT_EQ(a.color, 0);
    EXPECT_EQ(a.firstname, "Ada");
    EXPECT_EQ(a.lastname, "Lovelace");
    EXPECT_EQ(a.email, "ada@example.com");
    EXPECT_GT(a.created, before);
    EXPECT_LT(a.created, std::chrono::system_clock::now() + std::chrono::seconds(5));
    EXPECT_TRUE(stripe_.has_customer(a.stripe_id)) << a.stripe_id;
  });
  EXPECT_TRUE(log.empty());
  auto requests = stripe_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].form.at("name"), "Ada Lovelace");
  EXPECT_EQ(requests[0].form.at("email"), "ada@example.com");
}

// A taken username or email is refused with its own error. No row is added and no request reaches
// the double.
TEST_F(UsermodelTest, InsertOfATakenNameOrAddressGivesTheNamedError) {
  insert("taken");
  stripe_.clear_requests();
  struct Case {
    const char* username;
    const char* email;
    base::Error want;
  };
  for (const Case& c : {Case{"taken", "new@example.com", models::ErrDuplicateUsername},
                        Case{"new", "taken@example.com", models::ErrDuplicateEmail}}) {
    auto got = run_task(users_.insert(c.username, "pw", "A", "B", c.email));
    EXPECT_EQ(got.value, 0);
    EXPECT_EQ(got.err, c.want) << got.err.describe();
  }
  EXPECT_EQ(stripe_.requests().size(), 0u) << "no customer for a refused account";
  EXPECT_EQ(count("accounts"), "1\n");

  // The address is optional: any number of accounts may leave it empty.
  for (const char* name : {"quiet1", "quiet2"}) {
    auto [id, err] = run_task(users_.insert(name, "pw", "A", "B", ""));
    EXPECT_FALSE(err) << name << ": " << err.describe();
    EXPECT_GT(id, 0);
  }
}

// A password that cannot be hashed creates nothing: no row that takes the name and can never
// sign in, and no customer.
TEST_F(UsermodelTest, InsertWithAFailingHashCreatesNothing) {
  users_.hash_parameters.iterations = 0;  // Argon2id refuses to compute this
  // The hash fails before anything is written, so the name stays free and the service sees no
  // request.
  auto got = run_task(users_.insert("unhashed", "pw", "U", "H", "unhashed@example.com"));
  EXPECT_EQ(got.value, 0);
  EXPECT_EQ(got.err, models::ErrHashFailed) << got.err.describe();
  EXPECT_EQ(count("accounts"), "0\n");
  EXPECT_EQ(stripe_.requests().size(), 0u);
}

TEST_F(UsermodelTest, InsertGoesOnWithoutACustomerWhenTheServiceRefusesAndSaysSo) {
  // After one 500 from the double, the account is still created without a customer. A single log
  // line names the account id and the service's message.
  stripe_.fail_next(1, 500, "the service is down");
  base::Result<int32_t> got;
  std::vector<std::string> log =
      logged_by([&] { got = run_task(users_.insert("lonely", "pw", "L", "O", "lonely@example.com")); });
  ASSERT_FALSE(got.err) << got.err.describe();
  EXPECT_GT(got.value, 0);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(has(log[0], "Account " + std::to_string(got.value))) << log[0];
  EXPECT_TRUE(has(log[0], "the service is down")) << log[0];
  auto [a, err] = run_task(users_.get_account(got.value));
  ASSERT_FALSE(err);
  EXPECT_EQ(a.stripe_id, "");
}

TEST_F(UsermodelTest, InsertWithTheDatabaseDownCreatesNoCustomer) {
  // With the database unreachable the insert stops before calling the service, and its error
  // carries a non-empty cause.
  models::UserModel down = unreachable();
  auto got = run_task(down.insert("x", "pw", "X", "Y", "x@example.com"));
  EXPECT_EQ(got.value, 0);
  EXPECT_EQ(got.err, models::ErrUnavailable);
  EXPECT_FALSE(got.err.cause().empty());
  EXPECT_EQ(stripe_.requests().size(), 0u);
}

// Three outcomes are kept apart: id 0 gives ErrNoRecord without sending a statement, an id with no
// row gives ErrNoRecord, and an unreachable database gives ErrUnavailable.
TEST_F(UsermodelTest, GetAccountAndMemberTellIdZeroFromAMissingRowFromAFailure) {
  auto [zero, zerr] = run_task(users_.get_account(0));
  EXPECT_EQ(zerr, models::ErrNoRecord);
  EXPECT_EQ(pool_->stats().statements, 0u) << "id 0 sends no statement";

  EXPECT_EQ(run_task(users_.get_account(12345)).err, models::ErrNoRecord);
  EXPECT_EQ(run_task(users_.get_member(12345, 0, "1")).err, models::ErrNoRecord);
  EXPECT_EQ(run_task(unreachable().get_member(1, 0, "1")).err, models::ErrUnavailable);

  // A row written without the later update reads back with an empty stripe_id.
  ASSERT_FALSE(cluster->psql("INSERT INTO accounts (username, password, firstname, lastname, "
                             "email) VALUES ('raw', '', 'R', 'W', 'raw@example.com')")
                   .err);
  // After the identity restart in SetUp, the raw row is the first one, so its id is 1.
  auto [raw, rerr] = run_task(users_.get_account(1));
  ASSERT_FALSE(rerr) << rerr.describe();
  EXPECT_EQ(raw.username, "raw");
  EXPECT_EQ(raw.stripe_id, "");
}

TEST_F(UsermodelTest, GetMemberReadsTheSubscriptionStateInOneStatement) {
  const int32_t id = insert("subscriber");
  // Counting from here isolates get_member: one statement both checks the session and reads the
  // account with its subscription state.
  const uint64_t before = pool_->stats().statements;
  auto plain = run_task(users_.get_member(id, 0, "1"));
  ASSERT_FALSE(plain.err) << plain.err.describe();
  EXPECT_EQ(plain.value.account.username, "subscriber");
  EXPECT_FALSE(plain.value.active_subscription);
  EXPECT_EQ(pool_->stats().statements, before + 1) << "one statement checks and reads";
  // The session check is part of the same statement.
  EXPECT_EQ(run_task(users_.get_member(id, 1, "1")).err, models::ErrSessionEnded) << "another generation";
  ASSERT_FALSE(cluster->psql("INSERT INTO ended_sign_ins (sign_in_id, account_id, expires_at) VALUES ('7', " +
                             std::to_string(id) + ", now() + interval '1 hour')").err);
  EXPECT_EQ(run_task(users_.get_member(id, 0, "7")).err, models::ErrSessionEnded) << "an ended sign-in";
  // A sign-in ended through the store is refused by get_member just like the row written by hand
  // for sign-in 7.
  ASSERT_FALSE(run_task(users_.end_sign_in(id, "8", std::chrono::seconds(60))));
  EXPECT_EQ(run_task(users_.get_member(id, 0, "8")).err, models::ErrSessionEnded);
  // end_all_sessions raises the generation from 0 to 1 and returns it. Members presented with
  // generation 0 are then ended, and those with 1 pass.
  auto raised = run_task(users_.end_all_sessions(id));
  ASSERT_FALSE(raised.err);
  EXPECT_EQ(raised.value, 1);
  EXPECT_EQ(run_task(users_.get_member(id, 0, "1")).err, models::ErrSessionEnded);
  EXPECT_FALSE(run_task(users_.get_member(id, 1, "1")).err);
  // Of these three statuses only canceled leaves active_subscription false; trialing and active
  // set it.
  for (const char* status : {"canceled", "trialing", "active"}) {
    ASSERT_FALSE(cluster->psql("DELETE FROM subscriptions").err);
    ASSERT_FALSE(cluster->psql("INSERT INTO subscriptions (account_id, stripe_subscription_id, "
                               "stripe_checkout_id, status) VALUES (" + std::to_string(id) +
                               ", 'sub_1', 'cs_1', '" + status + "')").err);
    auto m = run_task(users_.get_member(id, 1, "1"));
    ASSERT_FALSE(m.err);
    EXPECT_EQ(m.value.active_subscription, std::string(status) != "canceled") << status;
  }
}

TEST_F(UsermodelTest, AuthenticateChecksNameAndPassword) {
  const int32_t id = insert("grace", "hopper-1906");
  ASSERT_FALSE(cluster->psql("UPDATE accounts SET session_generation = 7 WHERE id = " + std::to_string(id)).err);
  // The account is read with the attempt's count, as sign-in does.
  const models::Throttle throttle{pool_};
  // Reads the account by its folded name through the throttle, as sign-in does, and hands it to
  // authenticate with the typed name and password.
  auto candidate = [&](const std::string& name) {
    auto taken = run_task(throttle.take_sign_in(models::fold_username(name), 1000, "192.0.2.1", 1000, std::chrono::seconds(60)));
    EXPECT_FALSE(taken.err);
    return taken.value.account;
  };
  struct Case {
    const char* username;
    const char* password;
    int32_t want_id;
  };
  std::vector<std::string> log = logged_by([&] {
    for (const Case& c : {Case{"grace", "hopper-1906", id}, Case{"grace", "wrong", 0},
                          // Names are one name whatever their case.
                          Case{"GRACE", "hopper-1906", id}, Case{"nobody", "hopper-1906", 0}}) {
      auto [got, err] = run_task(users_.authenticate(candidate(c.username), c.username, c.password));
      EXPECT_EQ(got.id, c.want_id) << c.username << "/" << c.password;
      // A match returns the account with its session generation, 7 as set above. A failure returns
      // an empty account with generation 0.
      EXPECT_EQ(got.session_generation, c.want_id ? 7 : 0) << c.username;
      EXPECT_EQ(err, c.want_id ? base::Error() : models::ErrInvalidCredentials)
          << c.username << "/" << c.password;
    }
    // Once disabled_at is set, the right password gives ErrAccountDisabled, while a wrong one
    // still gives ErrInvalidCredentials.
    ASSERT_FALSE(cluster->psql("UPDATE accounts SET disabled_at = now() WHERE id = " + std::to_string(id)).err);
    EXPECT_EQ(run_task(users_.authenticate(candidate("grace"), "grace", "hopper-1906")).err, models::ErrAccountDisabled);
    EXPECT_EQ(run_task(users_.authenticate(candidate("grace"), "grace", "wrong")).err, models::ErrInvalidCredentials)
        << "only the right password learns that the account is disabled";
    // The throttle over an unreachable database fails with ErrUnavailable, which sign-in can tell
    // apart from a wrong password.
    auto unread = run_task(models::Throttle{unreachable().pool}.take_sign_in("grace", 5, "192.0.2.1", 5, std::chrono::seconds(60)));
    EXPECT_EQ(unread.err, models::ErrUnavailable) << "a database failure is not a wrong password";
  });
  EXPECT_TRUE(log.empty()) << log[0];
}

TEST_F(UsermodelTest, DeleteRemovesTheCustomerThenTheRow) {
  // Deletion sends one DELETE for the stored customer to the double and then removes the row; the
  // subscription row goes with it by cascade.
  const int32_t id = insert("leaving");
  const std::string customer = run_task(users_.get_account(id)).value.stripe_id;
  ASSERT_FALSE(customer.empty());
  ASSERT_FALSE(cluster->psql("INSERT INTO subscriptions (account_id, stripe_subscription_id, "
                             "stripe_checkout_id, status) VALUES (" +
                             std::to_string(id) + ", 'sub_1', 'cs_1', 'active')")
                   .err);
  stripe_.clear_requests();
  std::vector<std::string> log = logged_by([&] { EXPECT_FALSE(run_task(users_.delete_account(id))); });
  EXPECT_TRUE(log.empty());
  auto requests = stripe_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "DELETE");
  EXPECT_EQ(requests[0].path, "/v1/customers/" + customer);
  EXPECT_EQ(run_task(users_.get_account(id)).err, models::ErrNoRecord);
  EXPECT_EQ(count("subscriptions"), "0\n") << "cascaded";
}

TEST_F(UsermodelTest, DeleteWithoutACustomerCallsNoService) {
  const int32_t without = insert("plain");
  // An empty stripe_id means there is no customer, so deletion calls no service. An id with no row
  // gives ErrNoRecord.
  ASSERT_FALSE(cluster->psql("UPDATE accounts SET stripe_id = '' WHERE id = " + std::to_string(without)).err);
  stripe_.clear_requests();
  EXPECT_FALSE(run_task(users_.delete_account(without)));
  EXPECT_EQ(run_task(users_.delete_account(99999)), models::ErrNoRecord);
  EXPECT_EQ(stripe_.requests().size(), 0u);
  EXPECT_EQ(run_task(users_.get_account(without)).err, models::ErrNoRecord);
}

// A customer the service will not delete keeps its account: no paying customer is left at the
// service without an account behind it, and the failure names both.
TEST_F(UsermodelTest, DeleteKeepsTheRowWhenTheServiceRefuses) {
  const int32_t id = insert("stubborn");
  // A customer the double does not know makes deletion fail with ErrPaymentFailed. Its cause names
  // both the customer and the account, and the row remains.
  ASSERT_FALSE(cluster->psql("UPDATE accounts SET stripe_id = 'cus_unknown_to_the_service' WHERE id = " +
                             std::to_string(id)).err);
  base::Error err = run_task(users_.delete_account(id));
  EXPECT_EQ(err, models::ErrPaymentFailed) << err.describe();
  EXPECT_TRUE(has(err.cause(), "cus_unknown_to_the_service")) << err.cause();
  EXPECT_TRUE(has(err.cause(), "account " + std::to_string(id))) << err.cause();
  EXPECT_FALSE(run_task(users_.get_account(id)).err) << "the row stays";
}

// The database goes away after the customer was deleted: the failure is reported, not success.
TEST_F(UsermodelTest, DeleteReportsADatabaseThatStopsBetweenTheSteps) {
  const int32_t id = insert("halfway");
  const std::string customer = run_task(users_.get_account(id)).value.stripe_id;
  // The 1.5 second delay holds the deletion's answer back long enough for the thread to stop the
  // database first. The count taken before lets the thread wait for this test's own request.
  stripe_.set_delay("/v1/customers/", std::chrono::milliseconds(1500));
  const size_t asked_before = stripe_.count("/v1/customers/" + customer);
  std::thread stopper([&] {
    // The database stops while the service holds the deletion's answer back.
    EXPECT_TRUE(eventually([&] { return stripe_.count("/v1/customers/" + customer) > asked_before; }));
    EXPECT_FALSE(cluster->stop());
  });
  // The customer is gone but the row cannot be removed. The result is ErrUnavailable with the
  // customer in its cause, and after the restart the row is still there.
  base::Error err = run_task(users_.delete_account(id));
  stopper.join();
  // The delay is cleared and the cluster restarted before the result is checked, so later tests
  // find a running server.
  stripe_.set_delay("/v1/customers/", std::chrono::milliseconds(0));
  ASSERT_FALSE(cluster->start());
  EXPECT_EQ(err, models::ErrUnavailable) << err.describe();
  EXPECT_TRUE(has(err.cause(), customer)) << err.cause();
  EXPECT_EQ(count("accounts WHERE id = " + std::to_string(id)), "1\n");
}

// claim_stripe_id only fills an empty stripe_id and returns the customer stored afterwards, which
// is cus_first both times.
TEST_F(UsermodelTest, ClaimStripeIdKeepsTheFirstCustomer) {
  const int32_t id = insert("later");
  ASSERT_FALSE(cluster->psql("UPDATE accounts SET stripe_id = '' WHERE id = " + std::to_string(id)).err);
  auto first = run_task(users_.claim_stripe_id(id, "cus_first"));
  EXPECT_FALSE(first.err) << first.err.describe();
  EXPECT_EQ(first.value, "cus_first");
  auto second = run_task(users_.claim_stripe_id(id, "cus_second"));
  EXPECT_FALSE(second.err) << second.err.describe();
  EXPECT_EQ(second.value, "cus_first") << "a customer already stored stays";
  EXPECT_EQ(run_task(users_.get_account(id)).value.stripe_id, "cus_first");
  // On the unreachable store the claim fails with ErrUnavailable.
  EXPECT_EQ(run_task(unreachable().claim_stripe_id(id, "cus_x")).err, models::ErrUnavailable);
}

}  // namespace
