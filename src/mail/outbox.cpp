/*
 * Validates and stores outgoing mails as rows of the outbox table, and reports how many rows are
 * still waiting. check validates an OutgoingMail. insert_sql and insert_from_sql build the
 * statements. params supplies the four values in the same column order, recipient, kind, subject
 * and body. enqueue ties these together for a single row.
 */
#include "mail/outbox.h"

#include "db/pool.h"
#include "mail/message.h"

namespace mail {

namespace {

std::string placeholders(int n) {
  std::string out;
  // Numbers four placeholders from n. For example, placeholders(3) gives "$3, $4, $5, $6", so the
  // statement can follow parameters the caller already uses.
  for (int i = 0; i < 4; ++i) out += (i ? ", $" : "$") + std::to_string(n + i);
  return out;
}

bool kind_ok(std::string_view kind) {
  if (kind.empty() || kind.size() > kMaxKind) return false;
  for (char c : kind)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

}  // namespace

base::Error check(const OutgoingMail& m) {
  // An address error is returned as it is. Every other failure here is ErrBadText.
  if (base::Error e = check_address(m.recipient)) return e;
  auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  if (!kind_ok(m.kind) || !valid_utf8(m.subject) || !valid_utf8(m.body) || m.body.size() > kMaxBody ||
      has_nul(m.subject) || has_nul(m.body))
    return ErrBadText;
  return {};
}

std::string insert_sql(int first_param) {
  return "INSERT INTO outbox (recipient, kind, subject, body) VALUES (" + placeholders(first_param) + ")";
}

std::string insert_from_sql(int first_param, std::string_view source) {
  // source follows FROM exactly as the caller passes it. The same four parameter values are
  // inserted once for each row it yields.
  return "INSERT INTO outbox (recipient, kind, subject, body) SELECT " + placeholders(first_param) + " FROM " +
         std::string(source);
}

std::vector<db::Param> params(const OutgoingMail& m) {
  return {db::Param(m.recipient), db::Param(m.kind), db::Param(m.subject), db::Param(m.body)};
}

base::Task<base::Error> enqueue(db::Pool& pool, OutgoingMail m) {
  if (base::Error e = check(m)) co_return e;
  // Placeholders starting at 1 match the order of params(m).
  co_return co_await pool.exec(insert_sql(1), params(m));
}

base::Task<base::Result<OutboxDepth>> outbox_depth(db::Pool& pool) {
  // Counts rows neither sent nor given up on, and gives the age in whole seconds of the oldest
  // one. coalesce makes that age 0 when no such row exists.
  static constexpr const char* kDepthSql =
      "SELECT count(*), coalesce(floor(extract(epoch FROM now() - min(created_at)))::bigint, 0) FROM outbox "
      "WHERE sent_at IS NULL AND gave_up_at IS NULL";
  OutboxDepth depth;
  base::Error err = (co_await pool.query_row(kDepthSql)).scan(depth.pending, depth.oldest_seconds);
  co_return base::Result<OutboxDepth>{depth, err};
}

}  // namespace mail
