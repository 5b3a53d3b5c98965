/*
 * Stores and reads sign_ins and known_browsers rows. record writes a sign-in, its browser, any
 * new-browser notice and a bounded purge in one statement. list and end touch only sign-ins of the
 * account's current session generation. Text is cut by cut_text before storing.
 */
#include "models/sign_ins.h"

#include "models/security_notices.h"
#include "models/user_model.h"

namespace models {
namespace {

std::string seconds(std::chrono::seconds s) { return std::to_string(s.count()); }

// $1 account, $2 sign-in id, $3 generation, $4 address, $5 browser, $6 second factor ('true' or
// 'false'), $7 device hash, $8 lifetime in seconds, $9..$11 the notice's kind, subject and body.
std::string record_sql(bool with_notice) {
  // Each purge takes at most 100 rows by ctid with FOR UPDATE SKIP LOCKED, so concurrent sign-ins
  // skip rows another holds instead of waiting. added inserts only when known updated nothing.
  // forgotten leaves out the current browser's row, which known may update in the same statement.
  // It keeps the account's 49 most recently seen other browsers (OFFSET kMaxKnownBrowsers - 1), so
  // 50 with the current one. The notice condition reads known_browsers as the statement's snapshot
  // has it, so another browser must have been known before. with_notice false makes the condition
  // false.
  return "WITH purged AS (DELETE FROM sign_ins WHERE ctid = ANY(ARRAY("
         " SELECT ctid FROM sign_ins WHERE (account_id = $1 AND generation <> $3)"
         " OR created < now() - $8::bigint * interval '1 second' LIMIT 100 FOR UPDATE SKIP LOCKED))),"
         " signed_in AS (INSERT INTO sign_ins (id, account_id, generation, address, browser, second_factor)"
         " VALUES ($2, $1, $3, $4, $5, $6::boolean) ON CONFLICT (id) DO NOTHING),"
         " known AS (UPDATE known_browsers SET last_seen = now() WHERE account_id = $1 AND device_hash = $7"
         " RETURNING account_id),"
         " added AS (INSERT INTO known_browsers (account_id, device_hash) SELECT $1, $7"
         " WHERE NOT EXISTS (SELECT 1 FROM known) ON CONFLICT DO NOTHING RETURNING account_id),"
         " forgotten AS (DELETE FROM known_browsers WHERE ctid = ANY(ARRAY("
         " SELECT ctid FROM known_browsers WHERE last_seen < now() - interval '" +
         seconds(kKnownBrowserLifetime) + " seconds' AND NOT (account_id = $1 AND device_hash = $7)"
         " LIMIT 100 FOR UPDATE SKIP LOCKED) || ARRAY("
         " SELECT ctid FROM known_browsers WHERE account_id = $1 AND device_hash <> $7"
         " ORDER BY last_seen DESC OFFSET " + std::to_string(kMaxKnownBrowsers - 1) + " FOR UPDATE SKIP LOCKED))), " +
         notice_sql(1, 9,
                    with_notice ? "EXISTS (SELECT 1 FROM added) AND EXISTS (SELECT 1 FROM known_browsers k"
                                  " WHERE k.account_id = $1 AND k.device_hash <> $7)"
                                : "false") +
         " SELECT count(*) FROM notice_slot";
}

// Only sign-ins of the account's current session_generation, younger than $2 seconds and absent
// from ended_sign_ins; s.id breaks ties, so the order is the same each time.
const std::string kList =
    "SELECT s.id, s.created, s.last_seen, s.address, s.browser, s.second_factor"
    " FROM sign_ins s JOIN accounts a ON a.id = s.account_id"
    " WHERE s.account_id = $1 AND s.generation = a.session_generation"
    " AND s.created > now() - $2::bigint * interval '1 second'"
    " AND NOT EXISTS (SELECT 1 FROM ended_sign_ins e WHERE e.sign_in_id = s.id)"
    " ORDER BY s.last_seen DESC, s.created DESC, s.id LIMIT " + std::to_string(kMaxListedSignIns);

// The row is deleted only when it is the account's and of its current generation, so count(*) is 0
// for anything else; an id already in ended_sign_ins keeps its earlier expires_at.
const std::string kEnd =
    "WITH gone AS (DELETE FROM sign_ins s USING accounts a"
    " WHERE s.id = $2 AND s.account_id = $1 AND a.id = s.account_id AND s.generation = a.session_generation"
    " RETURNING s.id, s.account_id),"
    " ended AS (INSERT INTO ended_sign_ins (sign_in_id, account_id, expires_at)"
    " SELECT id, account_id, now() + $3::bigint * interval '1 second' FROM gone ON CONFLICT (sign_in_id) DO NOTHING)"
    " SELECT count(*) FROM gone";

}  // namespace

std::string cut_text(std::string text, size_t max) {
  if (text.size() <= max) return text;
  // If byte max is a continuation byte (10xxxxxx), a cut there would split a character: with max 4
  // and a three-byte character at bytes 3..5, text[4] is a continuation, so end goes back to 3 and
  // the whole character is dropped.
  size_t end = max;
  // Back to the start of a UTF-8 sequence.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

base::Task<base::Result<bool>> SignIns::record(NewSignIn s, std::chrono::seconds lifetime) const {
  mail::OutgoingMail notice;
  if (s.new_browser_notice) {
    notice = std::move(*s.new_browser_notice);
    // The notice is checked before anything is written, so a bad notice records no sign-in either.
    if (base::Error bad = check_notice_text(notice)) co_return base::Result<bool>{false, bad};
  } else {
    // Kind, subject and body are bound even without a notice, because the SQL always names
    // $9..$11; the condition false keeps them from being queued.
    notice.kind = "none";
  }
  std::string address = cut_text(std::move(s.address), kMaxSignInAddress);
  std::string browser = cut_text(std::move(s.browser), kMaxBrowserText);
  // Sent as text and cast with ::boolean in the SQL.
  const char* second = s.second_factor ? "true" : "false";
  std::vector<db::Param> p{s.account_id, s.id, s.generation, address, browser, second, s.device_hash,
                           static_cast<int64_t>(lifetime.count()), notice.kind, notice.subject, notice.body};
  int64_t queued = 0;
  base::Error err = (co_await pool->query_row(record_sql(s.new_browser_notice.has_value()), std::move(p))).scan(queued);
  if (err) co_return base::Result<bool>{false, unavailable(err, "recording a sign-in of account " + std::to_string(s.account_id))};
  co_return base::Result<bool>{queued > 0, {}};
}

db::Query SignIns::list_query(int32_t account_id, std::chrono::seconds lifetime) {
  return db::Query{kList, {account_id, static_cast<int64_t>(lifetime.count())}, kMaxListedSignIns};
}

base::Task<base::Result<std::vector<SignInRecord>>> SignIns::list(int32_t account_id,
                                                                 std::chrono::seconds lifetime) const {
  db::Query q = list_query(account_id, lifetime);
  db::Rows rows = co_await pool->query(q.sql, std::move(q.params), q.max_rows);
  co_return read_list(rows, account_id);
}

base::Result<std::vector<SignInRecord>> SignIns::read_list(db::Rows& rows, int32_t account_id) {
  using Out = base::Result<std::vector<SignInRecord>>;
  if (rows.err()) return Out{{}, unavailable(rows.err(), "listing the sign-ins of account " + std::to_string(account_id))};
  std::vector<SignInRecord> out;
  while (rows.next()) {
    SignInRecord s;
    // The first row that fails to scan ends the read with an error and no partial list.
    if (base::Error err = rows.scan(s.id, s.created, s.last_seen, s.address, s.browser, s.second_factor))
      return Out{{}, unavailable(err, "reading the sign-ins of account " + std::to_string(account_id))};
    out.push_back(std::move(s));
  }
  return Out{std::move(out), {}};
}

base::Task<base::Result<bool>> SignIns::end(int32_t account_id, std::string id, std::chrono::seconds until) const {
  std::vector<db::Param> p{account_id, id, static_cast<int64_t>(until.count())};
  int64_t ended = 0;
  base::Error err = (co_await pool->query_row(kEnd, std::move(p))).scan(ended);
  if (err) co_return base::Result<bool>{false, unavailable(err, "ending a sign-in of account " + std::to_string(account_id))};
  co_return base::Result<bool>{ended > 0, {}};
}

}  // namespace models
