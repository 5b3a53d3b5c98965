// The passkey store against a real PostgreSQL server: challenges spent once (also when many
// requests present one at once), bound to their purpose, account and lifetime; passkeys added,
// listed, renamed, removed, their counter moved forward only.

#include "models/passkeys.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "models/errors.h"
#include "support/pg_suite.h"
#include "support/run_task.h"

namespace {

using models::ChallengePurpose;
using testsupport::run_task;

// Exercises the passkey store against a live database. SetUp empties the accounts, passkeys and
// challenge tables with their identities restarted, so the two accounts it then inserts, ada and
// grace, get ids 1 and 2; the tests pass these ids as literals. Each test drives the store's
// coroutines to completion with run_task, or spawns several on one io_context to make them race.
// It then checks the returned values and, where the store alone cannot show the effect, rows read
// or changed with psql. Challenge tests issue a challenge, may age it, then spend it; passkey
// tests add through the passkey helper, then list, find, record uses, rename and remove.
class PasskeyStore : public testsupport::PgClusterSuite {
 protected:
  void SetUp() override {
    PgClusterSuite::SetUp();
    // An ASSERT that fails inside the base SetUp only returns from that function, so this check is
    // what stops the truncate and inserts from running against a cluster that did not come up.
    if (HasFatalFailure()) return;
    // CASCADE also empties the tables that reference these. RESTART IDENTITY is what makes the
    // account ids 1 and 2 hold in every test.
    ASSERT_FALSE(cluster->psql("TRUNCATE accounts, passkeys, webauthn_challenges RESTART IDENTITY CASCADE").err);
    // Eight connections, as many as the coroutines the first test spawns, so the racing spends can
    // reach the server on distinct connections.
    pool_ = open_pool("", db::PoolOptions{.max_connections = 8});
    store_ = models::Passkeys{pool_};
    // Inserted in this order after the identity restart, ada gets id 1 and grace id 2;
    // username_folded is given the same lowercase text as username.
    for (const char* name : {"ada", "grace"}) {
      auto r = cluster->psql(std::string("INSERT INTO accounts (username, username_folded, password, firstname, lastname, email, created)"
                             " VALUES ('") +
                             name + "', '" + name + "', 'x', 'A', 'B', '" + name + "@example.com', now()) RETURNING id");
      ASSERT_FALSE(r.err) << r.err.text();
    }
  }
  // Every other field is fixed, so tests vary only the credential id and the name; the list test
  // reads the transports back as exactly {"internal"}.
  models::NewPasskey passkey(std::string id, std::string name = "Laptop") {
    return {std::move(id), "\xa0", -7, 0, std::move(name), {"internal"}, true, false};
  }
  std::shared_ptr<db::Pool> pool_;
  models::Passkeys store_;
};

// The eight coroutines interleave at each co_await while presenting the same challenge. Exactly
// one may be told it spent the challenge; the other seven must be refused without an error.
TEST_F(PasskeyStore, ChallengeIsSpentOnceEvenWhenPresentedManyTimesAtOnce) {
  auto issued = run_task(store_.issue_challenge(ChallengePurpose::sign_in, 0));
  ASSERT_TRUE(issued.err.ok()) << issued.err.describe();
  // The issued value is the raw challenge, exactly kChallengeBytes long, and it is what each
  // coroutine presents.
  ASSERT_EQ(issued.value.size(), models::kChallengeBytes);
  boost::asio::io_context io;
  int spent = 0, refused = 0;
  for (int i = 0; i < 8; ++i) {
    boost::asio::co_spawn(
        io,
        [&]() -> base::Task<void> {
          auto r = co_await store_.spend_challenge(issued.value, ChallengePurpose::sign_in, 0);
          EXPECT_TRUE(r.err.ok()) << r.err.describe();
          // Each result counts exactly once, a true value as spent and false as refused, so the
          // two counters always add up to eight.
          ++(r.value ? spent : refused);
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
  }
  io.run();
  EXPECT_EQ(spent, 1);
  EXPECT_EQ(refused, 7);
}

// Only an exact match of purpose and account, presented before expiry, is spent. Account 0 is the
// no-account case: a sign-in challenge issued to 0 is refused when account 1 presents it, and a
// second-factor challenge issued to account 1 is refused when presented with 0.
TEST_F(PasskeyStore, ChallengeAnswersOnlyItsPurposeAccountAndLifetime) {
  struct Case {
    const char* what;
    ChallengePurpose issued_for;
    int32_t issued_to;
    ChallengePurpose presented_for;
    int32_t presented_by;
    bool lapsed;
    bool accepted;
  };
  const Case cases[] = {
      {"the same", ChallengePurpose::register_passkey, 1, ChallengePurpose::register_passkey, 1, false, true},
      {"another account", ChallengePurpose::register_passkey, 1, ChallengePurpose::register_passkey, 2, false, false},
      {"no account for an account's", ChallengePurpose::second_factor, 1, ChallengePurpose::second_factor, 0, false, false},
      {"an account for a sign-in's", ChallengePurpose::sign_in, 0, ChallengePurpose::sign_in, 1, false, false},
      {"another purpose", ChallengePurpose::sign_in, 0, ChallengePurpose::second_factor, 0, false, false},
      {"lapsed", ChallengePurpose::sign_in, 0, ChallengePurpose::sign_in, 0, true, false},
  };
  for (const Case& c : cases) {
    auto issued = run_task(store_.issue_challenge(c.issued_for, c.issued_to));
    ASSERT_TRUE(issued.err.ok()) << c.what;
    if (c.lapsed) {
      // The UPDATE has no WHERE clause, but the table holds only this case's challenge, because
      // each case ends by deleting every row.
      ASSERT_FALSE(cluster->psql("UPDATE webauthn_challenges SET expires_at = now() - interval '1 second'").err);
    }
    auto spent = run_task(store_.spend_challenge(issued.value, c.presented_for, c.presented_by));
    ASSERT_TRUE(spent.err.ok()) << c.what;
    EXPECT_EQ(spent.value, c.accepted) << c.what;
    // Emptying the table keeps the next case's lapse UPDATE confined to its own challenge.
    ASSERT_FALSE(cluster->psql("DELETE FROM webauthn_challenges").err);
  }
  // A value that was never issued, and is shorter than kChallengeBytes, is refused. Only the value
  // is checked here, not the error.
  EXPECT_FALSE(run_task(store_.spend_challenge("short", ChallengePurpose::sign_in, 0)).value);
}

// Adding reports whether the passkey is the account's first. A credential id already stored, even
// under another account, gives ErrDuplicatePasskey.
TEST_F(PasskeyStore, PasskeysAreKeptPerAccount) {
  EXPECT_FALSE(run_task(store_.has_passkeys(1)).value);
  auto added = run_task(store_.add(1, passkey("cred-a", "Laptop")));
  ASSERT_TRUE(added.err.ok()) << added.err.describe();
  EXPECT_TRUE(added.value.first_factor);
  const auto first = base::Result<int32_t>{added.value.id, {}};
  EXPECT_EQ(run_task(store_.add(2, passkey("cred-a"))).err, models::ErrDuplicatePasskey) << "a credential id once";
  // The six-byte id holds a NUL, which a C string would cut short at "cred"; the list must return
  // all six bytes.
  auto second = run_task(store_.add(1, passkey(std::string("cred\0b", 6), "Phone")));
  ASSERT_TRUE(second.err.ok());
  EXPECT_FALSE(second.value.first_factor) << "the account had a passkey already";
  EXPECT_TRUE(run_task(store_.has_passkeys(1)).value);
  EXPECT_FALSE(run_task(store_.has_passkeys(2)).value);

  auto listed = run_task(store_.list(1));
  ASSERT_TRUE(listed.err.ok());
  // The checks below take index 0 as the first passkey added and index 1 as the second.
  ASSERT_EQ(listed.value.size(), 2u);
  EXPECT_EQ(listed.value[0].name, "Laptop");
  EXPECT_EQ(listed.value[0].credential_id, "cred-a");
  EXPECT_EQ(listed.value[0].transports, std::vector<std::string>{"internal"});
  // A passkey that has never been used reads back the zero time point as last_used.
  EXPECT_EQ(listed.value[0].last_used, std::chrono::system_clock::time_point{});
  EXPECT_EQ(listed.value[1].credential_id, std::string("cred\0b", 6)) << "binary ids come back whole";

  auto found = run_task(store_.find("cred-a"));
  ASSERT_TRUE(found.err.ok());
  EXPECT_EQ(found.value.account_id, 1);
  EXPECT_EQ(found.value.public_key, "\xa0");
  // An unknown credential id gives ErrNoRecord rather than an empty passkey.
  EXPECT_EQ(run_task(store_.find("nothing")).err, models::ErrNoRecord);

  // The counter moves on from what was read, once.
  EXPECT_TRUE(run_task(store_.record_use(first.value, 0, 5, false)).value);
  // This call also claims to have read 0, but the first call already moved the counter to 5, so it
  // changes nothing and returns false. The stored count stays 5, and last_used is now set.
  EXPECT_FALSE(run_task(store_.record_use(first.value, 0, 6, false)).value) << "moved meanwhile";
  EXPECT_EQ(run_task(store_.find("cred-a")).value.sign_count, 5);
  EXPECT_NE(run_task(store_.list(1)).value[0].last_used, std::chrono::system_clock::time_point{});

  // Renaming and removing take the owner's account id. With account 2 against account 1's passkey,
  // both give ErrNoRecord and change nothing, as the later name and count show.
  EXPECT_EQ(run_task(store_.rename(2, first.value, "Mine now")), models::ErrNoRecord) << "not another account's";
  EXPECT_TRUE(run_task(store_.rename(1, first.value, "Work laptop")).ok());
  EXPECT_EQ(run_task(store_.list(1)).value[0].name, "Work laptop");
  EXPECT_EQ(run_task(store_.remove(2, first.value)), models::ErrNoRecord);
  EXPECT_TRUE(run_task(store_.remove(1, first.value)).ok());
  // Only the passkey whose id holds the NUL remains.
  EXPECT_EQ(run_task(store_.list(1)).value.size(), 1u);
}

// Adding tells whether the passkey is the account's first second factor; removing the last
// second factor takes the recovery codes along.
TEST_F(PasskeyStore, FirstAndLastSecondFactorsAreKnownInTheStatementThatChangesThem) {
  struct Case {
    const char* what;
    int passkeys_before;
    bool authenticator;
    bool first_factor;        // the new passkey is the first second factor
    bool codes_after_remove;  // the codes stay when the new passkey is removed again
  };
  // Traced through: with nothing before, the new passkey is the first second factor, and removing
  // it leaves account 1 with none, so its one code goes. An earlier passkey or an authenticator
  // row keeps first_factor false, and the code stays.
  const Case cases[] = {
      {"nothing before", 0, false, true, false},
      {"another passkey", 1, false, false, true},
      {"an authenticator app", 0, true, false, true},
      {"both", 2, true, false, true},
  };
  // Counts across all cases so that every credential id added in this test is distinct.
  int n = 0;
  for (const Case& c : cases) {
    // Each case starts with no passkeys, recovery codes or authenticator rows for any account.
    ASSERT_FALSE(cluster->psql("TRUNCATE passkeys, recovery_codes, account_totp").err);
    for (int i = 0; i < c.passkeys_before; ++i)
      ASSERT_TRUE(run_task(store_.add(1, passkey("before-" + std::to_string(n++)))).err.ok()) << c.what;
    if (c.authenticator) {
      ASSERT_FALSE(cluster->psql("INSERT INTO account_totp (account_id, sealed_key, last_step) VALUES (1, '\\x01', 0)").err);
    }
    // Account 2's code shows that removing account 1's last factor deletes only account 1's codes.
    ASSERT_FALSE(cluster->psql("INSERT INTO recovery_codes (account_id, code_hash) VALUES (1, '\\x01'), (2, '\\x02')").err);
    auto added = run_task(store_.add(1, passkey("new-" + std::to_string(n++))));
    ASSERT_TRUE(added.err.ok()) << c.what;
    EXPECT_EQ(added.value.first_factor, c.first_factor) << c.what;
    ASSERT_TRUE(run_task(store_.remove(1, added.value.id)).ok()) << c.what;
    auto codes = cluster->psql("SELECT count(*) FROM recovery_codes WHERE account_id = 1");
    ASSERT_FALSE(codes.err) << codes.err.text();
    // psql returns the count followed by a newline.
    EXPECT_EQ(codes.value, c.codes_after_remove ? "1\n" : "0\n") << c.what;
    auto others = cluster->psql("SELECT count(*) FROM recovery_codes WHERE account_id = 2");
    EXPECT_EQ(others.value, "1\n") << c.what << ": another account's codes stay";
  }
  // An id with no row gives ErrNoRecord. After the last case account 1 still holds one code, and
  // this removal must leave it.
  EXPECT_EQ(run_task(store_.remove(1, 999999)), models::ErrNoRecord) << "a passkey that is not there";
  EXPECT_EQ(cluster->psql("SELECT count(*) FROM recovery_codes WHERE account_id = 1").value, "1\n")
      << "removing nothing takes no codes";
}

// Once kMaxPasskeysPerAccount passkeys are stored, one more add is refused with ErrTooSoon.
TEST_F(PasskeyStore, AnAccountHasAtMostTheLimit) {
  for (int i = 0; i < models::kMaxPasskeysPerAccount; ++i)
    ASSERT_TRUE(run_task(store_.add(1, passkey("cred-" + std::to_string(i)))).err.ok()) << i;
  EXPECT_EQ(run_task(store_.add(1, passkey("one too many"))).err, models::ErrTooSoon);
}

}  // namespace
