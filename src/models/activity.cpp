/*
 * Records security events in the activity table and reads an account's recent ones back. One table
 * maps each event kind to its stored name and its page text. Each record call runs a single
 * statement that first deletes up to kActivityPurgeBatch rows past the retention, oldest first,
 * and then inserts the event, trimmed to the column bounds. The three record calls differ only in
 * where the row's account_id comes from. Reading is split into building the query and scanning its
 * rows, so that either half can be used inside a pipelined batch.
 */
#include "models/activity.h"

#include <algorithm>
#include <array>
#include <utility>

#include "models/user_model.h"

namespace models {
namespace {

struct KindInfo {
  ActivityKind kind;
  std::string_view name;
  std::string_view text;
};

// Both lookups scan this table linearly. A kind missing here is stored as "unknown", and a stored
// name missing here is shown as itself.
constexpr std::array kKinds = {
    KindInfo{ActivityKind::sign_in_password, "sign_in_password", "Signed in with password"},
    KindInfo{ActivityKind::sign_in_second_factor, "sign_in_second_factor", "Signed in with password and second factor"},
    KindInfo{ActivityKind::sign_in_passkey, "sign_in_passkey", "Signed in with a passkey"},
    KindInfo{ActivityKind::sign_in_failed, "sign_in_failed", "Sign-in failed: wrong password"},
    KindInfo{ActivityKind::sign_in_limit_reached, "sign_in_limit_reached", "Sign-ins held back after too many failures"},
    KindInfo{ActivityKind::sign_out, "sign_out", "Signed out"},
    KindInfo{ActivityKind::sign_out_everywhere, "sign_out_everywhere", "Signed out everywhere"},
    KindInfo{ActivityKind::password_changed, "password_changed", "Password changed"},
    KindInfo{ActivityKind::password_reset, "password_reset", "Password reset through a mailed link"},
    KindInfo{ActivityKind::email_change_requested, "email_change_requested", "Address change requested"},
    KindInfo{ActivityKind::email_confirmed, "email_confirmed", "Address confirmed"},
    KindInfo{ActivityKind::second_factor_on, "second_factor_on", "Two-step sign-in turned on"},
    KindInfo{ActivityKind::second_factor_off, "second_factor_off", "Two-step sign-in turned off"},
    KindInfo{ActivityKind::recovery_code_used, "recovery_code_used", "Recovery code used"},
    KindInfo{ActivityKind::recovery_codes_renewed, "recovery_codes_renewed", "Recovery codes renewed"},
    KindInfo{ActivityKind::passkey_added, "passkey_added", "Passkey added"},
    KindInfo{ActivityKind::passkey_removed, "passkey_removed", "Passkey removed"},
    KindInfo{ActivityKind::account_disabled, "account_disabled", "Account disabled by an administrator"},
    KindInfo{ActivityKind::account_enabled, "account_enabled", "Account enabled by an administrator"},
    KindInfo{ActivityKind::admin_granted, "admin_granted", "Made an administrator"},
    KindInfo{ActivityKind::admin_revoked, "admin_revoked", "No longer an administrator"},
    KindInfo{ActivityKind::admin_sent_verification, "admin_sent_verification", "Verification link sent by an administrator"},
    KindInfo{ActivityKind::admin_sent_password_reset, "admin_sent_password_reset", "Password reset link sent by an administrator"},
    KindInfo{ActivityKind::admin_ended_sign_ins, "admin_ended_sign_ins", "Every sign-in ended by an administrator"},
    KindInfo{ActivityKind::admin_removed_second_factors, "admin_removed_second_factors", "Second factors removed by an administrator"},
    KindInfo{ActivityKind::admin_deleted_account, "admin_deleted_account", "Account deleted by an administrator"},
    KindInfo{ActivityKind::account_deleted, "account_deleted", "Account deleted"},
};

// Byte bounds applied by row_params before the insert.
constexpr size_t kMaxAddress = 64;
constexpr size_t kMaxBrowser = 80;
constexpr size_t kMaxDetail = 1000;

std::string cut(std::string text, size_t max) {
  if (text.size() <= max) return text;
  // Backs off from max over UTF-8 continuation bytes (10xxxxxx) so that no character is split.
  // With max 3 and "ab" followed by a two-byte character, text[3] is a continuation byte, so end
  // becomes 2 and "ab" is kept.
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;  // whole characters
  text.resize(end);
  return text;
}

// The purge of rows past retention and the insert of one row, in one statement: $1 the
// retention in seconds, $2.. the row (account_id may come from a FROM clause, see `source`).
std::string append_sql(const std::string& source, const std::string& condition) {
  // The purge picks its rows with LIMIT and FOR UPDATE SKIP LOCKED, so each append deletes a
  // bounded number of rows and skips rows another transaction holds. The insert is an INSERT ...
  // SELECT, so a condition that matches no account inserts nothing while the purge still runs. An
  // actor of 0 is stored as NULL.
  return "WITH purged AS (DELETE FROM activity WHERE id = ANY(ARRAY("
         "SELECT id FROM activity WHERE at < now() - $1::bigint * interval '1 second' ORDER BY at LIMIT " +
         std::to_string(kActivityPurgeBatch) +
         " FOR UPDATE SKIP LOCKED))) "
         "INSERT INTO activity (account_id, kind, client_address, browser, actor_id, detail) "
         "SELECT " + source + ", $3, $4, $5, nullif($6::integer, 0), $7::jsonb " + condition;
}

// The parameters $1..$7 of append_sql. e is trimmed to the table's bounds in place: the
// parameters view its text, so it must outlive the statement.
std::vector<db::Param> row_params(const std::chrono::seconds& retention, db::Param account, ActivityEvent& e) {
  // The fields are rewritten in place because the parameters refer to e's strings. The event
  // passed to record stays alive across the co_await as a coroutine parameter.
  e.client_address = cut(std::move(e.client_address), kMaxAddress);
  e.browser = cut(std::move(e.browser), kMaxBrowser);
  // An oversized detail is replaced whole rather than cut, because cut JSON would not cast to
  // jsonb. An empty detail becomes "{}" as well.
  if (e.detail.size() > kMaxDetail || e.detail.empty()) e.detail = "{}";
  // The order here is $1..$7 of append_sql: retention, account, kind name, address, browser,
  // actor, detail.
  return {static_cast<int64_t>(retention.count()), account, activity_kind_name(e.kind),
          e.client_address, e.browser, e.actor_id, e.detail};
}

}  // namespace

std::string_view activity_kind_name(ActivityKind kind) {
  for (const KindInfo& k : kKinds)
    if (k.kind == kind) return k.name;
  return "unknown";
}

// activity_kind_text("sign_out") gives "Signed out"; an unknown name such as "foo" gives "foo".
std::string activity_kind_text(std::string_view name) {
  for (const KindInfo& k : kKinds)
    if (k.name == name) return std::string(k.text);
  return std::string(name);
}

base::Task<base::Error> Activity::record(ActivityEvent event) const {
  // With no account and no actor, no statement runs at all, so no purge happens either. The call
  // still reports success.
  if (event.account_id == 0 && event.actor_id == 0) co_return base::Error{};
  // An event with account 0 but an actor set inserts a NULL account_id through nullif.
  const std::string sql = append_sql("nullif($2::integer, 0)", "");
  std::vector<db::Param> params = row_params(retention, event.account_id, event);
  base::Error err = co_await pool->exec(sql, std::move(params));
  if (err) co_return unavailable(err, "recording activity of account " + std::to_string(event.account_id));
  co_return base::Error{};
}

base::Task<base::Error> Activity::record_by_email(std::string email, ActivityEvent event) const {
  // Addresses match case-insensitively. An empty address matches no account, so only the purge
  // takes effect.
  const std::string sql = append_sql("a.id", "FROM accounts a WHERE lower(a.email) = lower($2) AND $2 <> ''");
  std::vector<db::Param> params = row_params(retention, email, event);
  base::Error err = co_await pool->exec(sql, std::move(params));
  if (err) co_return unavailable(err, "recording activity of an address");
  co_return base::Error{};
}

base::Task<base::Error> Activity::record_for_nobody(ActivityEvent event) const {
  // No account has the id 0: the row is looked for as record()'s is, and none is appended.
  const std::string sql = append_sql("a.id", "FROM accounts a WHERE a.id = $2::integer");
  // The purge half still runs, so old rows are removed just as by a real append.
  std::vector<db::Param> params = row_params(retention, int32_t{0}, event);
  base::Error err = co_await pool->exec(sql, std::move(params));
  if (err) co_return unavailable(err, "recording activity of no account");
  co_return base::Error{};
}

db::Query Activity::recent_query(int32_t account_id, int limit) {
  // A limit of 0 or below becomes 1 and 500 becomes 200. The same 200 is passed as the row cap of
  // the query.
  limit = std::clamp(limit, 1, 200);
  // v.id breaks ties between rows with equal times. The LEFT JOIN keeps rows with no actor or a
  // deleted actor, whose actor reads as "".
  return db::Query{"SELECT v.at, v.kind, v.client_address, v.browser, coalesce(a.username, ''), v.detail::text "
                   "FROM activity v LEFT JOIN accounts a ON a.id = v.actor_id "
                   "WHERE v.account_id = $1 ORDER BY v.at DESC, v.id DESC LIMIT $2",
                   {account_id, static_cast<int32_t>(limit)},
                   200};
}

base::Task<base::Result<std::vector<ActivityRow>>> Activity::recent(int32_t account_id, int limit) const {
  db::Query q = recent_query(account_id, limit);
  db::Rows rows = co_await pool->query(q.sql, std::move(q.params), q.max_rows);
  co_return read_recent(rows, account_id);
}

base::Result<std::vector<ActivityRow>> Activity::read_recent(db::Rows& rows, int32_t account_id) {
  using Out = base::Result<std::vector<ActivityRow>>;
  // A failed query is reported before any row is read.
  if (rows.err()) return Out{{}, unavailable(rows.err(), "reading the activity of account " + std::to_string(account_id))};
  std::vector<ActivityRow> out;
  while (rows.next()) {
    ActivityRow row;
    // One row that fails to scan fails the whole read, and rows read before it are dropped.
    if (base::Error err = rows.scan(row.at, row.kind, row.client_address, row.browser, row.actor, row.detail))
      return Out{{}, unavailable(err, "reading the activity of account " + std::to_string(account_id))};
    out.push_back(std::move(row));
  }
  return Out{std::move(out), {}};
}

}  // namespace models
