/*
 * Checks and applies database schema migrations over a blocking libpq connection of its own.
 * connect builds libpq keyword/value parameters much as the pool does. exec and exec_params turn
 * each result into a Result with a one-line message built from the server's error fields. migrate
 * holds an advisory lock, creates the bookkeeping table, and applies each migration not yet
 * recorded, in version order, inside its own transaction together with its record. check_schema
 * reads the recorded versions and compare_schema sorts them into missing, unknown and needed.
 * run_migrate_command and check_schema_at_start turn these results into log lines and an exit
 * decision.
 */
#include "db/migrate.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>

#include "base/log.h"

namespace db {

namespace {

// The same lock and table as scripts/migrate.sh.
constexpr const char* kLockStatement = "SELECT pg_advisory_lock(hashtext('schema_migrations'))";
// Tried before the blocking lock, so that a wait for another run can be logged first.
constexpr const char* kTryLockStatement = "SELECT pg_try_advisory_lock(hashtext('schema_migrations'))";
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS schema_migrations (version text PRIMARY KEY, applied_at "
    "timestamp with time zone NOT NULL DEFAULT now())";
// PostgreSQL's SQLSTATE for an undefined table. check_schema uses it to treat a missing
// schema_migrations table as "nothing applied".
constexpr const char* kUndefinedTable = "42P01";

struct ConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResultClearer {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Conn = std::unique_ptr<PGconn, ConnCloser>;
using Res = std::unique_ptr<PGresult, ResultClearer>;

// A server or libpq message on one line: line breaks and the indentation after them become
// single blanks, trailing blanks go.
std::string flattened(std::string_view text) {
  // For example, "a\n  b\n" becomes "a b": the break and the indentation set gap, 'b' adds one
  // blank before it, and the trailing break adds nothing. Leading breaks add no blank because out
  // is still empty.
  std::string out;
  bool gap = false;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '\t' || (gap && c == ' ')) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out.push_back(' ');
    gap = false;
    out.push_back(c);
  }
  return out;
}

// The version's number: what precedes its first '_' ("0002" for "0002_session_ends").
std::string_view number_of(std::string_view version) {
  // Without a '_', find gives npos and the whole version is returned.
  return version.substr(0, version.find('_'));
}

// "a, b, c" for at most five names, then "and N more".
std::string list_of(const std::vector<std::string>& names, bool numbers_only) {
  std::string out;
  // With seven names the result is "a, b, c, d, e and 2 more".
  const size_t shown = std::min<size_t>(names.size(), 5);
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0) out += ", ";
    out += numbers_only ? std::string(number_of(names[i])) : names[i];
  }
  if (names.size() > shown) out += " and " + std::to_string(names.size() - shown) + " more";
  return out;
}

// Whether a connection setting is named in the URL or by the environment variable env.
bool names_setting(const std::string& url, std::string_view keyword, const char* env) {
  // An environment variable set to an empty string counts as unset.
  if (const char* v = std::getenv(env); v && *v) return true;
  char* parse_error = nullptr;
  bool found = false;
  // A URL that libpq cannot parse yields no options, so found stays false and the defaults are
  // added.
  if (PQconninfoOption* opts = PQconninfoParse(url.c_str(), &parse_error)) {
    for (PQconninfoOption* o = opts; o->keyword; ++o) {
      if (o->val && keyword == o->keyword) found = true;
    }
    PQconninfoFree(opts);
  }
  if (parse_error) PQfreemem(parse_error);
  return found;
}

void log_notice(void*, const char* message) { base::log::line("migrate: " + flattened(message)); }

// Connects as the pool does: TLS required unless the URL or PGSSLMODE says otherwise, and a
// bounded wait for the connection.
base::Result<Conn> connect(const std::string& url, const char* application) {
  // libpq uses fallback_application_name only when the URL names no application_name.
  std::vector<const char*> keys = {"fallback_application_name", "client_encoding"};
  std::vector<const char*> values = {application, "UTF8"};
  if (!names_setting(url, "sslmode", "PGSSLMODE")) {
    keys.push_back("sslmode");
    values.push_back("require");
  }
  if (!names_setting(url, "connect_timeout", "PGCONNECT_TIMEOUT")) {
    keys.push_back("connect_timeout");
    values.push_back("10");
  }
  // Last, so that the URL's own settings win over the defaults above.
  keys.push_back("dbname");
  // The pointer into url stays valid because url outlives the PQconnectdbParams call.
  values.push_back(url.c_str());
  // libpq reads both arrays up to a null keyword.
  keys.push_back(nullptr);
  values.push_back(nullptr);
  // With expand_dbname set, libpq reads the dbname value as a whole connection string or URI.
  Conn conn(PQconnectdbParams(keys.data(), values.data(), /*expand_dbname=*/1));
  if (!conn) return {nullptr, base::Error::make("db: out of memory while connecting")};
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    std::string message = flattened(PQerrorMessage(conn.get()));
    return {nullptr, base::Error::make(message.empty() ? "db: connection failed" : message)};
  }
  // Server notices go to the log as single lines instead of libpq's default output.
  PQsetNoticeProcessor(conn.get(), log_notice, nullptr);
  return {std::move(conn), {}};
}

