/*
 * Grants or revokes the administrator flag of one account from the command line. It checks the
 * verb and the single name, connects with libpq much as the server does, and runs one statement
 * that locks the account, changes the flag only when it differs, and records an activity row for
 * that change. The flag as it was before, returned by that statement, decides the outcome: the
 * change is reported, or the command fails when the account is missing or already in the asked
 * state. The unique_ptr deleters free the connection and result on every return.
 */
#include "app/admin_command.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string_view>
#include <vector>

#include "models/names.h"

namespace app {
namespace {

// Deleter for unique_ptr, so that PQfinish runs on each early return once a connection object
// exists.
struct ConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResultClearer {
  void operator()(PGresult* r) const { PQclear(r); }
};

// The first line of a libpq or server message.
std::string first_line(const char* text) {
  // A null message becomes an empty string instead of being read.
  std::string s = text ? text : "";
  if (size_t nl = s.find('\n'); nl != std::string::npos) s.resize(nl);
  return s;
}

// Always gives 1, so callers can return its result as the exit status.
int fail(const std::string& message) {
  std::cerr << "members -admin: " << message << "\n";
  return 1;
}

}  // namespace

int run_admin_command(const std::string& url, const std::string& verb, const std::vector<std::string>& args) {
  if (verb != "grant" && verb != "revoke")
    return fail("\"" + verb + "\" is not grant or revoke (members -admin grant NAME, members -admin revoke NAME)");
  if (args.size() != 1 || args[0].empty())
    return fail("give exactly one user name (members -admin " + verb + " NAME)");
  if (url.empty()) return fail("DATABASE_URL is not set");
  const std::string& name = args[0];
  // As the server connects: TLS unless the URL or PGSSLMODE says otherwise, a bounded wait. The
  // URL comes last, so that its own settings win.
  std::vector<const char*> keys = {"fallback_application_name", "client_encoding", "connect_timeout"};
  std::vector<const char*> values = {"members -admin", "UTF8", "10"};
  // A keyword given here would override PGSSLMODE from the environment, so sslmode=require is
  // added only when that variable is unset.
  if (!std::getenv("PGSSLMODE")) {
    keys.push_back("sslmode");
    values.push_back("require");
  }
  keys.push_back("dbname");
  values.push_back(url.c_str());
  // PQconnectdbParams reads both arrays up to a null entry.
  keys.push_back(nullptr);
  values.push_back(nullptr);
  std::unique_ptr<PGconn, ConnCloser> conn(PQconnectdbParams(keys.data(), values.data(), /*expand_dbname=*/1));
  // A null connection (out of memory) and a failed one are both reported, each with its own
  // message.
  if (!conn || PQstatus(conn.get()) != CONNECTION_OK)
    return fail("cannot connect to the database: " + first_line(conn ? PQerrorMessage(conn.get()) : "out of memory"));

  const bool grant = verb == "grant";
  const std::string folded = models::fold_username(name);
  // The flag is sent as the text "t" or "f" and read as a boolean through the $2::boolean casts.
  const char* params[] = {folded.c_str(), grant ? "t" : "f"};
  // One statement: the account as it was, the change, and its activity row (no actor: the
  // command line).
  std::unique_ptr<PGresult, ResultClearer> res(PQexecParams(
      conn.get(),
      "WITH target AS (SELECT id, username, is_admin FROM accounts WHERE username_folded = $1 FOR UPDATE),"
      " changed AS (UPDATE accounts a SET is_admin = $2::boolean FROM target"
      "  WHERE a.id = target.id AND target.is_admin <> $2::boolean RETURNING a.id),"
      " recorded AS (INSERT INTO activity (account_id, kind)"
      "  SELECT id, CASE WHEN $2::boolean THEN 'admin_granted' ELSE 'admin_revoked' END FROM changed)"
      " SELECT username, is_admin FROM target",
      2, nullptr, params, nullptr, nullptr, 0));
  if (!res || PQresultStatus(res.get()) != PGRES_TUPLES_OK)
    return fail("the database refused: " + first_line(res ? PQresultErrorMessage(res.get()) : PQerrorMessage(conn.get())));
  // No row means that no account has this folded user name.
  if (PQntuples(res.get()) == 0) return fail("there is no account named \"" + name + "\"");
  const std::string username = PQgetvalue(res.get(), 0, 0);
  // target reads the row as it was before the update in the same statement, so this is the old
  // flag. Results are in text format, where a true boolean reads as "t".
  const bool was_admin = std::string_view(PQgetvalue(res.get(), 0, 1)) == "t";
  // The changed step needs target.is_admin <> $2, so in this case nothing was updated and no
  // activity row was written.
  if (grant && was_admin) return fail(username + " is an administrator already");
  if (!grant && !was_admin) return fail(username + " is not an administrator");
  if (grant) {
    std::cout << username << " is now an administrator. The admin area (/admin) opens once the account has "
              << "two-step sign-in on.\n";
  } else {
    std::cout << username << " is no longer an administrator.\n";
  }
  return 0;
}

}  // namespace app
