#pragma once
// One libpq connection with its prepared statements, driven without blocking: every wait is a
// suspension of the awaiting coroutine on its socket. Used by the pool only; one operation at
// a time uses a connection.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/task.h"
#include "db/param.h"
#include "db/pool.h"
#include "db/row.h"
#include "db/socket_wait.h"
#include "db/socket_watch.h"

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

// Statement parameters as the C strings libpq wants: each value NUL-terminated in one buffer.
struct EncodedParams {
  std::string buffer;
  std::vector<const char*> values;
};

// Encodes params into out; an error for a value holding a NUL byte, which PostgreSQL text
// cannot carry.
base::Error encode(std::span<const Param> params, EncodedParams& out);

// One statement to run.
struct Statement {
  std::string_view sql;
  const EncodedParams* params = nullptr;
  bool prepared = true;    // named and kept per connection (else unnamed, parsed every time)
  bool row_by_row = false; // read the rows one by one, at most max_rows of them
  size_t max_rows = 0;
};

// What a statement gave: its whole result, or (row by row) one result per row.
struct Answer {
  ResultPtr result;
  std::vector<ResultPtr> rows;
};

class Connection {
 public:
  // Connects and sets the session up (ISO dates in UTC, UTF-8), bounded by the connect
  // timeout the parameters name. The error text is libpq's, on one line.
  static base::Task<base::Result<std::unique_ptr<Connection>>> connect(
      const ConnectParams& params);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Whether another statement may run here: the link is up, no statement is under way and no
  // transaction is open.
  bool reusable() const;
  // Marks the start of a stay in the idle list.
  void mark_idle();
  // For a connection that sat idle: takes in what the server sent meanwhile and tells whether
  // the link is still up, so a connection the server closed is never handed out. Never waits.
  // A connection back for under a millisecond is not looked at again.
  bool alive();
  // The socket to watch while this connection works.
  int socket() const;
  // The socket's registration with ex's event loop, made there unless it already was (see
  // SocketWatch); nullptr when the socket cannot be watched.
  boost::asio::posix::stream_descriptor* watched_on(const boost::asio::any_io_executor& ex);
  // Whether the socket is registered with ex's event loop already.
  bool registered_with(const boost::asio::any_io_executor& ex) const;

  // Runs st and reads its complete answer into out, waiting through wait (which watches this
  // connection's socket). A failure leaves out empty. Past wait's deadline the failure is
  // ErrStatementTimeout and the connection is left mid-statement (not reusable).
  base::Task<Failure> run(SocketWait& wait, const Statement& st, Answer& out);
  // For a connection that ran LISTEN: hands the payload of each notification that arrived to
  // take, waiting through wait for the first when none is there. Returns once some were taken,
  // or with no failure when wait's deadline passed first; a failure means the link is gone.
  base::Task<Failure> take_notifications(SocketWait& wait, const std::function<void(std::string_view)>& take);

  // Runs the statements of sts in one round trip (libpq's pipeline mode), each followed by a
  // sync so that each is its own implicit transaction, and reads each one's whole result (not
  // row by row) into out. fails and out have one element per statement; a statement whose
  // failure is set on entry is not sent. A statement the server refuses fails alone; a failure
  // of the connection (or the deadline) fails every statement with no answer yet and leaves
  // the connection unusable.
  base::Task<void> run_pipelined(SocketWait& wait, std::span<const Statement> sts,
                                 std::span<Answer> out, std::span<Failure> fails);

 private:
  explicit Connection(pg_conn* conn) : conn_(conn) {}

  // The name of sql's prepared statement, preparing it on first use; empty when the cache is
  // full and the statement should run unnamed.
  base::Task<Failure> prepare(SocketWait& wait, std::string_view sql, std::string& name);
  // Sends what libpq holds, waiting while the socket is full.
  base::Task<Failure> flush(SocketWait& wait);
  // After a statement is sent: lets the event loop's other ready work run, then takes in the
  // answer if it is there already, which spares waiting for the socket (a re-arm of its
  // registration and a turn of the loop's poll), when that was so often enough lately.
  base::Task<void> look_early();
  // Reads every result of the statement sent into out.
  base::Task<Failure> collect(SocketWait& wait, bool row_by_row, size_t max_rows, Answer& out);
  // Whether f ends the use of this connection (the link, the deadline), not one statement.
  bool fatal(const Failure& f) const;
  // Reads the sync that ends a statement of a pipeline.
  base::Task<Failure> read_sync(SocketWait& wait);
  // The failure a result (or, for null, the connection) reports.
  Failure failure_of(const pg_result* res) const;

  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  pg_conn* conn_;
  SocketWatch watch_;
  std::chrono::steady_clock::time_point idle_since_;
  // How often look_early found the answer there lately: each look keeps 7/8 and adds 32 for
  // a hit, so 256 is always and kEarlyWorth (about one in three) is where looking pays.
  static constexpr unsigned kEarlyWorth = 86;
  static constexpr unsigned kEarlyProbe = 64;  // looked anyway every this many statements
  unsigned early_hits_ = 0;
  unsigned statements_run_ = 0;
  std::unordered_map<std::string, std::string, StringHash, std::equal_to<>> prepared_;
};

// The message without its line breaks, so that it fits one log line.
std::string one_line(std::string_view message);

}  // namespace db::detail
