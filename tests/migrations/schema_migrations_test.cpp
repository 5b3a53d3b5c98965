// The migrations built into the executable: applied to an empty database and to one holding
// rows of the first schema, a failing migration leaving nothing behind, names that collide
// once folded stopping the migration, and the comparison a serving process reports.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "db/migrate.h"
#include "support/pg_cluster.h"

namespace {

namespace fs = std::filesystem;
using testsupport::PgCluster;
using testsupport::PgClusterOptions;

// Starts a cluster whose database has none of the embedded migrations applied (migrate = false). A
// creation error is only a non-fatal expectation, so callers check the returned pointer before
// using it.
std::unique_ptr<PgCluster> empty_cluster() {
  PgClusterOptions o;
  o.migrate = false;
  auto [c, err] = PgCluster::create(o);
  EXPECT_FALSE(err) << err.text();
  return std::move(c);
}

// Runs one statement through psql and returns its output, with rows ending in a newline and
// columns separated by '|' as the expectations show. An error records a failure naming the
// statement but still returns, so the test goes on to its later checks.
std::string sql(const PgCluster& pg, const std::string& statement) {
  auto [rows, err] = pg.psql(statement);
  EXPECT_FALSE(err) << statement << ": " << err.text();
  return rows;
}

// Versions of the embedded migrations in embedded order, which is the order migrate() applies and
// reports them.
std::vector<std::string> all_versions() {
  std::vector<std::string> v;
  for (const db::Migration& m : db::embedded_migrations()) v.emplace_back(m.version);
  return v;
}

// All recorded versions, sorted and space-joined into one output line, so a test can compare it
// with joined() of the expected list.
std::string recorded(const PgCluster& pg) {
  return sql(pg, "SELECT string_agg(version, ' ' ORDER BY version) FROM schema_migrations");
}

// Joins with single spaces and appends the newline that psql output ends with; an empty vector
// gives just "\n".
std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : " ") + s;
  return out + "\n";
}

// The first n embedded migrations: the schema as an older server left it.
std::span<const db::Migration> first(size_t n) { return db::embedded_migrations().first(n); }

// The embedded list must match the .sql files of the source tree's db/migrations directory
// exactly. Both sides are sorted by path, each version equals the file's stem, and each body is
// byte-identical to the file.
TEST(EmbeddedMigrations, AreTheFilesOfTheRepositoryInOrder) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(std::string(MEMBERS_SOURCE_DIR) + "/db/migrations")) {
    if (e.path().extension() == ".sql") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  auto embedded = db::embedded_migrations();
  ASSERT_EQ(embedded.size(), files.size());
  // At least seven are required because later tests index into the list, such as index 3 for the
  // 0004 migration.
  ASSERT_GE(embedded.size(), 7u);
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(embedded[i].version, files[i].stem().string());
    // Binary mode keeps line endings untranslated, so the byte comparison with the embedded text
    // is exact.
    std::ifstream in(files[i], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(embedded[i].sql, text.str()) << files[i];
  }
}

