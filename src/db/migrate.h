#pragma once
// Schema migrations built into the executable, applied by `members -migrate`, and the check a
// serving process makes of the schema it finds.
//
// The files of db/migrations are compiled in at build time, ordered by name. A migration is
// known by its version, the file name without ".sql" ("0002_session_ends"). Applied versions
// are recorded in the table schema_migrations; runners queue on one advisory lock, and each
// file is applied in its own transaction together with its record, exactly as
// scripts/migrate.sh does, so the two can be mixed on one database. These functions use a
// blocking connection of their own: they run before serving, or for an occasional probe.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace db {

// One migration file.
struct Migration {
  std::string_view version;  // the file name without ".sql"
  std::string_view sql;      // the file's text: plain SQL, no BEGIN/COMMIT of its own
};

// The migrations built into this executable, sorted by version. The views live as long as
// the process.
std::span<const Migration> embedded_migrations();

// How the database's applied migrations compare with the ones this executable holds.
struct SchemaState {
  std::vector<std::string> applied;  // versions recorded in the database, sorted
  std::vector<std::string> missing;  // known here, not applied: the database is behind
  std::vector<std::string> unknown;  // applied, not known here: a newer server migrated it
  std::string needed;                // the newest version known here; empty when none

  // Nothing missing (unknown versions do not stop this server from working).
  bool behind() const { return !missing.empty(); }
  bool ahead() const { return !unknown.empty(); }
  bool current() const { return missing.empty() && unknown.empty(); }

  // One line for the log or a readiness answer, naming versions by their number, e.g.
  // "the database schema is at 0001, this server needs 0003: run members -migrate";
  // "the database schema is at 0003, as this server needs" when current.
  std::string describe() const;
};

// Compares applied versions (in any order) with the migrations known here.
SchemaState compare_schema(std::span<const std::string> applied,
                           std::span<const Migration> known = embedded_migrations());

// The statement that lists applied versions, for a caller that asks through its own
// connection (e.g. a readiness probe using the pool). A database that was never migrated has
// no schema_migrations table: the statement then fails with SQLSTATE 42P01, which means
// "nothing applied".
inline constexpr std::string_view kAppliedVersionsQuery =
    "SELECT version FROM schema_migrations ORDER BY version";

// Connects to url (a PostgreSQL URL or keyword/value string; sslmode=require unless it or
// PGSSLMODE names one, a 10 s connect limit unless it or PGCONNECT_TIMEOUT names one), reads
// the applied versions and compares them with known. The statement is limited to 10 s. The
// error, when the database cannot be asked, is libpq's or the server's message on one line.
base::Result<SchemaState> check_schema(const std::string& url,
                                       std::span<const Migration> known = embedded_migrations());

// Applies, in order, the migrations of `migrations` that the database has not recorded, each in
// its own transaction with its record, after taking the runners' advisory lock (waiting for a
// runner that holds it). Creates schema_migrations when missing. Gives the versions it applied
// (empty when the database was current). On an error the failing migration has left nothing
// behind, those before it stay applied, and the error names the failing version and the
// server's message.
base::Result<std::vector<std::string>> migrate(const std::string& url,
                                               std::span<const Migration> migrations = embedded_migrations());

// `members -migrate`: applies the embedded migrations to url, logs one line per applied
// version ("Applied migration 0002_session_ends") and a closing line, and gives the exit status:
// 0 on success, 1 (after logging the error) on failure.
int run_migrate_command(const std::string& url);

// The start-up check of a serving process: logs one line when the schema is not the one this
// executable needs, or when the database cannot be asked. Gives false when the process must not
// serve: the database is behind and `production` is set.
bool check_schema_at_start(const std::string& url, bool production);

}  // namespace db
