// Statements sent together on one connection (Pool::query_pipelined) against a real
// PostgreSQL server: each gives its own rows or its own error, in order, and the deadline, a
// broken connection and an unreachable server fail what has no answer.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "db/pool.h"
#include "db/pool_suite.h"
#include "support/pg_cluster.h"

namespace {

using dbtest::PoolTest;
using dbtest::run_task;
using namespace std::chrono_literals;

// A URL where nothing listens.
const std::string kNoServerUrl = "postgres://postgres@127.0.0.1:1/members?sslmode=disable";

std::vector<db::Rows> pipelined(db::Pool& pool, std::vector<db::Query> queries) {
  return run_task(pool.query_pipelined(std::move(queries)));
}

// The integers of one column, every row.
std::vector<int32_t> ints(db::Rows& rows) {
  std::vector<int32_t> out;
  while (rows.next()) {
    int32_t v = 0;
    if (rows.scan(v)) return {-1};
    out.push_back(v);
  }
  return out;
}

// Good statements around failing ones: each failure stays with its statement, with the
// named and the unnamed (unprepared) protocol alike, and the connection serves on.
TEST_F(PoolTest, PipelinedStatementsFailAlone) {
  for (const bool prepared : {true, false}) {
    SCOPED_TRACE(prepared ? "prepared" : "unprepared");
    auto pool = open(cluster->url(), {.max_connections = 1, .prepared = prepared});
    struct Case {
      db::Query query;
      std::vector<int32_t> want;  // the rows, when it succeeds
      std::string sqlstate;       // else the server's code ("" for the client's own errors)
      base::Error err;            // or the client's error
    };
    const std::string nul("a\0b", 3);
    std::vector<Case> cases = {
        {{"SELECT $1::int + 1", db::args(41)}, {42}, "", {}},
        {{"SELECT 1 / $1::int", db::args(0)}, {}, "22012", {}},  // division by zero
        {{"SELECT g FROM generate_series(1, $1::int) g", db::args(3)}, {1, 2, 3}, "", {}},
        {{"SELECT nothing FROM no_such_table", {}}, {}, "42P01", {}},  // refused when parsed
        {{"SELECT length($1)", db::args(nul)}, {}, "", {}},             // cannot be sent
        {{"SELECT g FROM generate_series(1, 5) g", {}, 4}, {}, "", db::ErrTooManyRows},
        {{"INSERT INTO accounts (id) VALUES (NULL)", {}}, {}, "23502", {}},  // not null
        {{"SELECT id FROM accounts WHERE id = $1", db::args(-1)}, {}, "", {}},  // no row
        {{"SELECT $1::int * 2", db::args(21)}, {42}, "", {}},
    };
    std::vector<db::Query> queries;
    for (const Case& c : cases) queries.push_back(c.query);
    // Twice: the second time every statement is prepared already (when prepared).
    for (int round = 0; round < 2; ++round) {
      std::vector<db::Rows> got = pipelined(*pool, queries);
      ASSERT_EQ(got.size(), cases.size());
      for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(std::string(cases[i].query.sql));
        const Case& c = cases[i];
        if (!c.sqlstate.empty()) {
          ASSERT_TRUE(got[i].err());
          EXPECT_EQ(got[i].server_error().sqlstate, c.sqlstate) << got[i].err().text();
          EXPECT_EQ(got[i].err().text().rfind("pq: ", 0), 0u) << got[i].err().text();
        } else if (c.err) {
          EXPECT_EQ(got[i].err(), c.err) << got[i].err().text();
        } else if (c.query.sql == "SELECT length($1)") {
          EXPECT_TRUE(got[i].err());
          EXPECT_TRUE(got[i].server_error().sqlstate.empty());
        } else {
          EXPECT_FALSE(got[i].err()) << got[i].err().text();
          EXPECT_EQ(ints(got[i]), c.want);
        }
        if (got[i].err()) {
          EXPECT_EQ(got[i].size(), 0u);
          EXPECT_FALSE(got[i].next());
        }
      }
    }
    db::PoolStats s = pool->stats();
    EXPECT_EQ(s.connects, 1u) << "one connection served both rounds";
    EXPECT_EQ(s.idle, 1u);
    int32_t one = 0;
    EXPECT_FALSE(run_task(pool->query_row("SELECT 1")).scan(one));
    EXPECT_EQ(one, 1);
  }
}

// Each statement is its own transaction: a failure does not undo the writes around it, and
// later statements see earlier ones' writes.
TEST_F(PoolTest, PipelinedStatementsCommitEachOnTheirOwn) {
  auto pool = open(cluster->url());
  ASSERT_FALSE(run_task(pool->exec("CREATE TABLE IF NOT EXISTS pipelined (v int PRIMARY KEY)")));
  ASSERT_FALSE(run_task(pool->exec("TRUNCATE pipelined")));
  std::vector<db::Rows> got = pipelined(
      *pool, {{"INSERT INTO pipelined VALUES ($1)", db::args(1)},
              {"INSERT INTO pipelined VALUES ($1)", db::args(1)},  // duplicate key
              {"INSERT INTO pipelined VALUES ($1)", db::args(2)},
              {"SELECT v FROM pipelined ORDER BY v", {}}});
  ASSERT_EQ(got.size(), 4u);
  EXPECT_FALSE(got[0].err());
  EXPECT_EQ(got[1].server_error().sqlstate, "23505");
  EXPECT_FALSE(got[2].err());
  EXPECT_EQ(ints(got[3]), (std::vector<int32_t>{1, 2}));
  EXPECT_FALSE(run_task(pool->exec("DROP TABLE pipelined")));
}