// With three known versions, the cases show that the order of applied versions does not matter. A
// database is behind when any known version is missing, even if the newest is present, as in
// {0001_a, 0003_c}. It is ahead when it holds a version not in the known list, and it can be both
// at once. describe() names versions by their four-digit prefix, except that unknown ones are
// given in full.
TEST(CompareSchema, DescribesWhereTheDatabaseStands) {
  const db::Migration known[] = {{"0001_a", ""}, {"0002_b", ""}, {"0003_c", ""}};
  struct Case {
    std::vector<std::string> applied;
    bool behind, ahead;
    std::string line;
  };
  const Case cases[] = {
      {{"0001_a", "0002_b", "0003_c"}, false, false, "the database schema is at 0003, as this server needs"},
      {{"0003_c", "0001_a", "0002_b"}, false, false, "the database schema is at 0003, as this server needs"},
      {{"0001_a"}, true, false, "the database schema is at 0001, this server needs 0003: run members -migrate"},
      {{}, true, false, "the database has no schema yet, this server needs 0003: run members -migrate"},
      {{"0001_a", "0003_c"}, true, false, "the database schema lacks 0002, which this server needs: run members -migrate"},
      {{"0001_a", "0002_b", "0003_c", "0004_d"}, false, true,
       "the database schema is at 0004, newer than this server's 0003 (0004_d unknown here)"},
      {{"0001_a", "0004_d"}, true, true,
       "the database schema lacks 0002, 0003, which this server needs, and holds 0004_d, which this server does "
       "not know: run members -migrate"},
  };
  for (const Case& c : cases) {
    // Labels each case's failures with its applied list.
    SCOPED_TRACE(joined(c.applied));
    db::SchemaState s = db::compare_schema(c.applied, known);
    EXPECT_EQ(s.behind(), c.behind);
    EXPECT_EQ(s.ahead(), c.ahead);
    EXPECT_EQ(s.current(), !c.behind && !c.ahead);
    // needed is always the last known version, whatever the database holds.
    EXPECT_EQ(s.needed, "0003_c");
    EXPECT_EQ(s.describe(), c.line);
  }
}

// A fresh database is first reported behind with nothing applied. One migrate() applies and
// records every embedded version in order. A second migrate() returns an empty list, showing that
// applied versions are skipped, and the schema is then reported current.
TEST(Migrate, AppliesEverythingToAnEmptyDatabaseOnce) {
  auto pg = empty_cluster();
  ASSERT_TRUE(pg);
  auto before = db::check_schema(pg->url());
  ASSERT_FALSE(before.err) << before.err.text();
  EXPECT_TRUE(before.value.behind());
  EXPECT_TRUE(before.value.applied.empty());

  auto [applied, err] = db::migrate(pg->url());
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(applied, all_versions());
  EXPECT_EQ(recorded(*pg), joined(all_versions()));

  auto again = db::migrate(pg->url());
  ASSERT_FALSE(again.err) << again.err.text();
  EXPECT_TRUE(again.value.empty());
  auto after = db::check_schema(pg->url());
  ASSERT_FALSE(after.err) << after.err.text();
  EXPECT_TRUE(after.value.current()) << after.value.describe();
}

// The template cluster of the other tests is migrated by scripts/migrate.sh: the script and
// the executable agree on what is applied.
TEST(Migrate, AgreesWithTheScript) {
  // Default options give a cluster migrated by the script, so the executable must find the same
  // versions recorded and nothing left to apply.
  auto [pg, err] = PgCluster::create();
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(recorded(*pg), joined(all_versions()));
  auto state = db::check_schema(pg->url());
  ASSERT_FALSE(state.err) << state.err.text();
  EXPECT_TRUE(state.value.current()) << state.value.describe();
  auto applied = db::migrate(pg->url());
  ASSERT_FALSE(applied.err) << applied.err.text();
  EXPECT_TRUE(applied.value.empty());
}

