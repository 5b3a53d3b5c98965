// The pool against a real PostgreSQL server started for these tests.

#include "db/pool.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/pg_cluster.h"
#include "support/pg_suite.h"

namespace {

using std::chrono::system_clock;
using testsupport::PgCluster;

class PoolTest : public testsupport::PgClusterSuite {
 protected:
  static std::shared_ptr<db::Pool> open(const std::string& url, unsigned max = 4) {
    auto [pool, err] = db::Pool::open(url, {.max_connections = max});
    EXPECT_FALSE(err) << err.text();
    return pool;
  }
};

// A URL where nothing listens.
const std::string kDeadUrl = "postgres://postgres@127.0.0.1:1/members?sslmode=disable";

TEST_F(PoolTest, OpensWithoutConnectingAndFailsPerOperation) {
  auto pool = open(kDeadUrl);
  EXPECT_EQ(pool->stats().connects, 0u);
  int32_t one = 0;
  for (int i = 1; i <= 2; ++i) {
    base::Error err = pool->query_row("SELECT 1").scan(one);
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find("127.0.0.1"), std::string::npos) << err.text();
    EXPECT_EQ(err.text().find('\n'), std::string::npos) << "one log line: " << err.text();
    EXPECT_EQ(pool->stats().connects, static_cast<uint64_t>(i));  // a fresh attempt each time
    EXPECT_EQ(pool->stats().open, 0u);
  }
  EXPECT_TRUE(pool->exec("SELECT 1"));
  EXPECT_TRUE(pool->query("SELECT 1").err());

  auto [none, err] = db::Pool::open(cluster->url(), {.max_connections = 0});
  EXPECT_TRUE(err);
  EXPECT_EQ(none, nullptr);
}

TEST_F(PoolTest, NoRowsIsOneDistinctError) {
  auto pool = open(cluster->url());
  int32_t id = 7;
  base::Error err = pool->query_row("SELECT id FROM accounts WHERE id = $1", {-1}).scan(id);
  EXPECT_EQ(err, db::ErrNoRows);
  EXPECT_EQ(err.text(), "sql: no rows in result set");
  EXPECT_EQ(id, 7);
  EXPECT_FALSE(base::Error::make("sql: no rows in result set") == db::ErrNoRows);
}

