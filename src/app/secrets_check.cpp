#include "app/secrets_check.h"

#include <memory>
#include <string_view>

#include <libpq-fe.h>

namespace app {
namespace {

using Conn = std::unique_ptr<PGconn, void (*)(PGconn*)>;
using Res = std::unique_ptr<PGresult, void (*)(PGresult*)>;

// The one boolean the query gives, or the connection's error.
base::Result<bool> ask(PGconn* conn, const char* sql) {
  Res res(PQexec(conn, sql), PQclear);
  if (!res || PQresultStatus(res.get()) != PGRES_TUPLES_OK || PQntuples(res.get()) != 1)
    return base::Error::make(std::string("asking: ") + PQerrorMessage(conn));
  return base::Result<bool>{std::string_view(PQgetvalue(res.get(), 0, 0)) == "t", {}};
}

}  // namespace

base::Result<bool> second_factors_in_use(const std::string& url) {
  if (url.empty()) return base::Result<bool>{false, {}};
  Conn conn(PQconnectdb(url.c_str()), PQfinish);
  if (!conn || PQstatus(conn.get()) != CONNECTION_OK)
    return base::Error::make(std::string("connecting: ") + (conn ? PQerrorMessage(conn.get()) : "out of memory"));
  // A schema not migrated this far has no second factors.
  auto table = ask(conn.get(), "SELECT to_regclass('account_totp') IS NOT NULL");
  if (table.err || !table.value) return table;
  return ask(conn.get(), "SELECT EXISTS (SELECT 1 FROM account_totp)");
}

}  // namespace app