// The error a result carries: the server's message with its detail and hint, or libpq's.
std::string failure_text(PGconn* conn, const PGresult* res) {
  // A null result means libpq itself failed, so the connection's message is used.
  if (!res) return flattened(PQerrorMessage(conn));
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  // Without a primary field the error did not come from the server's fields, so libpq's whole
  // result message is used.
  if (!primary) return flattened(PQresultErrorMessage(res));
  std::string text = flattened(primary);
  // Appended piece by piece: "literal" + std::string&& trips GCC 12's -Wrestrict at -O2.
  if (const char* detail = PQresultErrorField(res, PG_DIAG_MESSAGE_DETAIL)) text.append(" (").append(flattened(detail)).append(")");
  if (const char* hint = PQresultErrorField(res, PG_DIAG_MESSAGE_HINT)) text.append(" ").append(flattened(hint));
  return text;
}

bool succeeded(const PGresult* res) {
  if (!res) return false;
  ExecStatusType st = PQresultStatus(res);
  // PGRES_EMPTY_QUERY counts as success, so SQL with no statements passes.
  return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY;
}

// Runs sql (one or more statements) and gives the last result, or the error.
base::Result<Res> exec(PGconn* conn, const std::string& sql) {
  // When sql holds several statements, PQexec returns only the last result and stops at the first
  // error.
  Res res(PQexec(conn, sql.c_str()));
  if (!succeeded(res.get())) return {nullptr, base::Error::make(failure_text(conn, res.get()))};
  return {std::move(res), {}};
}

base::Result<Res> exec_params(PGconn* conn, const char* sql, std::initializer_list<std::string_view> params) {
  // The views are copied into strings, because libpq needs NUL-terminated values. values points
  // into owned, which lives through the call.
  std::vector<std::string> owned(params.begin(), params.end());
  std::vector<const char*> values;
  for (const std::string& p : owned) values.push_back(p.c_str());
  Res res(PQexecParams(conn, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0));
  if (!succeeded(res.get())) return {nullptr, base::Error::make(failure_text(conn, res.get()))};
  return {std::move(res), {}};
}

}  // namespace

std::string SchemaState::describe() const {
  // at is empty when nothing is applied. needed is the greatest known version.
  const std::string at = applied.empty() ? std::string() : std::string(number_of(applied.back()));
  const std::string needs = needed.empty() ? std::string("nothing") : std::string(number_of(needed));
  if (behind()) {
    std::string text;
    if (applied.empty()) {
      text = "the database has no schema yet, this server needs " + needs;
    } else if (missing.front() > applied.back()) {
      text = "the database schema is at " + at + ", this server needs " + needs;
    } else {
      text = "the database schema lacks " + list_of(missing, true) + ", which this server needs";
    }
    if (ahead()) text += ", and holds " + list_of(unknown, false) + ", which this server does not know";
    return text + ": run members -migrate";
  }
  if (ahead()) {
    return "the database schema is at " + at + ", newer than this server's " + needs + " (" +
           list_of(unknown, false) + " unknown here)";
  }
  if (applied.empty()) return "the database has no schema, and this server needs none";
  return "the database schema is at " + at + ", as this server needs";
}

SchemaState compare_schema(std::span<const std::string> applied, std::span<const Migration> known) {
  SchemaState s;
  // The set drops duplicate versions and orders them. here uses std::less<> so it can be looked up
  // with a std::string as well.
  std::set<std::string> done(applied.begin(), applied.end());
  std::set<std::string, std::less<>> here;
  for (const Migration& m : known) {
    here.emplace(m.version);
    if (!done.contains(std::string(m.version))) s.missing.emplace_back(m.version);
  }
  for (const std::string& v : done) {
    if (!here.contains(v)) s.unknown.push_back(v);
  }
  s.applied.assign(done.begin(), done.end());
  std::sort(s.missing.begin(), s.missing.end());
  // Versions are compared as strings, so "0010_x" sorts after "0009_y" only because the numbers
  // are zero-padded to equal width.
  if (!here.empty()) s.needed = *here.rbegin();
  return s;
}

base::Result<SchemaState> check_schema(const std::string& url, std::span<const Migration> known) {
  auto [conn, err] = connect(url, "members");
  if (err) return err;
  // One simple query is one implicit transaction, so the limit ends with it; nothing is left
  // set on a server connection that a pooler hands to someone else.
  Res res(PQexec(conn.get(), ("SET LOCAL statement_timeout = '10s'; " + std::string(kAppliedVersionsQuery)).c_str()));
  std::vector<std::string> applied;
  if (!succeeded(res.get())) {
    // A missing table means no migration has been applied: applied stays empty and the comparison
    // goes on.
    const char* state = res ? PQresultErrorField(res.get(), PG_DIAG_SQLSTATE) : nullptr;
    if (!state || std::string_view(state) != kUndefinedTable) {
      return base::Error::make(failure_text(conn.get(), res.get()));
    }
  } else {
    // Each row's first column is one applied version.
    for (int r = 0; r < PQntuples(res.get()); ++r) applied.emplace_back(PQgetvalue(res.get(), r, 0));
  }
  return {compare_schema(applied, known), {}};
}

