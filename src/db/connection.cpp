#include "db/connection.h"

#include <libpq-fe.h>
#include <poll.h>

#include <string>

namespace db::detail {

namespace {

// Statements prepared per connection; beyond this, a statement runs unnamed so that a caller
// issuing ever new statement texts cannot grow the server's memory without bound.
constexpr size_t kMaxPrepared = 128;

// The session settings that make the text of every value predictable: ISO dates in UTC.
constexpr const char* kSessionSetup = "SET DateStyle = 'ISO, YMD'; SET TimeZone = 'UTC'";

const base::Error ErrNulInParameter =
    base::Error::make("db: a parameter holds a NUL byte, which PostgreSQL text cannot carry");

// The parameters as the C strings libpq wants: each value NUL-terminated in one buffer.
struct EncodedParams {
  std::string buffer;
  std::vector<const char*> values;
};

base::Error encode(std::span<const Param> params, EncodedParams& out) {
  size_t total = 0;
  for (const Param& p : params) {
    if (p.text().find('\0') != std::string_view::npos) return ErrNulInParameter;
    total += p.text().size() + 1;
  }
  out.buffer.reserve(total);
  std::vector<size_t> offsets;
  offsets.reserve(params.size());
  for (const Param& p : params) {
    offsets.push_back(out.buffer.size());
    out.buffer.append(p.text());
    out.buffer.push_back('\0');
  }
  out.values.reserve(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    out.values.push_back(params[i].is_null() ? nullptr : out.buffer.data() + offsets[i]);
  }
  return {};
}

// Notices (e.g. from a migration's IF NOT EXISTS) would otherwise go to standard error
// unprefixed, outside the process log.
void ignore_notice(void*, const char*) {}

}  // namespace

void ResultDeleter::operator()(pg_result* r) const { PQclear(r); }

std::string one_line(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  bool line_start = false;
  for (char c : message) {
    if (c == '\n' || c == '\r') {
      line_start = true;
      continue;
    }
    if (line_start) {
      if (c == ' ' || c == '\t') continue;  // libpq indents its hint lines
      if (!out.empty()) out.push_back(' ');
      line_start = false;
    }
    out.push_back(c);
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
  return out;
}

ConnectParams make_connect_params(const std::string& url, const PoolOptions& options,
                                  const char* env_sslmode, const char* env_connect_timeout) {
  bool url_sslmode = false;
  bool url_timeout = false;
  char* parse_error = nullptr;
  if (PQconninfoOption* opts = PQconninfoParse(url.c_str(), &parse_error)) {
    for (PQconninfoOption* o = opts; o->keyword; ++o) {
      if (!o->val) continue;
      std::string_view k = o->keyword;
      if (k == "sslmode") url_sslmode = true;
      if (k == "connect_timeout") url_timeout = true;
    }
    PQconninfoFree(opts);
  }
  // An unparsable URL gets no defaults; connecting reports libpq's parse error.
  if (parse_error) PQfreemem(parse_error);

  ConnectParams p;
  auto add = [&p](std::string k, std::string v) {
    p.keys.push_back(std::move(k));
    p.values.push_back(std::move(v));
  };
  add("fallback_application_name", "members");
  if (!url_sslmode && !env_sslmode) add("sslmode", "require");
  if (!url_timeout && !env_connect_timeout && options.connect_timeout.count() > 0) {
    add("connect_timeout", std::to_string(options.connect_timeout.count()));
  }
  // A host that vanished (no reset, no answer) is noticed within about two minutes instead of
  // the system's default of hours; a URL naming these settings overrides them.
  add("keepalives_idle", "60");
  add("keepalives_interval", "10");
  add("keepalives_count", "6");
  add("dbname", url);
  add("client_encoding", "UTF8");
  return p;
}

base::Result<std::unique_ptr<Connection>> Connection::connect(const ConnectParams& params) {
  std::vector<const char*> keys, values;
  for (size_t i = 0; i < params.keys.size(); ++i) {
    keys.push_back(params.keys[i].c_str());
    values.push_back(params.values[i].c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* raw = PQconnectdbParams(keys.data(), values.data(), /*expand_dbname=*/1);
  if (!raw) return {nullptr, base::Error::make("db: out of memory while connecting")};
  std::unique_ptr<Connection> c(new Connection(raw));
  if (PQstatus(raw) != CONNECTION_OK) {
    std::string message = one_line(PQerrorMessage(raw));
    if (message.empty()) message = "db: connection failed";
    return {nullptr, base::Error::make(std::move(message))};
  }
  PQsetNoticeProcessor(raw, ignore_notice, nullptr);
  ResultPtr setup(PQexec(raw, kSessionSetup));
  if (!setup || PQresultStatus(setup.get()) != PGRES_COMMAND_OK) {
    return {nullptr, c->failure_of(setup.get()).err};
  }
  return {std::move(c), {}};
}

Connection::~Connection() { PQfinish(conn_); }

bool Connection::reusable() const {
  return PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

bool Connection::alive() {
  // A server that ended the session (restart, administrator command) has sent its goodbye
  // and closed the socket; reading shows that without sending anything. A few rounds, since
  // the message and the end of the stream may arrive in separate reads.
  for (int round = 0; round < 4; ++round) {
    if (PQstatus(conn_) != CONNECTION_OK) return false;
    pollfd p{PQsocket(conn_), POLLIN, 0};
    int n = poll(&p, 1, 0);
    if (n <= 0) return true;  // nothing waiting (or EINTR): the link is up
    if (p.revents & (POLLERR | POLLNVAL)) return false;
    if (!PQconsumeInput(conn_)) return false;
    while (PGnotify* note = PQnotifies(conn_)) PQfreemem(note);
  }
  return PQstatus(conn_) == CONNECTION_OK;
}

bool Connection::prepared_name(std::string_view sql, int /*nparams*/, std::string& name,
                               Failure& fail) {
  std::string key(sql);
  if (auto it = prepared_.find(key); it != prepared_.end()) {
    name = it->second;
    return true;
  }
  if (prepared_.size() >= kMaxPrepared) {
    name.clear();
    return true;
  }
  std::string fresh = "s";
  fresh += std::to_string(prepared_.size() + 1);
  // No parameter types: the server infers each from the statement.
  ResultPtr r(PQprepare(conn_, fresh.c_str(), key.c_str(), 0, nullptr));
  if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
    fail = failure_of(r.get());
    return false;
  }
  prepared_.emplace(std::move(key), fresh);
  name = std::move(fresh);
  return true;
}

ResultPtr Connection::run(std::string_view sql, std::span<const Param> params, Failure& fail) {
  EncodedParams ep;
  if (base::Error e = encode(params, ep)) {
    fail.err = e;
    return nullptr;
  }
  std::string name;
  if (!prepared_name(sql, static_cast<int>(params.size()), name, fail)) return nullptr;
  const int n = static_cast<int>(params.size());
  ResultPtr r(name.empty()
                  ? PQexecParams(conn_, std::string(sql).c_str(), n, nullptr, ep.values.data(),
                                 nullptr, nullptr, 0)
                  : PQexecPrepared(conn_, name.c_str(), n, ep.values.data(), nullptr, nullptr, 0));
  ExecStatusType st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
  if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
    fail = failure_of(r.get());
    return nullptr;
  }
  return r;
}

bool Connection::send_streaming(std::string_view sql, std::span<const Param> params,
                                Failure& fail) {
  EncodedParams ep;
  if (base::Error e = encode(params, ep)) {
    fail.err = e;
    return false;
  }
  std::string name;
  if (!prepared_name(sql, static_cast<int>(params.size()), name, fail)) return false;
  const int n = static_cast<int>(params.size());
  int sent = name.empty() ? PQsendQueryParams(conn_, std::string(sql).c_str(), n, nullptr,
                                              ep.values.data(), nullptr, nullptr, 0)
                          : PQsendQueryPrepared(conn_, name.c_str(), n, ep.values.data(),
                                                nullptr, nullptr, 0);
  if (!sent) {
    fail = failure_of(nullptr);
    return false;
  }
  PQsetSingleRowMode(conn_);
  return true;
}

ResultPtr Connection::next_result() { return ResultPtr(PQgetResult(conn_)); }

Failure Connection::failure_of(const pg_result* res) const {
  Failure f;
  std::string text;
  if (res) {
    const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
    const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
    const char* constraint = PQresultErrorField(res, PG_DIAG_CONSTRAINT_NAME);
    if (primary && state) {
      // Reported by the server: its message after our fixed prefix.
      text = std::string("pq: ") + primary;
      f.server.sqlstate = state;
      if (constraint) f.server.constraint = constraint;
    } else {
      text = one_line(PQresultErrorMessage(res));
    }
  }
  if (text.empty()) text = one_line(PQerrorMessage(conn_));
  if (text.empty()) text = "db: unexpected result from the server";
  f.err = base::Error::make(std::move(text));
  return f;
}

}  // namespace db::detail