// Only the first migration is applied, rows in that older schema are inserted, and then the rest
// are applied over them. The check is that each new column is filled for existing rows.
TEST(Migrate, UpgradesADatabaseHoldingRows) {
  auto pg = empty_cluster();
  ASSERT_TRUE(pg);
  ASSERT_FALSE(db::migrate(pg->url(), first(1)).err);
  sql(*pg,
      "INSERT INTO accounts (username, password, firstname, lastname, email, stripe_id) VALUES "
      "('Ada', 'h', 'Ada', 'Lovelace', 'ada@example.com', 'cus_1'), "
      "('ren\u00e9', 'h', 'R', 'D', '', ''), "
      "('B\u00d6B', 'h', 'B', 'B', 'bob@example.com', 'cus_2');"
      "INSERT INTO subscriptions (account_id, stripe_subscription_id, stripe_checkout_id, status) "
      "SELECT id, 'sub_1', 'cs_1', 'active' FROM accounts WHERE username = 'Ada'");

  auto [applied, err] = db::migrate(pg->url());
  ASSERT_FALSE(err) << err.text();
  // Every version except the already-applied first one is applied in this call.
  EXPECT_EQ(applied.size(), all_versions().size() - 1);

  // The backfilled folded name lowers the ASCII letters. For example, 'Ada' becomes 'ada' and
  // 'BÖB' becomes 'bÖb', with Ö left as it was. Existing rows get session_generation 0,
  // email_verified false and an empty pending_email.
  EXPECT_EQ(sql(*pg, "SELECT username, username_folded, session_generation, email_verified, pending_email = '' "
                     "FROM accounts ORDER BY id"),
            "Ada|ada|0|f|t\nren\u00e9|ren\u00e9|0|f|t\nB\u00d6B|b\u00d6b|0|f|t\n");
  // The subscription row gets an empty plan, no period end and cancel_at_period_end false.
  EXPECT_EQ(sql(*pg, "SELECT status, plan, current_period_end IS NULL, cancel_at_period_end FROM subscriptions"),
            "active||t|f\n");

  // A server that does not fill the folded name yet (during a rolling upgrade) still inserts,
  // and a name differing only in case from an existing one is refused by the index.
  EXPECT_EQ(sql(*pg, "INSERT INTO accounts (username, password, firstname, lastname, email) "
                     "VALUES ('Grace', 'h', 'G', 'H', '') RETURNING username_folded"),
            "grace\n");
  // 'ADA' folds to 'ada', which 'Ada' already holds, so the unique index on the folded name
  // refuses it and its name appears in the error.
  auto clash = pg->psql("INSERT INTO accounts (username, password, firstname, lastname, email) "
                        "VALUES ('ADA', 'h', 'A', 'L', '')");
  ASSERT_TRUE(clash.err);
  EXPECT_NE(clash.err.text().find("accounts_username_folded_key"), std::string::npos) << clash.err.text();
  // The server's own folding is kept as given.
  EXPECT_EQ(sql(*pg, "INSERT INTO accounts (username, password, firstname, lastname, email, username_folded) "
                     "VALUES ('Stra\u00dfe', 'h', 'S', 'S', '', 'strasse') RETURNING username_folded"),
            "strasse\n");
}

