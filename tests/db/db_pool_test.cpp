// The pool against a real PostgreSQL server started for these tests: what it reads and
// converts, how it fails, and how it keeps its connections.

#include "db/pool.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "db/pool_suite.h"
#include "support/pg_cluster.h"

namespace {

using dbtest::PoolTest;
using dbtest::run_task;
using std::chrono::system_clock;
using testsupport::PgCluster;

// A URL where nothing listens.
const std::string kDeadUrl = "postgres://postgres@127.0.0.1:1/members?sslmode=disable";

// These wrappers drive one pool operation to completion through run_task, so each test reads as
// plain sequential calls.
db::Row row(db::Pool& pool, std::string_view sql, std::vector<db::Param> params = {}) {
  return run_task(pool.query_row(sql, std::move(params)));
}
base::Error exec(db::Pool& pool, std::string_view sql, std::vector<db::Param> params = {}) {
  return run_task(pool.exec(sql, std::move(params)));
}
db::Rows rows(db::Pool& pool, std::string_view sql, std::vector<db::Param> params = {},
              size_t max_rows = 10000) {
  return run_task(pool.query(sql, std::move(params), max_rows));
}

TEST_F(PoolTest, OpensWithoutConnectingAndFailsPerOperation) {
  // Opening succeeds even though nothing listens. Connecting happens per operation, and each
  // failure counts as a new attempt.
  auto pool = open(kDeadUrl);
  EXPECT_EQ(pool->stats().connects, 0u);
  int32_t one = 0;
  for (int i = 1; i <= 2; ++i) {
    base::Error err = row(*pool, "SELECT 1").scan(one);
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find("127.0.0.1"), std::string::npos) << err.text();
    EXPECT_EQ(err.text().find('\n'), std::string::npos) << "one log line: " << err.text();
    EXPECT_EQ(pool->stats().connects, static_cast<uint64_t>(i));  // a fresh attempt each time
    EXPECT_EQ(pool->stats().open, 0u);
  }
  EXPECT_TRUE(exec(*pool, "SELECT 1"));
  EXPECT_TRUE(rows(*pool, "SELECT 1").err());

  // A bound of zero connections is refused at open, giving a null pool and an error.
  auto [none, err] = db::Pool::open(cluster->url(), {.max_connections = 0});
  EXPECT_TRUE(err);
  EXPECT_EQ(none, nullptr);
}

TEST_F(PoolTest, NoRowsIsOneDistinctError) {
  auto pool = open(cluster->url());
  int32_t id = 7;
  base::Error err = row(*pool, "SELECT id FROM accounts WHERE id = $1", {-1}).scan(id);
  EXPECT_EQ(err, db::ErrNoRows);
  EXPECT_EQ(err.text(), "sql: no rows in result set");
  EXPECT_EQ(id, 7);
  // ErrNoRows compares by identity, not by text, so a new error with the same message is not
  // equal.
  EXPECT_FALSE(base::Error::make("sql: no rows in result set") == db::ErrNoRows);
}

TEST_F(PoolTest, ConvertsColumns) {
  auto pool = open(cluster->url());
  int32_t i32 = 0;
  int64_t i64 = 0;
  std::string text, bytes = "stale";
  bool flag = false;
  system_clock::time_point when;
  // Columns map to scan targets in order. A NULL read into db::Bytes empties it, while a NULL into
  // a plain string, timestamp or int fails below.
  base::Error err = row(*pool,
                        "SELECT -2147483648, 9000000000::bigint, 'trialing'::subscription_status, "
                        "NULL::text, true, '2024-05-01 12:34:56.789+02'::timestamptz")
                        .scan(i32, i64, text, db::Bytes{bytes}, flag, when);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(i32, INT32_MIN);
  EXPECT_EQ(i64, 9000000000);
  EXPECT_EQ(text, "trialing");
  EXPECT_EQ(bytes, "");
  EXPECT_TRUE(flag);
  EXPECT_EQ(system_clock::to_time_t(when), 1714559696);  // 10:34:56 UTC
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000, 789);

  std::string raw;
  // The hex bytea \x00ff41 decodes to the three bytes 0x00, 0xff and 'A'.
  ASSERT_FALSE(row(*pool, "SELECT '\\x00ff41'::bytea").scan(db::Bytes{raw}));
  EXPECT_EQ(raw, std::string("\0\xff" "A", 3));

  struct Failing {
    const char* sql;
    const char* why;
  };
  // 2147483648 fits bigint but not int32, NULL has no int value, and 'abc' has no digits. Each
  // error's text must name its reason.
  for (const Failing& f : {Failing{"SELECT 2147483648::bigint", "out of range"},
                           Failing{"SELECT NULL::int", "NULL"},
                           Failing{"SELECT 'abc'", "not an integer"}}) {
    int32_t v = 5;
    base::Error e = row(*pool, f.sql).scan(v);
    ASSERT_TRUE(e) << f.sql;
    EXPECT_NE(e.text().find(f.why), std::string::npos) << f.sql << ": " << e.text();
  }
  std::string s = "kept";
  EXPECT_TRUE(row(*pool, "SELECT NULL::text").scan(s));
  EXPECT_TRUE(row(*pool, "SELECT NULL::timestamptz").scan(when));
  EXPECT_TRUE(row(*pool, "SELECT 1, 2").scan(i32)) << "column count must match";
}

