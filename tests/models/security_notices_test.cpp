// Security notices against a real PostgreSQL server: at most one per kind, account and minute,
// also when many requests ask at the same moment, and only to accounts with an address.

#include "models/security_notices.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "support/pg_cluster.h"
#include "support/pg_suite.h"
#include "support/run_task.h"

namespace {

using testsupport::run_task;

// Checks that the security notice sender queues at most one mail per kind and account within a
// minute, tracking send times in security_notice_times. It also checks that nothing is queued for
// an account without an email address, for a missing account, or for a body the sender refuses.
// SetUp inserts ada with an address as account 1 and bob with an empty one as account 2. The tests
// call send and count outbox and send-time rows with psql.
class SecurityNoticesTest : public testsupport::PgClusterSuite {
 protected:
  void SetUp() override {
    PgClusterSuite::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_FALSE(cluster->psql("TRUNCATE accounts, outbox, throttle_counts RESTART IDENTITY CASCADE").err);
    ASSERT_FALSE(cluster->psql("INSERT INTO accounts (username, password, firstname, lastname, email) VALUES"
                               " ('ada', 'x', 'Ada', 'L', 'ada@example.com'), ('bob', 'x', 'Bob', 'M', '')")
                     .err);
    // Only the pool is set here; its eight connections let the sixteen concurrent sends reach the
    // server together.
    notices_.pool = open_pool("", db::PoolOptions{.max_connections = 8});
  }

  static mail::OutgoingMail notice(std::string kind) {
    return mail::OutgoingMail{.recipient = "", .kind = std::move(kind), .subject = "Something happened",
                              .body = "Hello,\n\nsomething happened.\n"};
  }
  std::string sql(const std::string& statement) { return cluster->psql(statement).value; }

  models::SecurityNotices notices_;
};

TEST_F(SecurityNoticesTest, ManyAtOnceQueueOne) {
  // Sixteen sends of one kind for one account race on one io_context. None fails, exactly one
  // returns true, and exactly one outbox row exists.
  constexpr int kAtOnce = 16;
  boost::asio::io_context io;
  int queued = 0;
  int failed = 0;
  for (int i = 0; i < kAtOnce; ++i) {
    boost::asio::co_spawn(
        io,
        [&]() -> base::Task<void> {
          auto r = co_await notices_.send(1, notice("notice_test"));
          if (r.err) ++failed;
          if (r.value) ++queued;
        },
        boost::asio::detached);
  }
  io.run();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(queued, 1);
  EXPECT_EQ(sql("SELECT count(*) FROM outbox WHERE kind = 'notice_test' AND recipient = 'ada@example.com'"), "1\n");
}

TEST_F(SecurityNoticesTest, EachKindAndAccountHasItsOwnMinute) {
  EXPECT_TRUE(run_task(notices_.send(1, notice("notice_one"))).value);
  EXPECT_FALSE(run_task(notices_.send(1, notice("notice_one"))).value) << "within the minute";
  EXPECT_TRUE(run_task(notices_.send(1, notice("notice_two"))).value) << "another kind";
  // Backdated by 59 seconds the kind is still refused; at 60 seconds the next send is accepted.
  // The third row counts one, two and the later one.
  sql("UPDATE security_notice_times SET sent_at = now() - interval '59 seconds' WHERE kind = 'notice_one'");
  EXPECT_FALSE(run_task(notices_.send(1, notice("notice_one"))).value);
  sql("UPDATE security_notice_times SET sent_at = now() - interval '60 seconds' WHERE kind = 'notice_one'");
  EXPECT_TRUE(run_task(notices_.send(1, notice("notice_one"))).value) << "a minute later";
  EXPECT_EQ(sql("SELECT count(*) FROM outbox WHERE recipient = 'ada@example.com'"), "3\n");
}

TEST_F(SecurityNoticesTest, NobodyToTellAndBadTexts) {
  auto no_address = run_task(notices_.send(2, notice("notice_one")));
  EXPECT_FALSE(no_address.err);
  EXPECT_FALSE(no_address.value) << "an account without an address";
  auto no_account = run_task(notices_.send(999, notice("notice_one")));
  EXPECT_FALSE(no_account.err);
  EXPECT_FALSE(no_account.value);
  mail::OutgoingMail bad = notice("notice_one");
  // A twelve-byte body holding a NUL makes send fail. Nothing is written, neither an outbox row
  // nor a send time, so the refused mail does not use up the minute.
  bad.body = std::string("nul \0 inside", 12);
  EXPECT_TRUE(run_task(notices_.send(1, bad)).err);
  EXPECT_EQ(sql("SELECT count(*) FROM outbox"), "0\n");
  EXPECT_EQ(sql("SELECT count(*) FROM security_notice_times"), "0\n");
}

}  // namespace