// This test runs on a fully migrated cluster and exercises the defaults and constraints of the
// newer tables with the statements the server uses.
TEST(Migrate, NewTablesTakeWhatTheServerWillStore) {
  auto [pg, err] = PgCluster::create();
  ASSERT_FALSE(err) << err.text();
  sql(*pg, "INSERT INTO accounts (username, password, firstname, lastname, email) VALUES ('ada', 'h', 'A', 'L', 'a@x.org')");
  // Sixty-four hex characters, the form of a SHA-256 digest in hex.
  const std::string hash(64, 'a');
  sql(*pg, "INSERT INTO ended_sign_ins (sign_in_id, account_id, expires_at) SELECT 'sid', id, now() FROM accounts;"
           "INSERT INTO tokens (token_hash, account_id, kind, email, expires_at) SELECT '" + hash +
           "', id, 'verify', email, now() + interval '1 day' FROM accounts;"
           "INSERT INTO outbox (recipient, kind, subject, body) VALUES ('a@x.org', 'verify', 'Confirm', 'link')");
  // Outbox rows start with zero attempts, no sent time and an empty last error.
  EXPECT_EQ(sql(*pg, "SELECT attempts, sent_at IS NULL, last_error FROM outbox"), "0|t|\n");
  // A token is only ever a SHA-256 in hex, of a known kind.
  EXPECT_TRUE(pg->psql("INSERT INTO tokens (token_hash, account_id, kind, expires_at) SELECT 'plain', id, 'reset', "
                       "now() FROM accounts").err);
  // A well-formed hash is still refused when the kind is 'login'.
  EXPECT_TRUE(pg->psql("INSERT INTO tokens (token_hash, account_id, kind, expires_at) SELECT '" + std::string(64, 'b') +
                       "', id, 'login', now() FROM accounts").err);

  // The counting statement the throttle table was made for: a window opens with the first
  // failure, counts until it ends, and a failure after its end opens a new one.
  const std::string hit =
      "INSERT INTO throttle_counts (kind, key, hits, window_ends_at) VALUES ('name', 'ada', 1, now() + $W) "
      "ON CONFLICT (kind, key) DO UPDATE SET "
      "hits = CASE WHEN throttle_counts.window_ends_at <= now() THEN 1 ELSE throttle_counts.hits + 1 END, "
      "window_ends_at = CASE WHEN throttle_counts.window_ends_at <= now() THEN excluded.window_ends_at "
      "ELSE throttle_counts.window_ends_at END RETURNING hits";
  // Substitutes the window expression textually for the first "$W", the only one in the statement,
  // because psql runs it without bound parameters.
  auto with_window = [&](const std::string& w) {
    std::string s = hit;
    s.replace(s.find("$W"), 2, w);
    return s;
  };
  // The first hit inserts the row with hits 1; the second, inside the window, raises it to 2.
  EXPECT_EQ(sql(*pg, with_window("interval '15 minutes'")), "1\n");
  EXPECT_EQ(sql(*pg, with_window("interval '15 minutes'")), "2\n");
  // Moves the window end into the past to simulate an expired window without waiting for it.
  sql(*pg, "UPDATE throttle_counts SET window_ends_at = now() - interval '1 second' WHERE kind = 'name' AND key = 'ada'");
  // After expiry the conflict branch resets hits to 1 and takes the new window end from the
  // excluded row.
  EXPECT_EQ(sql(*pg, with_window("interval '15 minutes'")), "1\n");
  // The window just opened has not ended, so the cleanup statement deletes nothing and prints
  // nothing.
  EXPECT_EQ(sql(*pg, "DELETE FROM throttle_counts WHERE kind = 'name' AND window_ends_at <= now() RETURNING key"), "");
  EXPECT_TRUE(pg->psql("INSERT INTO throttle_counts (kind, key, window_ends_at) VALUES ('other', 'k', now())").err);

  // Deleting an account takes its rows along.
  sql(*pg, "DELETE FROM accounts");
  // Summing both counts checks with one query that the sign-in and token rows went with the
  // account.
  EXPECT_EQ(sql(*pg, "SELECT (SELECT count(*) FROM ended_sign_ins) + (SELECT count(*) FROM tokens)"), "0\n");
}