TEST_F(PoolTest, ParametersArriveIntact) {
  // Named and unnamed statements alike.
  for (bool prepared : {true, false}) {
    auto pool = open(cluster->url(), {.max_connections = 2, .prepared = prepared});
    // A 1 MiB value, plus texts with quotes, backslashes, $1 and multi-byte UTF-8, must all come
    // back byte for byte.
    const std::string big(1 << 20, 'x');
    const std::vector<std::string> values = {
        "'; DROP TABLE accounts; --", "a\"b\\c$1", "", "Zoë 🙂 ñ 中文", big};
    for (const std::string& v : values) {
      std::string back;
      int32_t length = 0;
      base::Error err =
          row(*pool, "SELECT $1::text, char_length($1::text)", {v}).scan(back, length);
      ASSERT_FALSE(err) << err.text();
      EXPECT_EQ(back, v);
      // char_length counts characters, so the expected count skips UTF-8 continuation bytes, those
      // of the form 10xxxxxx.
      EXPECT_EQ(static_cast<size_t>(length),
                std::count_if(v.begin(), v.end(), [](char c) { return (c & 0xC0) != 0x80; }));
    }
    bool is_null = false;
    ASSERT_FALSE(row(*pool, "SELECT $1::text IS NULL", {nullptr}).scan(is_null));
    EXPECT_TRUE(is_null);
    EXPECT_EQ(cluster->psql("SELECT count(*) FROM accounts").value, "0\n") << "table still there";

    // PostgreSQL text cannot hold NUL: refused rather than cut short.
    EXPECT_TRUE(row(*pool, "SELECT $1::text", {std::string("a\0b", 3)}).err());
  }
}

// Prepared statements are kept per connection, or never made for a transaction pooler.
TEST_F(PoolTest, PreparesOncePerConnectionOrNever) {
  for (bool prepared : {true, false}) {
    auto pool = open(cluster->url(), {.max_connections = 1, .prepared = prepared});
    for (int i = 0; i < 3; ++i) {
      int32_t back = 0;
      ASSERT_FALSE(row(*pool, "SELECT $1::int", {i}).scan(back));
      EXPECT_EQ(back, i);
    }
    int64_t kept = -1;
    ASSERT_FALSE(row(*pool, "SELECT count(*) FROM pg_prepared_statements").scan(kept));
    // With preparation on, two named statements remain: one for SELECT $1::int, shared by all
    // three calls, and one for the count query itself. With it off, there are none.
    EXPECT_EQ(kept, prepared ? 2 : 0) << "prepared=" << prepared;
    EXPECT_EQ(pool->stats().connects, 1u);
  }
}

TEST_F(PoolTest, ServerErrorsCarryPrefixStateAndConstraint) {
  auto pool = open(cluster->url());
  db::Row bad = row(*pool, "SELEC 1");
  ASSERT_TRUE(bad.err());
  // Server errors start with "pq: " and the server's message, and server_error() gives the
  // SQLSTATE, here 42601.
  EXPECT_EQ(bad.err().text().rfind("pq: syntax error", 0), 0u) << bad.err().text();
  EXPECT_EQ(bad.server_error().sqlstate, "42601");

  const char* insert =
      "INSERT INTO accounts (username, password, firstname, lastname, email, created) "
      "VALUES ($1, 'h', 'f', 'l', $2, NOW()) RETURNING id";
  int32_t id = 0;
  ASSERT_FALSE(row(*pool, insert, {"dup", "dup@example.com"}).scan(id));
  db::Row again = row(*pool, insert, {"dup", "other@example.com"});
  // 23505 is a unique violation, and constraint names the one the duplicate username hit.
  EXPECT_EQ(again.server_error().sqlstate, "23505");
  EXPECT_EQ(again.server_error().constraint, "accounts_username_key");
  EXPECT_EQ(again.scan(id), again.err()) << "the row read gives the statement's error";
  // Removes the row the first insert made, leaving accounts as it was.
  EXPECT_FALSE(exec(*pool, "DELETE FROM accounts WHERE id = $1", {id}));
}

