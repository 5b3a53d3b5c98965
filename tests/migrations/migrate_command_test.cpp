// `members -migrate` and the start-up check of the schema, through the real executable.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "db/migrate.h"
#include "support/eventually.h"
#include "support/pg_cluster.h"
#include "support/server_process.h"

namespace ts = testsupport;
using testsupport::PgCluster;

namespace {

namespace fs = std::filesystem;

// The migration files of the repository, by version, sorted.
std::vector<std::string> repository_versions() {
  // Stems of the .sql files, such as a name starting "0009_". They are sorted as text, and front()
  // and back() are used as the oldest and newest.
  std::vector<std::string> v;
  for (const auto& e : fs::directory_iterator(ts::source_dir() + "/db/migrations")) {
    if (e.path().extension() == ".sql") v.push_back(e.path().stem().string());
  }
  std::sort(v.begin(), v.end());
  return v;
}

// The part before the first '_'; the whole string if there is none.
std::string number(const std::string& version) { return version.substr(0, version.find('_')); }

// With migrated false the database has no schema. A failed create returns null, which each caller
// ASSERTs on.
std::unique_ptr<PgCluster> cluster(bool migrated) {
  testsupport::PgClusterOptions o;
  o.migrate = migrated;
  auto [c, err] = PgCluster::create(o);
  EXPECT_FALSE(err) << err.text();
  return std::move(c);
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  // The search resumes one past each match, so overlapping occurrences are counted too.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::string recorded(const PgCluster& pg) {
  // Prints "total|distinct". The two being equal means no version was recorded twice.
  auto [rows, err] = pg.psql("SELECT count(*), count(DISTINCT version) FROM schema_migrations");
  EXPECT_FALSE(err) << err.text();
  return rows;
}

// The settings a production start needs besides the database.
std::map<std::string, std::string> production_env(const std::string& url) {
  return {{"DATABASE_URL", url},
          {"SESSION_KEY", "0123456789abcdef"},
          {"STRIPE_WEBHOOK_SECRET", "whsec_test"},
          {"STRIPE_SECRET_KEY", "sk_test"}};
}

TEST(MigrateCommand, MigratesAnEmptyDatabaseThenFindsItCurrent) {
  auto pg = cluster(false);
  ASSERT_TRUE(pg);
  const auto versions = repository_versions();

  ts::RunResult first = ts::run_to_exit({"-migrate"}, {{"DATABASE_URL", pg->url()}}, std::chrono::seconds(60));
  EXPECT_EQ(first.status, 0) << first.err;
  // Each migration is reported exactly once, and the closing line names the newest number.
  for (const std::string& v : versions) EXPECT_EQ(count(first.err, "Applied migration " + v + "\n"), 1u) << v;
  EXPECT_NE(first.err.find("the database schema is at " + number(versions.back())), std::string::npos) << first.err;
  // Migrating is all the command does.
  EXPECT_EQ(first.err.find("Hello"), std::string::npos) << first.err;
  const std::string n = std::to_string(versions.size());
  EXPECT_EQ(recorded(*pg), n + "|" + n + "\n");

  ts::RunResult again = ts::run_to_exit({"-migrate"}, {{"DATABASE_URL", pg->url()}}, std::chrono::seconds(60));
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(count(again.err, "Applied migration"), 0u) << again.err;
  EXPECT_NE(again.err.find("nothing to apply"), std::string::npos) << again.err;
  EXPECT_EQ(recorded(*pg), n + "|" + n + "\n");
}

TEST(MigrateCommand, TwoAtTheSameMomentApplyEachMigrationOnce) {
  auto pg = cluster(false);
  ASSERT_TRUE(pg);
  const auto versions = repository_versions();
  auto run = [&] { return ts::run_to_exit({"-migrate"}, {{"DATABASE_URL", pg->url()}}, std::chrono::seconds(120)); };
  auto a = std::async(std::launch::async, run);
  auto b = std::async(std::launch::async, run);
  ts::RunResult ra = a.get(), rb = b.get();
  EXPECT_EQ(ra.status, 0) << ra.err;
  EXPECT_EQ(rb.status, 0) << rb.err;
  // Together the two runs applied each version once: the combined count of lines equals the number
  // of files.
  EXPECT_EQ(count(ra.err + rb.err, "Applied migration"), versions.size()) << ra.err << rb.err;
  const std::string n = std::to_string(versions.size());
  EXPECT_EQ(recorded(*pg), n + "|" + n + "\n");
  auto state = db::check_schema(pg->url());
  ASSERT_FALSE(state.err) << state.err.text();
  EXPECT_TRUE(state.value.current()) << state.value.describe();
}

TEST(MigrateCommand, WaitsForARunnerHoldingTheLock) {
  auto pg = cluster(false);
  ASSERT_TRUE(pg);
  // Another runner in the middle of its work: the lock is held by a session that sleeps.
  auto holder = std::async(std::launch::async, [&] {
    // Takes the advisory lock keyed by hashtext('schema_migrations') and sleeps 1.5 s. The lock is
    // released when that psql session ends.
    return pg->psql("SELECT pg_advisory_lock(hashtext('schema_migrations')), pg_sleep(1.5)");
  });
  // Wait until the lock is taken before starting the command.
  ASSERT_TRUE(ts::eventually([&] {
    // One granted advisory lock means the holder has it, so the command cannot win the race to
    // take it first.
    return pg->psql("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND granted").value == "1\n";
  }));
  auto started = std::chrono::steady_clock::now();
  ts::RunResult r = ts::run_to_exit({"-migrate"}, {{"DATABASE_URL", pg->url()}}, std::chrono::seconds(60));
  EXPECT_EQ(r.status, 0) << r.err;
  // The command finished no sooner than 500 ms after starting, so it waited for the holder instead
  // of running alongside it.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
  EXPECT_NE(r.err.find("Waiting for another run of the migrations to finish"), std::string::npos) << r.err;
  EXPECT_FALSE(holder.get().err);
}

TEST(MigrateCommand, FailsWithTheReason) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string says;
  };
  // Without DATABASE_URL the command fails before connecting. Port 1 makes the connection itself
  // fail; either way it exits with status 1.
  const Case cases[] = {
      {{}, "DATABASE_URL is missing"},
      {{{"DATABASE_URL", "postgres://postgres@127.0.0.1:1/members?sslmode=disable"}}, "Migrating failed: "},
  };
  for (const Case& c : cases) {
    ts::RunResult r = ts::run_to_exit({"-migrate"}, c.env, std::chrono::seconds(30));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

// Accounts that already share an address in different letter case stop the migration that
// makes addresses unique whatever their case, before it changes anything, and it names their
// ids; once the owner has given one of them another address, it goes through.
TEST(MigrateCommand, AddressesSharedInDifferentCaseStopTheMigrationWithTheirIds) {
  auto pg = cluster(false);
  ASSERT_TRUE(pg);
  auto all = db::embedded_migrations();
  size_t before = 0;
  while (before < all.size() && number(std::string(all[before].version)) < "0009") ++before;
  ASSERT_LT(before, all.size());
  auto [applied, err] = db::migrate(pg->url(), all.first(before));
  ASSERT_FALSE(err) << err.text();
  auto sql = [&](const std::string& statement) {
    auto [rows, e] = pg->psql(statement);
    EXPECT_FALSE(e) << e.text() << " in " << statement;
    return rows;
  };
  // 11 and 12, as well as 16, 17 and 18, differ only in case. 14 and 15 share the empty address,
  // and 13 is unique.
  sql("INSERT INTO accounts (id, username, password, firstname, lastname, email) VALUES "
      "(11, 'ann', 'x', 'A', 'N', 'Ann@Example.com'), (12, 'anne', 'x', 'A', 'N', 'ann@example.COM'), "
      "(13, 'bob', 'x', 'B', 'O', 'bob@example.com'), (14, 'cy', 'x', 'C', 'Y', ''), (15, 'di', 'x', 'D', 'I', ''), "
      "(16, 'ed', 'x', 'E', 'D', 'ED@x.org'), (17, 'eddy', 'x', 'E', 'D', 'ed@x.org'), "
      "(18, 'edd', 'x', 'E', 'D', 'Ed@X.org')");
  const std::string rows_before = sql("SELECT id, email FROM accounts ORDER BY id");
  const std::string recorded_before = recorded(*pg);

  ts::RunResult refused = ts::run_to_exit({"-migrate"}, {{"DATABASE_URL", pg->url()}}, std::chrono::seconds(60));
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_NE(refused.err.find("accounts sharing an e-mail address in different letter case"), std::string::npos)
      << refused.err;
  // Only the case-duplicate groups are named, joined by "; ". The shared empty addresses of 14 and
  // 15 do not count.
  EXPECT_NE(refused.err.find("11, 12; 16, 17, 18"), std::string::npos) << refused.err;
  // The refusal happened before any change: rows, recorded versions and the index are as they
  // were.
  EXPECT_EQ(sql("SELECT id, email FROM accounts ORDER BY id"), rows_before) << "nothing rewritten";
  EXPECT_EQ(recorded(*pg), recorded_before);
  EXPECT_EQ(sql("SELECT count(*) FROM pg_indexes WHERE indexname = 'accounts_email_lower_key'"), "0\n");

  sql("UPDATE accounts SET email = 'anne@example.net' WHERE id = 12");
  // Giving 17 and 18 the empty address resolves them too, so several accounts may share an empty
  // address.
  sql("UPDATE accounts SET email = '' WHERE id IN (17, 18)");
  ts::RunResult through = ts::run_to_exit({"-migrate"}, {{"DATABASE_URL", pg->url()}}, std::chrono::seconds(60));
  EXPECT_EQ(through.status, 0) << through.err;
  EXPECT_TRUE(pg->psql("INSERT INTO accounts (username, password, firstname, lastname, email) "
                       "VALUES ('fay', 'x', 'F', 'A', 'BOB@EXAMPLE.COM')").err)
      << "one address whatever its case";
}

// A database left at the first migration by an older server.
std::unique_ptr<PgCluster> behind_cluster() {
  auto pg = cluster(false);
  if (!pg) return pg;
  // Only the first embedded migration is applied, so the schema is at front() while the server
  // needs back().
  auto [applied, err] = db::migrate(pg->url(), db::embedded_migrations().first(1));
  EXPECT_FALSE(err) << err.text();
  return pg;
}

TEST(StartUp, InDevelopmentSaysTheSchemaIsBehindAndServes) {
  auto pg = behind_cluster();
  ASSERT_TRUE(pg);
  const auto versions = repository_versions();
  ts::ServerConfig config;
  config.env = {{"DATABASE_URL", pg->url()}, {"SESSION_KEY", "0123456789abcdef"}};
  // No production flag and no production settings, so the server starts in development despite the
  // old schema.
  ts::ServerProcess server(config);
  ASSERT_TRUE(server.running()) << server.log();
  const std::string line = "the database schema is at " + number(versions.front()) + ", this server needs " +
                           number(versions.back()) + ": run members -migrate";
  // The behind schema is reported exactly once, with both numbers and the command to run.
  EXPECT_EQ(server.count_lines(line), 1u) << server.log();
}

TEST(StartUp, SaysNothingWhenTheSchemaIsCurrent) {
  auto pg = cluster(true);
  ASSERT_TRUE(pg);
  ts::ServerConfig config;
  config.env = {{"DATABASE_URL", pg->url()}, {"SESSION_KEY", "0123456789abcdef"}};
  ts::ServerProcess server(config);
  ASSERT_TRUE(server.running()) << server.log();
  EXPECT_EQ(server.log().find("schema"), std::string::npos) << server.log();
}

TEST(StartUp, InProductionRefusesASchemaBehind) {
  auto pg = behind_cluster();
  ASSERT_TRUE(pg);
  const auto versions = repository_versions();
  // A free port for the production address keeps the start from failing on a bind before the
  // schema check.
  ts::RunResult r = ts::run_to_exit({"-production", "-prodaddr=127.0.0.1:" + std::to_string(ts::free_port())},
                                    production_env(pg->url()), std::chrono::seconds(30));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("this server needs " + number(versions.back()) + ": run members -migrate"), std::string::npos)
      << r.err;
}

TEST(StartUp, ANewerSchemaIsReportedButServed) {
  auto pg = cluster(true);
  ASSERT_TRUE(pg);
  // A version this server's files lack, recorded as if by a newer server.
  ASSERT_FALSE(pg->psql("INSERT INTO schema_migrations (version) VALUES ('9999_from_a_newer_server')").err);
  ts::ServerConfig config;
  config.env = {{"DATABASE_URL", pg->url()}, {"SESSION_KEY", "0123456789abcdef"}};
  ts::ServerProcess server(config);
  ASSERT_TRUE(server.running()) << server.log();
  // The unknown version is named in the log, yet the server keeps running.
  EXPECT_TRUE(server.wait_for_log("9999_from_a_newer_server unknown here")) << server.log();
}

}  // namespace