// Many statements at once (more than fit one socket buffer, parameters and answers alike),
// and a batch of none, which takes no connection.
TEST_F(PoolTest, PipelinedBatchesLargeAndEmpty) {
  auto pool = open(cluster->url(), 1);
  EXPECT_TRUE(pipelined(*pool, {}).empty());
  EXPECT_EQ(pool->stats().connects, 0u);
  const std::string big(20000, 'x');
  std::vector<db::Query> queries;
  for (int i = 0; i < 200; ++i) {
    queries.push_back({"SELECT $1::int, length($2), repeat('y', 5000)", db::args(i, big)});
  }
  std::vector<db::Rows> got = pipelined(*pool, queries);
  ASSERT_EQ(got.size(), queries.size());
  for (int i = 0; i < 200; ++i) {
    db::Rows& r = got[static_cast<size_t>(i)];
    int32_t n = -1, length = 0;
    std::string ys;
    ASSERT_TRUE(r.next()) << i << ": " << r.err().text();
    ASSERT_FALSE(r.scan(n, length, ys)) << i;
    EXPECT_EQ(n, i);
    EXPECT_EQ(length, 20000);
    EXPECT_EQ(ys.size(), 5000u);
  }
  EXPECT_EQ(pool->stats().statements, 200u);
}

// The statement timeout bounds the batch: answers that came keep their rows, the rest fail
// with ErrStatementTimeout, the connection is dropped and the pool goes on.
TEST_F(PoolTest, PipelinedBatchIsBoundedByTheStatementTimeout) {
  auto pool = open(cluster->url(), {.max_connections = 1, .statement_timeout = 300ms});
  ASSERT_FALSE(run_task(pool->exec("SELECT 1")));
  std::vector<db::Rows> got = pipelined(
      *pool, {{"SELECT 1", {}}, {"SELECT 2 FROM pg_sleep(5)", {}}, {"SELECT 3", {}}});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(ints(got[0]), std::vector<int32_t>{1});
  EXPECT_EQ(got[1].err(), db::ErrStatementTimeout) << got[1].err().text();
  EXPECT_EQ(got[2].err(), db::ErrStatementTimeout) << got[2].err().text();
  db::PoolStats s = pool->stats();
  EXPECT_EQ(s.statement_timeouts, 1u);
  EXPECT_EQ(s.open, 0u) << "the connection was dropped, its slot freed";
  int32_t one = 0;
  EXPECT_FALSE(run_task(pool->query_row("SELECT 1")).scan(one));
  EXPECT_EQ(one, 1);
}

// Outages: the backend ends mid-batch (the statements before keep their answers, the one
// that ended it has the server's word, the rest the connection's error), the server is down
// (every statement has the same error), and the server is back (the dead idle connection is
// replaced, unseen).
TEST_F(PoolTest, PipelinedBatchThroughOutages) {
  auto pool = open(cluster->url(), 1);
  std::vector<db::Rows> got = pipelined(*pool, {{"SELECT 1", {}},
                                                {"SELECT pg_terminate_backend(pg_backend_pid())::int", {}},
                                                {"SELECT 3", {}}});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(ints(got[0]), std::vector<int32_t>{1});
  ASSERT_TRUE(got[1].err());
  EXPECT_EQ(got[1].server_error().sqlstate, "57P01") << got[1].err().text();
  EXPECT_TRUE(got[2].err());
  EXPECT_EQ(pool->stats().open, 0u);

  ASSERT_FALSE(cluster->stop());
  got = pipelined(*pool, {{"SELECT 1", {}}, {"SELECT 2", {}}});
  ASSERT_EQ(got.size(), 2u);
  ASSERT_TRUE(got[0].err());
  EXPECT_EQ(got[0].err(), got[1].err());
  ASSERT_FALSE(cluster->start());
  got = pipelined(*pool, {{"SELECT 1", {}}, {"SELECT 2", {}}});
  EXPECT_EQ(ints(got[0]), std::vector<int32_t>{1});
  EXPECT_EQ(ints(got[1]), std::vector<int32_t>{2});

  auto dead = open(kNoServerUrl);
  got = pipelined(*dead, {{"SELECT 1", {}}, {"SELECT 2", {}}});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].err().text().find("127.0.0.1"), std::string::npos) << got[0].err().text();
  EXPECT_EQ(got[0].err(), got[1].err());
}

}  // namespace