TEST_F(PoolTest, QueryReadsEveryRowAndHoldsNoConnection) {
  auto pool = open(cluster->url(), 1);
  db::Rows five = rows(*pool, "SELECT g, 'r' || g FROM generate_series(1, $1::int) g", {5});
  ASSERT_FALSE(five.err()) << five.err().text();
  EXPECT_EQ(pool->stats().idle, 1u) << "back before the rows are read";
  EXPECT_EQ(five.size(), 5u);
  std::vector<int32_t> seen;
  while (five.next()) {
    int32_t n = 0;
    std::string label;
    ASSERT_FALSE(five.scan(n, label));
    std::string expected = "r";
    expected += std::to_string(n);
    EXPECT_EQ(label, expected);
    seen.push_back(n);
  }
  EXPECT_EQ(seen, (std::vector<int32_t>{1, 2, 3, 4, 5}));
  EXPECT_FALSE(five.next());

  db::Rows empty = rows(*pool, "SELECT id FROM accounts WHERE id = -1");
  EXPECT_FALSE(empty.err());
  EXPECT_FALSE(empty.next());

  db::Rows broken = rows(*pool, "SELECT * FROM no_such_table");
  ASSERT_TRUE(broken.err());
  EXPECT_EQ(broken.server_error().sqlstate, "42P01");
  EXPECT_FALSE(broken.next());

  // An error after some rows is the query's error: no shorter list.
  db::Rows partial = rows(*pool, "SELECT 10 / (3 - g) FROM generate_series(1, 5) g");
  // g reaches 3 on the third row, so 10 / 0 fails after two rows were produced. The whole query
  // then fails with 22012 and keeps no rows.
  ASSERT_TRUE(partial.err());
  EXPECT_EQ(partial.server_error().sqlstate, "22012");
  EXPECT_FALSE(partial.next());
  EXPECT_EQ(pool->stats().connects, 1u) << "a server error keeps the connection";

  // The bound on rows: up to it, all; past it, an error and the connection (mid-statement)
  // replaced.
  struct Case {
    int total;
    size_t max;
    bool ok;
  };
  // Exactly max rows is accepted. One more, or far more, gives ErrTooManyRows with no rows kept,
  // and the following row() shows the single slot was released.
  for (const Case& c : {Case{10, 10, true}, Case{11, 10, false}, Case{100000, 10, false}}) {
    db::Rows r = rows(*pool, "SELECT g FROM generate_series(1, $1::int) g", {c.total}, c.max);
    EXPECT_EQ(!r.err(), c.ok) << c.total << " rows, max " << c.max;
    if (!c.ok) {
      EXPECT_EQ(r.err(), db::ErrTooManyRows);
    }
    EXPECT_EQ(r.size(), c.ok ? static_cast<size_t>(c.total) : 0u);
    int32_t one = 0;
    ASSERT_FALSE(row(*pool, "SELECT 1").scan(one)) << "the only slot came back";
    EXPECT_EQ(pool->stats().open, 1u);
  }
}

TEST_F(PoolTest, ConnectionInsideATransactionIsNotReused) {
  auto pool = open(cluster->url(), 1);
  // BEGIN leaves the connection inside a transaction, so the pool drops it rather than keeping it
  // idle. Afterwards nothing is open, and the server shows no session idle in a transaction.
  ASSERT_FALSE(exec(*pool, "BEGIN"));
  EXPECT_EQ(pool->stats().open, 0u);
  EXPECT_FALSE(exec(*pool, "SELECT 1"));
  EXPECT_EQ(cluster->psql("SELECT count(*) FROM pg_stat_activity WHERE state LIKE 'idle in%'").value,
            "0\n");
}

// Threads, each with its own event loop, share the pool: the bound holds across them.
TEST_F(PoolTest, ConcurrentUseAboveTheBoundQueues) {
  constexpr unsigned kMax = 3;
  auto pool = open(cluster->url(), kMax);
  std::atomic<unsigned> peak{0};
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        int32_t back = 0;
        base::Error err =
            row(*pool, "SELECT $1::int FROM pg_sleep(0.01)", {t * 100 + i}).scan(back);
        if (!err && back == t * 100 + i) ++ok;
        unsigned open_now = pool->stats().open;
        unsigned prev = peak.load();
        // Raises peak to open_now unless another thread already stored a higher value. A failed
        // exchange reloads prev.
        while (open_now > prev && !peak.compare_exchange_weak(prev, open_now)) {
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 60);
  EXPECT_LE(peak.load(), kMax);
  db::PoolStats s = pool->stats();
  EXPECT_LE(s.connects, kMax);
  EXPECT_EQ(s.waiting, 0u);
  EXPECT_EQ(s.in_use, 0u);
  // Twelve threads against three connections must have queued at least once, with the wait time
  // recorded.
  EXPECT_GT(s.waits, 0u);
  EXPECT_GT(s.wait_time.count(), 0);
}