// Each case gets its own cluster at the first migration, with two names that fold equal plus
// 'carol', which collides with nothing. The error must name the 0004 migration and both quoted
// names, but not carol. Everything before 0004 stays applied, and no column from 0004 exists.
// Renaming one name by appending '2' lets the same migrate() finish.
TEST(Migrate, StopsOnNamesThatCollideOnceFolded) {
  struct Case {
    std::string a, b;
  };
  // Case alone; a composed and a decomposed accent.
  const Case cases[] = {{"Alice", "alice"}, {"Ren\u00e9", "rene\u0301"}};
  // Index 3 is the fourth embedded migration; the next line asserts that its version starts with
  // "0004_", so the index follows the file list.
  const size_t names_migration = 3;  // 0004 folds the names
  ASSERT_EQ(all_versions().at(names_migration).substr(0, 5), "0004_");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    auto pg = empty_cluster();
    ASSERT_TRUE(pg);
    ASSERT_FALSE(db::migrate(pg->url(), first(1)).err);
    sql(*pg, "INSERT INTO accounts (username, password, firstname, lastname, email) VALUES "
             "('" + c.a + "', 'h', 'A', 'A', ''), ('" + c.b + "', 'h', 'B', 'B', ''), ('carol', 'h', 'C', 'C', '')");
    auto [applied, err] = db::migrate(pg->url());
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find(all_versions().at(names_migration)), std::string::npos) << err.text();
    EXPECT_NE(err.text().find("'" + c.a + "'"), std::string::npos) << err.text();
    EXPECT_NE(err.text().find("'" + c.b + "'"), std::string::npos) << err.text();
    EXPECT_EQ(err.text().find("carol"), std::string::npos) << err.text();
    // Those before it stay applied; nothing of it does.
    EXPECT_EQ(applied.size(), names_migration - 1);
    std::vector<std::string> before = all_versions();
    // Keeping the first three versions gives 0001 through 0003 as the expected recorded list.
    before.resize(names_migration);
    EXPECT_EQ(recorded(*pg), joined(before));
    EXPECT_EQ(sql(*pg, "SELECT count(*) FROM information_schema.columns WHERE table_name = 'accounts' "
                       "AND column_name IN ('username_folded', 'email_verified')"),
              "0\n");
    auto state = db::check_schema(pg->url());
    ASSERT_FALSE(state.err);
    EXPECT_TRUE(state.value.behind());

    // Renamed, the migration goes through.
    sql(*pg, "UPDATE accounts SET username = username || '2' WHERE username = '" + c.b + "'");
    auto rest = db::migrate(pg->url());
    ASSERT_FALSE(rest.err) << rest.err.text();
  }
}

// A custom list of three migrations runs against one database across both cases. The good one ends
// in a comment line and must still apply. On the second pass 0001_good is already recorded, so
// only the bad one is attempted. The first case fails on a type error, and its table is rolled
// back. The second issues COMMIT itself, and the runner reports that it ends the transaction.
TEST(Migrate, AFailingMigrationLeavesNothingBehind) {
  auto pg = empty_cluster();
  ASSERT_TRUE(pg);
  const db::Migration good{"0001_good", "CREATE TABLE kept (id integer);\n-- ends in a comment"};
  const struct {
    db::Migration bad;
    std::string says;
  } cases[] = {
      {{"0002_bad", "CREATE TABLE gone (id integer);\nINSERT INTO gone VALUES ('x');"}, "invalid input syntax"},
      {{"0002_bad", "CREATE TABLE gone (id integer);\nCOMMIT;"}, "ends the transaction"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    // 0003_later follows the bad migration, and its table must not exist afterwards, showing that
    // the run stops at the first failure.
    const db::Migration list[] = {good, c.bad, {"0003_later", "CREATE TABLE later (id integer);"}};
    auto [applied, err] = db::migrate(pg->url(), list);
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find("0002_bad"), std::string::npos) << err.text();
    EXPECT_NE(err.text().find(c.says), std::string::npos) << err.text();
    EXPECT_EQ(recorded(*pg), "0001_good\n");
    EXPECT_EQ(sql(*pg, "SELECT to_regclass('kept') IS NOT NULL, to_regclass('later') IS NULL"), "t|t\n");
    // The one that committed itself could not be undone; drop it for the next case.
    sql(*pg, "DROP TABLE IF EXISTS gone");
  }
}

TEST(CheckSchema, ReportsAnUnreachableDatabase) {
  // Port 1 on loopback, with connect_timeout=2 bounding the wait. Both check_schema() and
  // migrate() must report the failure, and the error must name the host.
  const std::string url = "postgres://postgres@127.0.0.1:1/members?sslmode=disable&connect_timeout=2";
  auto state = db::check_schema(url);
  ASSERT_TRUE(state.err);
  EXPECT_NE(state.err.text().find("127.0.0.1"), std::string::npos) << state.err.text();
  auto applied = db::migrate(url);
  EXPECT_TRUE(applied.err);
}

}  // namespace
