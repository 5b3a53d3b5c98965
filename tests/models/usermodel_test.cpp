// The account store against a real PostgreSQL server and the payment service's test double.

#include "models/usermodel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "models/errors.h"
#include "support/fake_stripe.h"
#include "support/log_capture.h"
#include "support/pg_cluster.h"
#include "support/pg_suite.h"

namespace {

using testsupport::FakeStripe;
using testsupport::PgCluster;

using testing_support::logged_by;

// Fixture on the suite's PostgreSQL cluster: every test starts from emptied accounts and
// subscriptions tables, a fresh pool, and a store whose payment client talks to the in-process
// test double.
class UsermodelTest : public testsupport::PgClusterSuite {
 protected:
  void SetUp() override {
    PgClusterSuite::SetUp();
    // A fatal failure in the base SetUp leaves the cluster unusable, so the remaining steps are
    // skipped rather than run against it.
    if (HasFatalFailure()) return;
    // RESTART IDENTITY makes the first account inserted in a test get id 1, which
    // GetAccountTellsIdZeroFromAMissingRow relies on. CASCADE also clears subscriptions rows that
    // reference accounts.
    ASSERT_FALSE(cluster->psql("TRUNCATE accounts, subscriptions RESTART IDENTITY CASCADE").err);
    pool_ = open(cluster->url());
    // With max_retries 0 a single refused call is final, so one fail_next(1, ...) is enough for
    // Insert to see the service refuse.
    payments_ = std::make_shared<const payment::Client>(payment::ClientOptions{
        .secret_key = "sk_test_users", .api_base = stripe_.url(), .max_retries = 0});
    // The store is assigned last because it is built from both the pool and the payment client
    // made just above.
    users_ = {pool_, payments_};
  }

  // An open error is recorded as a non-fatal failure and the pool is returned as given, so callers
  // can always build a store from the result.
  static std::shared_ptr<db::Pool> open(const std::string& url) {
    auto [pool, err] = db::Pool::open(url);
    EXPECT_FALSE(err);
    return pool;
  }

  // A store whose database never answers (nothing listens there).
  models::Usermodel unreachable() const {
    // Opening is expected to succeed here, since open() checks the error. The failures the tests
    // look for come later, when a statement needs a connection.
    return {open("postgres://postgres@127.0.0.1:1/members?sslmode=disable"), payments_};
  }

  int32_t insert(const std::string& username, const std::string& password = "secret pass") {
    auto [id, err] = users_.Insert(username, password, "Ada", "Lovelace", username + "@example.com");
    EXPECT_FALSE(err) << err.text();
    return id;
  }