TEST_F(PoolTest, ConvertsColumns) {
  auto pool = open(cluster->url());
  int32_t i32 = 0;
  int64_t i64 = 0;
  std::string text, bytes = "stale";
  bool flag = false;
  system_clock::time_point when;
  base::Error err =
      pool->query_row(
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
  ASSERT_FALSE(pool->query_row("SELECT '\\x00ff41'::bytea").scan(db::Bytes{raw}));
  EXPECT_EQ(raw, std::string("\0\xff" "A", 3));

  struct Failing {
    const char* sql;
    const char* why;
  };
  for (const Failing& f : {Failing{"SELECT 2147483648::bigint", "out of range"},
                           Failing{"SELECT NULL::int", "NULL"},
                           Failing{"SELECT 'abc'", "not an integer"}}) {
    int32_t v = 5;
    base::Error e = pool->query_row(f.sql).scan(v);
    ASSERT_TRUE(e) << f.sql;
    EXPECT_NE(e.text().find(f.why), std::string::npos) << f.sql << ": " << e.text();
  }
  std::string s = "kept";
  EXPECT_TRUE(pool->query_row("SELECT NULL::text").scan(s));
  EXPECT_TRUE(pool->query_row("SELECT NULL::timestamptz").scan(when));
  EXPECT_TRUE(pool->query_row("SELECT 1, 2").scan(i32)) << "column count must match";
}

TEST_F(PoolTest, ParametersArriveIntact) {
  auto pool = open(cluster->url());
  const std::string big(1 << 20, 'x');
  const std::vector<std::string> values = {
      "'; DROP TABLE accounts; --", "a\"b\\c$1", "", "Zoë 🙂 ñ 中文", big};
  for (const std::string& v : values) {
    std::string back;
    int32_t length = 0;
    base::Error err =
        pool->query_row("SELECT $1::text, char_length($1::text)", {v}).scan(back, length);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(back, v);
    EXPECT_EQ(static_cast<size_t>(length),
              std::count_if(v.begin(), v.end(), [](char c) { return (c & 0xC0) != 0x80; }));
  }
  bool is_null = false;
  ASSERT_FALSE(pool->query_row("SELECT $1::text IS NULL", {nullptr}).scan(is_null));
  EXPECT_TRUE(is_null);
  EXPECT_EQ(cluster->psql("SELECT count(*) FROM accounts").value, "0\n") << "table still there";

  // PostgreSQL text cannot hold NUL: refused rather than cut short.
  EXPECT_TRUE(pool->query_row("SELECT $1::text", {std::string("a\0b", 3)}).err());
}

TEST_F(PoolTest, ServerErrorsCarryPrefixStateAndConstraint) {
  auto pool = open(cluster->url());
  db::Row bad = pool->query_row("SELEC 1");
  ASSERT_TRUE(bad.err());
  EXPECT_EQ(bad.err().text().rfind("pq: syntax error", 0), 0u) << bad.err().text();
  EXPECT_EQ(bad.server_error().sqlstate, "42601");

  const char* insert =
      "INSERT INTO accounts (username, password, firstname, lastname, email, created) "
      "VALUES ($1, 'h', 'f', 'l', $2, NOW()) RETURNING id";
  int32_t id = 0;
  ASSERT_FALSE(pool->query_row(insert, {"dup", "dup@example.com"}).scan(id));
  db::Row again = pool->query_row(insert, {"dup", "other@example.com"});
  EXPECT_EQ(again.server_error().sqlstate, "23505");
  EXPECT_EQ(again.server_error().constraint, "accounts_username_key");
  EXPECT_EQ(again.scan(id), again.err()) << "the row read gives the statement's error";
  EXPECT_FALSE(pool->exec("DELETE FROM accounts WHERE id = $1", {id}));
}

TEST_F(PoolTest, CursorStreamsRowsAndReleasesItsConnection) {
  auto pool = open(cluster->url(), 1);
  {
    db::Rows rows = pool->query("SELECT g, 'r' || g FROM generate_series(1, $1::int) g", {5});
    ASSERT_FALSE(rows.err()) << rows.err().text();
    std::vector<int32_t> seen;
    while (rows.next()) {
      int32_t n = 0;
      std::string label;
      ASSERT_FALSE(rows.scan(n, label));
      EXPECT_EQ(label, std::string("r").append(std::to_string(n)));
      seen.push_back(n);
    }
    EXPECT_EQ(seen, (std::vector<int32_t>{1, 2, 3, 4, 5}));
    EXPECT_FALSE(rows.next());
    EXPECT_FALSE(rows.stream_err());
  }
  EXPECT_EQ(pool->stats().idle, 1u);

  // Left early, a short remainder is read off; a long one costs the connection instead.
  for (int total : {50, 100000}) {
    db::Rows rows = pool->query("SELECT g FROM generate_series(1, $1::int) g", {total});
    ASSERT_TRUE(rows.next());
    rows.close();
    int32_t one = 0;
    ASSERT_FALSE(pool->query_row("SELECT 1").scan(one)) << "the only connection came back";
  }

  db::Rows empty = pool->query("SELECT id FROM accounts WHERE id = -1");
  EXPECT_FALSE(empty.err());
  EXPECT_FALSE(empty.next());

  db::Rows broken = pool->query("SELECT * FROM no_such_table");
  ASSERT_TRUE(broken.err());
  EXPECT_EQ(broken.server_error().sqlstate, "42P01");
  EXPECT_FALSE(broken.next());

  // An error after some rows ends the stream; the rows before it were served.
  db::Rows partial = pool->query("SELECT 10 / (3 - g) FROM generate_series(1, 5) g");
  ASSERT_FALSE(partial.err()) << partial.err().text();
  int served = 0;
  while (partial.next()) ++served;
  EXPECT_EQ(served, 2);
  EXPECT_TRUE(partial.stream_err());
}

TEST_F(PoolTest, ConnectionInsideATransactionIsNotReused) {
  auto pool = open(cluster->url(), 1);
  ASSERT_FALSE(pool->exec("BEGIN"));
  EXPECT_EQ(pool->stats().open, 0u);
  EXPECT_FALSE(pool->exec("SELECT 1"));
  EXPECT_EQ(cluster->psql("SELECT count(*) FROM pg_stat_activity WHERE state LIKE 'idle in%'").value,
            "0\n");
}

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
            pool->query_row("SELECT $1::int FROM pg_sleep(0.01)", {t * 100 + i}).scan(back);
        if (!err && back == t * 100 + i) ++ok;
        unsigned open_now = pool->stats().open;
        unsigned prev = peak.load();
        while (open_now > prev && !peak.compare_exchange_weak(prev, open_now)) {
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 60);
  EXPECT_LE(peak.load(), kMax);
  EXPECT_LE(pool->stats().connects, kMax);
  EXPECT_EQ(pool->stats().waiting, 0u);
}

