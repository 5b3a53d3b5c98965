#pragma once
// One libpq connection with its prepared statements. Used by the pool only; a connection is
// used by one thread at a time.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "db/param.h"
#include "db/pool.h"
#include "db/row.h"

struct pg_conn;  // libpq's PGconn

namespace db::detail {

// The keyword/value pairs handed to libpq: the pool's defaults first, then the URL (which
// libpq expands into its own settings, overriding the defaults it names), then what the pool
// always sets.
struct ConnectParams {
  std::vector<std::string> keys;
  std::vector<std::string> values;
};

// Builds the parameters for url. env_sslmode and env_connect_timeout are the values of
// PGSSLMODE and PGCONNECT_TIMEOUT (nullptr when unset): a default is added only for what
// neither the URL nor the environment names.
ConnectParams make_connect_params(const std::string& url, const PoolOptions& options,
                                  const char* env_sslmode, const char* env_connect_timeout);

// A failed statement: its error and what the server said about it.
struct Failure {
  base::Error err;
  ServerError server;
};

class Connection {
 public:
  // Connects and sets the session up (ISO dates in UTC, UTF-8). The error text is libpq's.
  static base::Result<std::unique_ptr<Connection>> connect(const ConnectParams& params);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Whether another statement may run here: the link is up and no transaction is open.
  bool reusable() const;
  // For a connection that sat idle: takes in what the server sent meanwhile and tells whether
  // the link is still up, so a connection the server closed is never handed out.
  bool alive();

  // Runs sql and gives its complete result, or null and fail set.
  ResultPtr run(std::string_view sql, std::span<const Param> params, Failure& fail);
  // Sends sql for reading row by row; false and fail set when it could not be sent.
  bool send_streaming(std::string_view sql, std::span<const Param> params, Failure& fail);
  // The next result of a streamed statement (one row, the end, or an error); null when the
  // statement is finished.
  ResultPtr next_result();
  // The failure a result (or, for null, the connection) reports.
  Failure failure_of(const pg_result* res) const;

 private:
  explicit Connection(pg_conn* conn) : conn_(conn) {}
  // The name of sql's prepared statement, preparing it on first use; empty when the cache is
  // full and the statement should run unnamed.
  bool prepared_name(std::string_view sql, int nparams, std::string& name, Failure& fail);

  pg_conn* conn_;
  std::unordered_map<std::string, std::string> prepared_;
};

// The message without its line breaks, so that it fits one log line.
std::string one_line(std::string_view message);

}  // namespace db::detail