  // Declared first, so it is constructed before SetUp reads url() and destroyed after the store
  // and client that point at it.
  FakeStripe stripe_{"sk_test_users"};
  std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<const payment::Client> payments_;
  models::Usermodel users_;
};

TEST_F(UsermodelTest, InsertStoresTheAccountAndItsCustomer) {
  // Five seconds of slack on each side absorbs clock differences between the test and the database
  // server that stamps Created.
  const auto before = std::chrono::system_clock::now() - std::chrono::seconds(5);
  std::vector<std::string> log = logged_by([&] {
    auto [id, err] = users_.Insert("ada", "correct horse", "Ada", "Lovelace", "ada@example.com");
    ASSERT_FALSE(err) << err.text();
    ASSERT_GT(id, 0);

    auto [a, gerr] = users_.GetAccount(id);
    ASSERT_FALSE(gerr) << gerr.text();
    EXPECT_EQ(a.ID, id);
    EXPECT_EQ(a.Username, "ada");
    // Only the prefix is checked, because the salt, and with it the rest of the text, changes on
    // every insert.
    EXPECT_EQ(a.Password.rfind("$argon2id$v=19$", 0), 0u) << a.Password;
    EXPECT_EQ(a.Color, 0);
    EXPECT_EQ(a.Firstname, "Ada");
    EXPECT_EQ(a.Lastname, "Lovelace");
    EXPECT_EQ(a.Email, "ada@example.com");
    EXPECT_GT(a.Created, before);
    EXPECT_LT(a.Created, std::chrono::system_clock::now() + std::chrono::seconds(5));
    // The id stored on the row must be one the payment double actually holds, so Insert wrote back
    // the customer it created.
    EXPECT_TRUE(stripe_.has_customer(a.StripeID)) << a.StripeID;
  });
  // A successful insert logs nothing.
  EXPECT_TRUE(log.empty());
  auto requests = stripe_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The customer's name is the first and last names joined by one space.
  EXPECT_EQ(requests[0].form.at("name"), "Ada Lovelace");
  EXPECT_EQ(requests[0].form.at("email"), "ada@example.com");
}

TEST_F(UsermodelTest, InsertWithEmptyNamesNamesTheCustomerWithOneBlank) {
  // With both names empty the joining space is still sent, so the service receives a single blank
  // rather than an empty name.
  ASSERT_FALSE(users_.Insert("nobody", "pw", "", "", "nobody@example.com").err);
  ASSERT_EQ(stripe_.requests().size(), 1u);
  EXPECT_EQ(stripe_.requests()[0].form.at("name"), " ");
}

TEST_F(UsermodelTest, InsertOfATakenNameOrAddressGivesTheNamedErrorAndLogs) {
  insert("taken");
  // Drops the customer call made by this setup insert, so the final count sees only the two
  // refused inserts.
  stripe_.clear_requests();
  struct Case {
    const char* username;
    const char* email;
    base::Error want;
    const char* constraint;
  };
  // Each case collides on exactly one unique constraint: the username case uses a fresh address
  // and the address case a fresh username, so the error tells which column clashed.
  for (const Case& c : {Case{"taken", "new@example.com", models::ErrDuplicateUsername,
                             "accounts_username_key"},
                        Case{"new", "taken@example.com", models::ErrDuplicateEmail,
                             "accounts_email_key"}}) {
    base::Result<int32_t> got;
    std::vector<std::string> log =
        logged_by([&] { got = users_.Insert(c.username, "pw", "A", "B", c.email); });
    // A refused insert returns id 0 alongside the named error.
    EXPECT_EQ(got.value, 0);
    EXPECT_EQ(got.err, c.want) << got.err.text();
    ASSERT_EQ(log.size(), 1u);
    // The driver's raw message is logged once, starting with the server text and naming the
    // constraint, while the caller receives only the named error.
    EXPECT_EQ(log[0].rfind("pq: duplicate key value violates unique constraint", 0), 0u) << log[0];
    EXPECT_NE(log[0].find(c.constraint), std::string::npos) << log[0];
  }
  // No customer exists for either refusal, so the service is called only after the row has been
  // written.
  EXPECT_EQ(stripe_.requests().size(), 0u) << "no customer for a refused account";
  // Only the setup account remains after both refusals.
  EXPECT_EQ(cluster->psql("SELECT count(*) FROM accounts").value, "1\n");

  // The address is optional: any number of accounts may leave it empty.
  for (const char* name : {"quiet1", "quiet2"}) {
    auto [id, err] = users_.Insert(name, "pw", "A", "B", "");
    EXPECT_FALSE(err) << name << ": " << err.text();
    EXPECT_GT(id, 0);
  }
}

// A 500 with retries off makes the customer call fail. Insert still commits the account, logs
// nothing and leaves StripeID empty.
TEST_F(UsermodelTest, InsertGoesOnWithoutACustomerWhenTheServiceRefuses) {
  stripe_.fail_next(1, 500, "the service is down");
  base::Result<int32_t> got;
  std::vector<std::string> log =
      logged_by([&] { got = users_.Insert("lonely", "pw", "L", "O", "lonely@example.com"); });
  ASSERT_FALSE(got.err) << got.err.text();
  EXPECT_GT(got.value, 0);
  EXPECT_TRUE(log.empty()) << log[0];
  auto [a, err] = users_.GetAccount(got.value);
  ASSERT_FALSE(err);
  EXPECT_EQ(a.StripeID, "");
}

TEST_F(UsermodelTest, InsertWithTheDatabaseDownLogsAndCreatesNoCustomer) {
  models::Usermodel down = unreachable();
  base::Result<int32_t> got;
  std::vector<std::string> log =
      logged_by([&] { got = down.Insert("x", "pw", "X", "Y", "x@example.com"); });
  // The id is 0 and an error is returned even though nothing reached the database.
  EXPECT_EQ(got.value, 0);
  ASSERT_TRUE(got.err);
  ASSERT_EQ(log.size(), 1u);
  // The single log line equals the returned error's text, so the failure is logged once and
  // unchanged.
  EXPECT_EQ(log[0], got.err.text());
  // No customer is created because the row could not be written first.
  EXPECT_EQ(stripe_.requests().size(), 0u);
}

TEST_F(UsermodelTest, GetAccountTellsIdZeroFromAMissingRow) {
  // Id 0 is answered with ErrNoRecord before the pool is touched: stats show neither a statement
  // nor a connection.
  auto [zero, zerr] = users_.GetAccount(0);
  EXPECT_EQ(zerr, models::ErrNoRecord);
  EXPECT_EQ(pool_->stats().statements, 0u) << "id 0 sends no statement";
  EXPECT_EQ(pool_->stats().connects, 0u);

  // An unknown positive id does reach the database and comes back as the driver's no-rows error,
  // not ErrNoRecord, with a default-constructed account.
  auto [missing, merr] = users_.GetAccount(12345);
  EXPECT_EQ(merr, db::ErrNoRows);
  EXPECT_EQ(missing.ID, 0);
  EXPECT_EQ(missing.Created, std::chrono::system_clock::time_point{});

  // A row written without the later update reads back with an empty stripe_id.
  ASSERT_FALSE(cluster->psql("INSERT INTO accounts (username, password, firstname, lastname, "
                             "email) VALUES ('raw', '', 'R', 'W', 'raw@example.com')")
                   .err);
  // The row inserted just above is the first of this test, so RESTART IDENTITY in SetUp gives it
  // id 1.
  auto [raw, rerr] = users_.GetAccount(1);
  ASSERT_FALSE(rerr) << rerr.text();
  EXPECT_EQ(raw.Username, "raw");
  EXPECT_EQ(raw.StripeID, "");
}

TEST_F(UsermodelTest, AuthenticateChecksNameAndPassword) {
  const int32_t id = insert("grace", "hopper-1906");
  struct Case {
    const char* username;
    const char* password;
    int32_t want_id;
  };
  std::vector<std::string> log = logged_by([&] {
    // Usernames match case-sensitively, so "Grace" fails like an unknown name. Every miss returns
    // id 0 with ErrInvalidCredentials, and a hit returns the id with no error.
    for (const Case& c : {Case{"grace", "hopper-1906", id}, Case{"grace", "wrong", 0},
                          Case{"Grace", "hopper-1906", 0}, Case{"nobody", "hopper-1906", 0}}) {
      auto [got, err] = users_.Authenticate(c.username, c.password);
      EXPECT_EQ(got, c.want_id) << c.username << "/" << c.password;
      EXPECT_EQ(err, c.want_id ? base::Error() : models::ErrInvalidCredentials)
          << c.username << "/" << c.password;
    }
    // Unlike the misses above, a database failure returns an error that is not
    // ErrInvalidCredentials.
    auto [got, err] = unreachable().Authenticate("grace", "hopper-1906");
    EXPECT_EQ(got, 0);
    EXPECT_TRUE(err) << "a database failure is reported as itself";
    EXPECT_FALSE(err == models::ErrInvalidCredentials) << "not as a wrong password";
  });
  // Neither the misses nor the database failure are logged by Authenticate.
  EXPECT_TRUE(log.empty()) << log[0];
}

TEST_F(UsermodelTest, ExistsAccountTellsAFailureFromAMissingRow) {
  const int32_t id = insert("here");
  // id + 1 is not yet used, because only one account exists, and 0 is the reserved id. Both give
  // false without an error.
  for (int32_t probe : {id, id + 1, 0}) {
    auto [exists, err] = users_.ExistsAccount(probe);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(exists, probe == id) << probe;
  }
  base::Result<bool> got;
  std::vector<std::string> log = logged_by([&] { got = unreachable().ExistsAccount(id); });
  EXPECT_FALSE(got.value);
  ASSERT_TRUE(got.err);
  // A database failure returns false with the error and logs its text once.
  ASSERT_EQ(log.size(), 1u) << "logged once";
  EXPECT_EQ(log[0], got.err.text());
}

TEST_F(UsermodelTest, DeleteRemovesTheCustomerThenTheRow) {
  const int32_t id = insert("leaving");
  // Insert stored a customer id, which the DELETE path below must carry.
  const std::string customer = users_.GetAccount(id).value.StripeID;
  ASSERT_FALSE(customer.empty());
  // A subscription row referencing the account checks that removing the account cascades to it.
  ASSERT_FALSE(cluster->psql("INSERT INTO subscriptions (account_id, stripe_subscription_id, "
                             "stripe_checkout_id, status) VALUES (" +
                             std::to_string(id) + ", 'sub_1', 'cs_1', 'active')")
                   .err);
  // Forgets the create call from insert(), so only Delete's requests are counted.
  stripe_.clear_requests();
  std::vector<std::string> log = logged_by([&] { EXPECT_FALSE(users_.Delete(id)); });
  EXPECT_TRUE(log.empty());
  auto requests = stripe_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Exactly one DELETE request, addressed by the stored customer id.
  EXPECT_EQ(requests[0].method, "DELETE");
  EXPECT_EQ(requests[0].path, "/v1/customers/" + customer);
  EXPECT_FALSE(users_.ExistsAccount(id).value);
  EXPECT_EQ(cluster->psql("SELECT count(*) FROM subscriptions").value, "0\n") << "cascaded";
}

TEST_F(UsermodelTest, DeleteWithoutACustomerCallsNoService) {
  const int32_t without = insert("plain");
  // Blanking stripe_id stands for an account whose customer was never created, as after a refused
  // create.
  ASSERT_FALSE(cluster->psql("UPDATE accounts SET stripe_id = '' WHERE id = " + std::to_string(without)).err);
  stripe_.clear_requests();
  std::vector<std::string> log = logged_by([&] {
    EXPECT_FALSE(users_.Delete(without));
    EXPECT_FALSE(users_.Delete(99999));  // no row: the statement runs, nothing else
  });
  EXPECT_TRUE(log.empty());
  // Neither delete made a service request: an empty id and a missing row both skip the customer
  // removal.
  EXPECT_EQ(stripe_.requests().size(), 0u);
  EXPECT_FALSE(users_.ExistsAccount(without).value);
}

TEST_F(UsermodelTest, DeleteGoesOnWhenTheServiceRefuses) {
  const int32_t id = insert("stubborn");
  // An id the payment double does not know makes its DELETE fail.
  ASSERT_FALSE(cluster->psql("UPDATE accounts SET stripe_id = 'cus_unknown_to_the_service' WHERE id = " +
                             std::to_string(id)).err);
  std::vector<std::string> log = logged_by([&] { EXPECT_FALSE(users_.Delete(id)); });
  // The service failure is logged once with the customer id, yet Delete returns no error.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("cus_unknown_to_the_service"), std::string::npos) << log[0];
  EXPECT_FALSE(users_.ExistsAccount(id).value) << "the row goes all the same";
}

TEST_F(UsermodelTest, ClaimStripeIdKeepsTheFirstCustomer) {
  const int32_t id = insert("later");
  // Emptied first, so the first claim finds no customer stored.
  ASSERT_FALSE(cluster->psql("UPDATE accounts SET stripe_id = '' WHERE id = " + std::to_string(id)).err);
  // ClaimStripeID returns the id that ends up stored. The first claim stores and returns its
  // argument, and a later claim returns the earlier id unchanged.
  auto first = users_.ClaimStripeID(id, "cus_first");
  EXPECT_FALSE(first.err) << first.err.text();
  EXPECT_EQ(first.value, "cus_first");
  auto second = users_.ClaimStripeID(id, "cus_second");
  EXPECT_FALSE(second.err) << second.err.text();
  EXPECT_EQ(second.value, "cus_first") << "a customer already stored stays";
  EXPECT_EQ(users_.GetAccount(id).value.StripeID, "cus_first");
  // A claim against an unreachable database reports an error.
  EXPECT_TRUE(unreachable().ClaimStripeID(id, "cus_x").err);
}

}  // namespace
