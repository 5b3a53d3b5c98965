// Queuing mail: the statement text the application embeds beside its own change, and the plain
// enqueue, against a real PostgreSQL server.

#include "mail/outbox.h"

#include <gtest/gtest.h>

#include "db/pool.h"
#include "mail/message.h"
#include "support/pg_suite.h"
#include "support/run_task.h"

namespace {

using testsupport::run_task;

class OutboxTest : public testsupport::PgClusterSuite {
 protected:
  void SetUp() override {
    PgClusterSuite::SetUp();
    // RESTART IDENTITY makes every test's first queued mail get id 1, and the truncate leaves each
    // case with an empty outbox.
    ASSERT_FALSE(cluster->psql("TRUNCATE outbox RESTART IDENTITY").err);
    pool = open_pool();
    ASSERT_TRUE(pool);
  }
  // psql prints one line per row with columns joined by '|' and booleans as t or f. Ordering by id
  // keeps the text stable when several mails are queued.
  std::string rows() {
    return cluster->psql("SELECT recipient, kind, subject, body, attempts, sent_at IS NULL FROM outbox ORDER BY id").value;
  }
  std::shared_ptr<db::Pool> pool;
};

// A mail that passes mail::check. The refusal cases below each change one field of a copy of it.
const mail::OutgoingMail kMail{"alice@example.org", "verify_email", "Confirm your address",
                               "Open https://members.example/verify?token=T\n"};

TEST_F(OutboxTest, TheInsertRidesAlongTheStatementThatCausesTheMail) {
  // The placeholders start at the index given and cover the four columns. Starting at 3 gives $3
  // to $6, which leaves $1 and $2 to the statement the insert is embedded in.
  EXPECT_EQ(mail::insert_sql(3), "INSERT INTO outbox (recipient, kind, subject, body) VALUES ($3, $4, $5, $6)");
  // As the application writes it: a mail for each row its own change produced, none otherwise.
  const std::string sql = "WITH changed AS (SELECT 7 AS id WHERE $1 = 'yes'), mail AS (" +
                          mail::insert_from_sql(2, "changed") + ") SELECT count(*)::int FROM changed";
  // With "no" the changed CTE has no row, so the mail CTE inserts nothing and count is 0. With
  // "yes" one row yields one mail. $1 is the cause, and mail::params fills $2 to $5 to match
  // insert_from_sql(2, ...).
  for (const char* cause : {"no", "yes"}) {
    std::vector<db::Param> params{cause};
    for (const db::Param& p : mail::params(kMail)) params.push_back(p);
    int32_t n = -1;
    ASSERT_FALSE(run_task(pool->query_row(sql, std::move(params))).scan(n));
    EXPECT_EQ(n, std::string(cause) == "yes" ? 1 : 0);
  }
  // Only the "yes" run left a row. It shows 0 attempts and t for sent_at IS NULL: queued, not yet
  // sent.
  EXPECT_EQ(rows(), "alice@example.org|verify_email|Confirm your address|Open https://members.example/verify?token=T\n|0|t\n");
}

TEST_F(OutboxTest, EnqueueChecksFirstAndStoresNothingWhenRefused) {
  struct Case {
    const char* what;
    void (*apply)(mail::OutgoingMail&);
    base::Error err;
  };
  // An empty base::Error means the mail is accepted. Each other case breaks exactly one rule and
  // names the error both check and enqueue must return.
  const std::vector<Case> cases = {
      {"fine", [](mail::OutgoingMail&) {}, {}},
      {"CRLF in recipient", [](mail::OutgoingMail& m) { m.recipient += "\r\nBcc: v@example.net"; }, mail::ErrBadAddress},
      {"two recipients", [](mail::OutgoingMail& m) { m.recipient += ",b@example.org"; }, mail::ErrBadAddress},
      {"NUL in body", [](mail::OutgoingMail& m) { m.body = std::string("a\0b", 3); }, mail::ErrBadText},
      {"body not UTF-8", [](mail::OutgoingMail& m) { m.body = "\xc3"; }, mail::ErrBadText},
      {"kind with space", [](mail::OutgoingMail& m) { m.kind = "verify email"; }, mail::ErrBadText},
      {"empty kind", [](mail::OutgoingMail& m) { m.kind.clear(); }, mail::ErrBadText},
  };
  for (const Case& c : cases) {
    mail::OutgoingMail m = kMail;
    c.apply(m);
    EXPECT_EQ(mail::check(m), c.err) << c.what;
    // enqueue returns the same error check gave, so a refused mail is rejected before anything is
    // written.
    base::Error err = run_task(mail::enqueue(*pool, m));
    if (c.err) {
      EXPECT_EQ(err, c.err) << c.what;
    } else {
      EXPECT_FALSE(err) << c.what << ": " << err.text();
    }
  }
  // One row in all: only the "fine" case was stored, and no refused case left a partial row.
  EXPECT_EQ(cluster->psql("SELECT count(*) FROM outbox").value, "1\n");
}

}  // namespace