base::Result<std::vector<std::string>> migrate(const std::string& url, std::span<const Migration> migrations) {
  auto [conn, err] = connect(url, "members -migrate");
  if (err) return err;
  PGconn* c = conn.get();
  // Keeps notices below warning level, such as the one CREATE TABLE IF NOT EXISTS sends for an
  // existing table, out of the log.
  if (auto [res, e] = exec(c, "SET client_min_messages = warning"); e) return e;
  auto [got, e] = exec(c, kTryLockStatement);
  if (e) return e;
  // "t" is the text form of boolean true. Anything else means another session holds the lock, so
  // this one logs the fact and blocks until the lock is free.
  if (std::string_view(PQgetvalue(got.get(), 0, 0)) != "t") {
    base::log::line("Waiting for another run of the migrations to finish");
    if (auto [res, e2] = exec(c, kLockStatement); e2) return e2;
  }
  if (auto [res, e2] = exec(c, kCreateTable); e2) return e2;
  // Sorted into a copy, so migrations apply in version order whatever the order they were passed
  // in.
  std::vector<Migration> ordered(migrations.begin(), migrations.end());
  std::sort(ordered.begin(), ordered.end(),
            [](const Migration& a, const Migration& b) { return a.version < b.version; });
  std::vector<std::string> applied;
  for (const Migration& m : ordered) {
    const std::string version(m.version);
    auto fail = [&](const std::string& why) -> base::Result<std::vector<std::string>> {
      // Nothing of a failed migration stays; the connection closes either way.
      if (PQtransactionStatus(c) != PQTRANS_IDLE) Res(PQexec(c, "ROLLBACK"));
      // The versions already committed are returned along with the error, since they stay applied.
      return {std::move(applied), base::Error::make("migration " + version + ": " + why)};
    };
    auto [pending, lookup_err] = exec_params(c, "SELECT 1 FROM schema_migrations WHERE version = $1", {version});
    if (lookup_err) return fail(lookup_err.text());
    // A version already recorded is skipped, so a second run applies only what is new.
    if (PQntuples(pending.get()) > 0) continue;
    if (auto [res, e2] = exec(c, "BEGIN"); e2) return fail(e2.text());
    if (auto [res, e2] = exec(c, std::string(m.sql)); e2) return fail(e2.text());
    // The session must still be inside the BEGIN above. Otherwise the version record below would
    // not commit together with the file's changes.
    if (PQtransactionStatus(c) != PQTRANS_INTRANS) {
      return fail("the file ends the transaction it runs in (it must hold no BEGIN, COMMIT or ROLLBACK)");
    }
    // Recorded inside the same transaction, so the changes and their version row either commit
    // together or not at all.
    if (auto [res, e2] = exec_params(c, "INSERT INTO schema_migrations (version, applied_at) VALUES ($1, now())",
                                     {version});
        e2) {
      return fail(e2.text());
    }
    if (auto [res, e2] = exec(c, "COMMIT"); e2) return fail(e2.text());
    applied.push_back(version);
    base::log::line("Applied migration " + version);
  }
  return {std::move(applied), {}};
}

int run_migrate_command(const std::string& url) {
  if (url.empty()) {
    base::log::line("Cannot migrate: the setting DATABASE_URL is missing or empty");
    return 1;
  }
  auto [applied, err] = migrate(url);
  if (err) {
    base::log::line("Migrating failed: " + err.text());
    return 1;
  }
  const auto all = embedded_migrations();
  // The number of the last entry of embedded_migrations() is reported as the schema's level.
  const std::string at = all.empty() ? std::string("no migration") : std::string(number_of(all.back().version));
  if (applied.empty()) {
    base::log::line("The database schema was already at " + at + ": nothing to apply");
  } else {
    base::log::line("Applied " + std::to_string(applied.size()) + (applied.size() == 1 ? " migration" : " migrations") +
                    "; the database schema is at " + at);
  }
  return 0;
}

bool check_schema_at_start(const std::string& url, bool production) {
  if (url.empty()) return true;  // the missing setting is reported with the others
  auto [state, err] = check_schema(url);
  if (err) {
    base::log::line("Could not check the database schema: " + err.text());
    // A failed check only logs and does not stop the server from starting.
    return true;
  }
  if (state.current()) return true;
  const std::string text = state.describe();
  // Only a schema that is behind, in production, stops the start. A schema that is ahead, or any
  // mismatch outside production, is only logged.
  if (state.behind() && production) {
    base::log::line(text + "; not starting in production with an outdated schema");
    return false;
  }
  base::log::line(text);
  return true;
}

}  // namespace db