TEST_F(PoolTest, RecoversWhenTheServerComesBack) {
  auto pool = open(cluster->url());
  int32_t one = 0;
  ASSERT_FALSE(row(*pool, "SELECT 1").scan(one));
  ASSERT_FALSE(cluster->stop());
  base::Error down = row(*pool, "SELECT 1").scan(one);
  EXPECT_TRUE(down);
  // A stopped server must give a connection error, never ErrNoRows.
  EXPECT_NE(down, db::ErrNoRows);
  EXPECT_TRUE(rows(*pool, "SELECT 1").err());
  ASSERT_FALSE(cluster->start());
  // The idle connection from before the restart is found dead and replaced, unseen.
  base::Error back = row(*pool, "SELECT 1").scan(one);
  EXPECT_FALSE(back) << back.text();
  EXPECT_EQ(one, 1);
  EXPECT_FALSE(rows(*pool, "SELECT 1").err());
}

TEST_F(PoolTest, ConnectTimeoutBoundsAnUnansweringServer) {
  auto pool = open(cluster->url(), {.connect_timeout = std::chrono::seconds(1)});
  // While the server is paused and not answering, only the connect timeout can end the attempt.
  ASSERT_FALSE(cluster->pause());
  auto started = std::chrono::steady_clock::now();
  base::Error hung = exec(*pool, "SELECT 1");
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(cluster->resume());
  EXPECT_TRUE(hung);
  EXPECT_LT(took, std::chrono::seconds(20)) << "bounded, not forever";
  EXPECT_EQ(pool->stats().open, 0u);
  // After resume, the same pool connects again.
  EXPECT_FALSE(exec(*pool, "SELECT 1"));
}

// The client's TLS default: required unless the URL or PGSSLMODE says otherwise.
TEST_F(PoolTest, RequiresTlsUnlessToldOtherwise) {
  auto plain = open(cluster->url_without_sslmode());
  // The plain cluster's URL names no sslmode, so the required TLS fails with an error mentioning
  // SSL.
  base::Error refused = exec(*plain, "SELECT 1");
  ASSERT_TRUE(refused);
  EXPECT_NE(refused.text().find("SSL"), std::string::npos) << refused.text();

  ASSERT_EQ(setenv("PGSSLMODE", "disable", 1), 0);
  auto from_env = open(cluster->url_without_sslmode());
  // The environment is read when the pool opens, so unsetting it right after still leaves this
  // pool at disable.
  unsetenv("PGSSLMODE");
  EXPECT_FALSE(exec(*from_env, "SELECT 1"));

  auto [tls, err] = PgCluster::create({.migrate = false, .tls = true});
  ASSERT_FALSE(err) << err.text();
  struct Case {
    std::string url;
    bool encrypted;
  };
  // Against the TLS cluster, the URL without sslmode is encrypted by default, while url() names
  // its own sslmode and is not. ssl starts at the opposite value, so a scan that did nothing fails
  // the check.
  for (const Case& c : {Case{tls->url_without_sslmode(), true}, Case{tls->url(), false}}) {
    auto pool = open(c.url);
    bool ssl = !c.encrypted;
    base::Error e =
        row(*pool, "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()").scan(ssl);
    ASSERT_FALSE(e) << c.url << ": " << e.text();
    EXPECT_EQ(ssl, c.encrypted) << c.url;
    // Over TLS too, a large answer arrives whole (records the TLS layer holds are read).
    db::Rows many = rows(*pool, "SELECT repeat('x', 5000) || g FROM generate_series(1, 200) g");
    ASSERT_FALSE(many.err()) << c.url << ": " << many.err().text();
    EXPECT_EQ(many.size(), 200u);
    std::string big;
    ASSERT_FALSE(row(*pool, "SELECT repeat('y', 3000000)").scan(big));
    EXPECT_EQ(big.size(), 3000000u);
    // And statements sent together, their answers many TLS records long.
    std::vector<db::Query> batch;
    for (int32_t i = 0; i < 50; ++i) {
      batch.push_back({"SELECT repeat('z', 20000) || $1::int", db::args(i)});
    }
    // All 50 answers come back in order, each ending with its own parameter.
    std::vector<db::Rows> answers = run_task(pool->query_pipelined(std::move(batch)));
    ASSERT_EQ(answers.size(), 50u);
    for (int32_t i = 0; i < 50; ++i) {
      db::Rows& r = answers[static_cast<size_t>(i)];
      std::string text;
      ASSERT_TRUE(r.next()) << c.url << ": " << r.err().text();
      ASSERT_FALSE(r.scan(text));
      EXPECT_EQ(text, std::string(20000, 'z') + std::to_string(i));
    }
  }
}

}  // namespace