TEST_F(PoolTest, RecoversWhenTheServerComesBack) {
  auto pool = open(cluster->url());
  int32_t one = 0;
  ASSERT_FALSE(pool->query_row("SELECT 1").scan(one));
  ASSERT_FALSE(cluster->stop());
  base::Error down = pool->query_row("SELECT 1").scan(one);
  EXPECT_TRUE(down);
  EXPECT_NE(down, db::ErrNoRows);
  ASSERT_FALSE(cluster->start());
  // The idle connection from before the restart is found dead and replaced, unseen.
  base::Error back = pool->query_row("SELECT 1").scan(one);
  EXPECT_FALSE(back) << back.text();
  EXPECT_EQ(one, 1);
}

TEST_F(PoolTest, ConnectTimeoutBoundsAnUnansweringServer) {
  auto [pool, err] = db::Pool::open(cluster->url(), {.connect_timeout = std::chrono::seconds(1)});
  ASSERT_FALSE(err);
  ASSERT_FALSE(cluster->pause());
  auto started = std::chrono::steady_clock::now();
  base::Error hung = pool->exec("SELECT 1");
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(cluster->resume());
  EXPECT_TRUE(hung);
  EXPECT_LT(took, std::chrono::seconds(20)) << "bounded, not forever";
  EXPECT_FALSE(pool->exec("SELECT 1"));
}

// The client's TLS default: required unless the URL or PGSSLMODE says otherwise.
TEST_F(PoolTest, RequiresTlsUnlessToldOtherwise) {
  auto plain = open(cluster->url_without_sslmode());
  base::Error refused = plain->exec("SELECT 1");
  ASSERT_TRUE(refused);
  EXPECT_NE(refused.text().find("SSL"), std::string::npos) << refused.text();

  ASSERT_EQ(setenv("PGSSLMODE", "disable", 1), 0);
  auto from_env = open(cluster->url_without_sslmode());
  unsetenv("PGSSLMODE");
  EXPECT_FALSE(from_env->exec("SELECT 1"));

  auto [tls, err] = PgCluster::create({.migrate = false, .tls = true});
  ASSERT_FALSE(err) << err.text();
  struct Case {
    std::string url;
    bool encrypted;
  };
  for (const Case& c : {Case{tls->url_without_sslmode(), true}, Case{tls->url(), false}}) {
    auto pool = open(c.url);
    bool ssl = !c.encrypted;
    base::Error e =
        pool->query_row("SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()").scan(ssl);
    ASSERT_FALSE(e) << c.url << ": " << e.text();
    EXPECT_EQ(ssl, c.encrypted) << c.url;
  }
}

}  // namespace
