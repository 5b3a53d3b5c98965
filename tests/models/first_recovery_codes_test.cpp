// The first recovery codes of an account, against a real PostgreSQL server: made only for an
// account with a second factor and no codes at all, and made once when many requests ask at once.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "models/second_factors.h"
#include "second_factor/recovery_codes.h"
#include "support/pg_suite.h"
#include "support/run_task.h"

namespace {

using testsupport::run_task;

// Truncating accounts with RESTART IDENTITY makes the one inserted account get id 1, which every
// hard-coded account_id 1 statement relies on. CASCADE clears the dependent tables as well. The
// pool allows eight connections, one for each concurrent request in the second test.
class FirstRecoveryCodes : public testsupport::PgClusterSuite {
 protected:
  void SetUp() override {
    PgClusterSuite::SetUp();
    // If the base setup failed, there is no usable cluster, so the rest is skipped.
    if (HasFatalFailure()) return;
    ASSERT_FALSE(cluster->psql("TRUNCATE accounts RESTART IDENTITY CASCADE").err);
    pool_ = open_pool("", db::PoolOptions{.max_connections = 8});
    factors_ = models::SecondFactors{pool_, nullptr};
    auto r = cluster->psql(
        "INSERT INTO accounts (username, username_folded, password, firstname, lastname, email, created)"
        " VALUES ('ada', 'ada', 'x', 'A', 'B', 'ada@example.com', now()) RETURNING id");
    ASSERT_FALSE(r.err) << r.err.text();
  }
  void sql(const std::string& statement) {
    auto r = cluster->psql(statement);
    ASSERT_FALSE(r.err) << statement << ": " << r.err.text();
  }
  // Returns psql output such as "10\n". On an error it returns the error text, so a failed query
  // shows up as a mismatched expectation.
  std::string count(const std::string& where) {
    auto r = cluster->psql("SELECT count(*) FROM recovery_codes WHERE " + where);
    return r.err ? r.err.text() : r.value;
  }
  // Gives account 1 a passkey, which counts as a second factor.
  static constexpr const char* kPasskey =
      "INSERT INTO passkeys (account_id, credential_id, public_key, alg, sign_count, name)"
      " VALUES (1, '\\x01', '\\xa0', -7, 0, 'Laptop')";
  std::shared_ptr<db::Pool> pool_;
  models::SecondFactors factors_;
};

// A first set is made only with a passkey or an authenticator app and no codes at all. Used codes
// still count as codes, so the "every code used" case makes nothing. A made set has ten unused
// codes that match the ones passed. Later calls refuse while any codes exist, and after the codes
// are deleted a first set can be made again.
TEST_F(FirstRecoveryCodes, MadeOnlyForAnAccountWithASecondFactorAndNoCodes) {
  struct Case {
    const char* what;
    std::string before;  // statements run first
    bool made;
  };
  const std::string used_up = "UPDATE recovery_codes SET used_at = now()";
  const std::vector<Case> cases = {
      {"no second factor", "", false},
      {"a passkey, no codes", kPasskey, true},
      {"an authenticator app, no codes",
       "INSERT INTO account_totp (account_id, sealed_key, last_step) VALUES (1, '\\x01', 0)", true},
      {"codes made already", std::string(kPasskey) + "; INSERT INTO recovery_codes (account_id, code_hash) VALUES (1, '\\x01')",
       false},
      {"every code used", std::string(kPasskey) + "; INSERT INTO recovery_codes (account_id, code_hash, used_at)"
                                                  " VALUES (1, '\\x01', now())",
       false},
  };
  for (const Case& c : cases) {
    sql("TRUNCATE passkeys, account_totp, recovery_codes");
    if (!c.before.empty()) sql(c.before);
    // The count before the call lets the refused cases verify that nothing was stored.
    const std::string before = count("account_id = 1");
    auto codes = second_factor::new_recovery_codes();
    auto made = run_task(factors_.make_first_recovery_codes(1, codes));
    ASSERT_TRUE(made.err.ok()) << c.what << ": " << made.err.describe();
    EXPECT_EQ(made.value, c.made) << c.what;
    if (!c.made) {
      EXPECT_EQ(count("account_id = 1"), before) << c.what << ": nothing stored";
      continue;
    }
    EXPECT_EQ(count("account_id = 1 AND used_at IS NULL"), "10\n") << c.what;
    EXPECT_EQ(run_task(factors_.are_unused_recovery_codes(1, codes)).value, true) << c.what;
    auto again = run_task(factors_.make_first_recovery_codes(1, second_factor::new_recovery_codes()));
    EXPECT_FALSE(again.value) << c.what << ": made once";
    EXPECT_EQ(count("account_id = 1"), "10\n") << c.what;
    // Each works once, as any recovery code does.
    EXPECT_EQ(run_task(factors_.accept_code(1, codes[3], 0)).value, models::AcceptedCode::recovery) << c.what;
    EXPECT_EQ(run_task(factors_.accept_code(1, codes[3], 0)).value, models::AcceptedCode::none) << c.what;
    // A new set replaces the first, flag and all; with the codes gone, a first set can come again.
    ASSERT_TRUE(run_task(factors_.replace_recovery_codes(1, second_factor::new_recovery_codes())).ok()) << c.what;
    EXPECT_EQ(count("account_id = 1 AND first_set"), "0\n") << c.what;
    EXPECT_FALSE(run_task(factors_.make_first_recovery_codes(1, second_factor::new_recovery_codes())).value) << c.what;
    sql("DELETE FROM recovery_codes");
    EXPECT_TRUE(run_task(factors_.make_first_recovery_codes(1, second_factor::new_recovery_codes())).value) << c.what;
  }
  // Malformed codes give an error rather than a false result.
  EXPECT_FALSE(run_task(factors_.make_first_recovery_codes(1, {"not a code"})).err.ok()) << "malformed codes";
}

// Many requests at once (tabs, a double click) for the first set: one set is stored.
TEST_F(FirstRecoveryCodes, ManyRequestsAtOnceMakeOneSet) {
  sql(kPasskey);
  // Five rounds vary the interleaving. Each round runs eight coroutines on one io_context and
  // thread, so they overlap at their database waits. Exactly one must make the set, the other
  // seven are refused, and ten codes are stored.
  for (int round = 0; round < 5; ++round) {
    sql("DELETE FROM recovery_codes");
    boost::asio::io_context io;
    int made = 0, refused = 0;
    for (int i = 0; i < 8; ++i) {
      boost::asio::co_spawn(
          io,
          [&]() -> base::Task<void> {
            auto r = co_await factors_.make_first_recovery_codes(1, second_factor::new_recovery_codes());
            EXPECT_TRUE(r.err.ok()) << r.err.describe();
            // The conditional picks which counter to increment by reference.
            ++(r.value ? made : refused);
          },
          [](std::exception_ptr e) {
            // Rethrowing lets an exception from a coroutine escape io.run() and fail the test.
            if (e) std::rethrow_exception(e);
          });
    }
    io.run();
    EXPECT_EQ(made, 1) << "round " << round;
    EXPECT_EQ(refused, 7) << "round " << round;
    EXPECT_EQ(count("account_id = 1"), "10\n") << "round " << round;
  }
}

}  // namespace
