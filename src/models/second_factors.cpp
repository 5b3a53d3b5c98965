/*
 * Keeps an account's second factors in PostgreSQL: an authenticator (TOTP) key sealed by box,
 * passkey rows, and hashed recovery codes. Turning factors on or off and making the first codes
 * are single statements whose CTEs read one snapshot. That way "was this the first factor" and "is
 * any factor left" are decided together with the write. accept_code tries a typed code either as
 * an authenticator code or as a recovery code, spending it with a conditional UPDATE so that
 * concurrent use succeeds once. Codes are stored only as hashes of their normal form, passed to
 * SQL as comma-separated hex.
 */
#include "models/second_factors.h"

#include "base/encoding.h"
#include "models/errors.h"
#include "models/user_model.h"
#include "second_factor/recovery_codes.h"
#include "second_factor/totp.h"

namespace models {

// The argument is spliced into the SQL text verbatim; the callers in this file pass "$1".
std::string has_second_factor_sql(std::string_view account_id) {
  const std::string id(account_id);
  return "(EXISTS (SELECT 1 FROM account_totp WHERE account_id = " + id + ") OR EXISTS (SELECT 1 FROM passkeys WHERE account_id = " + id + "))";
}

const base::Error ErrAlreadyOn = base::Error::make("an authenticator app is set up already");

namespace {

const std::string kHasFactor = has_second_factor_sql("$1");

// The hashes of codes, hex, comma-separated (for string_to_array); empty when a code is malformed.
std::string hash_list(const std::vector<std::string>& codes) {
  std::string out;
  for (const std::string& code : codes) {
    std::string normal = second_factor::normal_recovery_code(code);
    // One malformed code empties the whole list, and an empty codes vector also gives the empty
    // string. Example: two good codes give "hexA,hexB".
    if (normal.empty()) return {};
    if (!out.empty()) out += ',';
    out += base::hex_encode(second_factor::recovery_code_hash(normal));
  }
  return out;
}

}  // namespace

base::Task<base::Result<bool>> SecondFactors::has_second_factor(int32_t id) const {
  bool yes = false;
  if (base::Error err = (co_await pool->query_row(std::string("SELECT ") + kHasFactor, db::args(id))).scan(yes))
    co_return unavailable(err, "reading the second factors of an account");
  co_return base::Result<bool>{yes, {}};
}

db::Query SecondFactors::state_query(int32_t id) {
  // One row with three values: whether an app is on, whether any passkey exists, and how many
  // recovery codes are unused.
  return db::Query{"SELECT EXISTS (SELECT 1 FROM account_totp WHERE account_id = $1),"
                   " EXISTS (SELECT 1 FROM passkeys WHERE account_id = $1),"
                   " (SELECT count(*)::int FROM recovery_codes WHERE account_id = $1 AND used_at IS NULL)",
                   db::args(id), 1};
}

base::Task<base::Result<SecondFactorState>> SecondFactors::state(int32_t id) const {
  db::Query q = state_query(id);
  db::Rows rows = co_await pool->query(q.sql, std::move(q.params), q.max_rows);
  co_return read_state(rows);
}

base::Result<SecondFactorState> SecondFactors::read_state(db::Rows& rows) {
  SecondFactorState s;
  base::Error err = rows.err();
  // An empty result becomes an error, so a default state is never returned as if it were read.
  if (!err && !rows.next()) err = base::Error::make("no row");
  if (!err) err = rows.scan(s.totp, s.passkey, s.recovery_codes_left);
  if (err) return unavailable(err, "reading the second factors of an account");
  return base::Result<SecondFactorState>{s, {}};
}

base::Task<base::Result<bool>> SecondFactors::enable_totp(int32_t id, std::string key, int64_t accepted_step) const {
  // Without a secrets key the authenticator key cannot be sealed, so nothing is stored.
  if (!box) co_return second_factor::ErrNoSecretsKey;
  // seal is given the account id, and accept_code opens the key with the same id.
  auto sealed = box->seal(key, id);
  if (sealed.err) co_return sealed.err;
  // "before" is read in the statement's snapshot, before the new row.
  const std::string sql = std::string("WITH before AS (SELECT NOT ") + kHasFactor + " AS yes),"
                          " added AS (INSERT INTO account_totp (account_id, sealed_key, last_step)"
                          " VALUES ($1, decode($2, 'hex'), $3) ON CONFLICT (account_id) DO NOTHING RETURNING 1)"
                          " SELECT (SELECT count(*)::int FROM added), (SELECT yes FROM before)";
  int32_t added = 0;
  bool first = false;
  if (base::Error err =
          (co_await pool->query_row(sql, db::args(id, base::hex_encode(sealed.value), accepted_step))).scan(added, first))
    co_return unavailable(err, "turning on an authenticator app");
  // ON CONFLICT on account_id leaves added at 0 when an app is already on; the existing key is
  // kept.
  if (added == 0) co_return ErrAlreadyOn;
  // first is true when the account had neither an app nor a passkey before this insert.
  co_return base::Result<bool>{first, {}};
}

base::Task<base::Error> SecondFactors::disable_totp(int32_t id) const {
  const std::string sql =
      "WITH gone AS (DELETE FROM account_totp WHERE account_id = $1 RETURNING account_id)"
      " DELETE FROM recovery_codes WHERE account_id IN (SELECT account_id FROM gone)"
      " AND NOT EXISTS (SELECT 1 FROM passkeys WHERE account_id = $1)";
  // Codes are deleted only if an app row was deleted and no passkey remains. With no app on, the
  // statement deletes nothing and still succeeds.
  if (base::Error err = co_await pool->exec(sql, db::args(id))) co_return unavailable(err, "turning off an authenticator app");
  co_return base::Error{};
}

base::Task<base::Result<int32_t>> SecondFactors::remove_all(int32_t id) const {
  const char* sql =
      "WITH app AS (DELETE FROM account_totp WHERE account_id = $1 RETURNING 1),"
      " keys AS (DELETE FROM passkeys WHERE account_id = $1 RETURNING 1),"
      " codes AS (DELETE FROM recovery_codes WHERE account_id = $1)"
      " SELECT (SELECT count(*)::int FROM app) + (SELECT count(*)::int FROM keys)";
  // Recovery codes are deleted as well but not counted. The result is app rows (0 or 1) plus
  // passkeys, for example 1 + 3 = 4.
  int32_t removed = 0;
  if (base::Error err = (co_await pool->query_row(sql, db::args(id))).scan(removed))
    co_return unavailable(err, "removing the second factors of an account");
  co_return base::Result<int32_t>{removed, {}};
}

base::Task<base::Result<AcceptedCode>> SecondFactors::accept_code(int32_t id, std::string typed, int64_t now_step) const {
  using Out = base::Result<AcceptedCode>;
  // A code-shaped entry is only tried as an authenticator code; it never falls through to the
  // recovery codes.
  if (second_factor::is_code_shape(typed)) {
    std::string sealed;
    int64_t last_step = 0;
    db::Row row = co_await pool->query_row("SELECT sealed_key, last_step FROM account_totp WHERE account_id = $1",
                                           db::args(id));
    base::Error read = row.scan(db::Bytes{sealed}, last_step);
    // No app row means the account has no authenticator, so the code is not accepted.
    if (read == db::ErrNoRows) co_return Out{AcceptedCode::none, {}};
    if (read) co_return unavailable(read, "reading an authenticator key");
    if (!box) co_return second_factor::ErrNoSecretsKey;
    auto key = box->open(sealed, id);
    if (key.err) co_return key.err;
    auto step = second_factor::matching_step(key.value, typed, now_step);
    // A step at or below last_step was used already; refusing it stops a code from being replayed
    // within its window.
    if (!step || *step <= last_step) co_return Out{AcceptedCode::none, {}};
    // Of requests carrying the same code at once, one moves the step on; the others find it moved.
    db::Row spent = co_await pool->query_row(
        "UPDATE account_totp SET last_step = $2 WHERE account_id = $1 AND last_step < $2 RETURNING 1",
        db::args(id, *step));
    int32_t one = 0;
    base::Error moved = spent.scan(one);
    if (moved == db::ErrNoRows) co_return Out{AcceptedCode::none, {}};
    if (moved) co_return unavailable(moved, "spending an authenticator code");
    co_return Out{AcceptedCode::authenticator, {}};
  }
  // Any other text is tried as a recovery code; a single code gives one hex hash with no comma.
  std::string hashes = hash_list({typed});
  if (hashes.empty()) co_return Out{AcceptedCode::none, {}};
  db::Row used = co_await pool->query_row(
      "UPDATE recovery_codes SET used_at = now() WHERE account_id = $1 AND code_hash = decode($2, 'hex')"
      " AND used_at IS NULL RETURNING 1",
      db::args(id, hashes));
  int32_t one = 0;
  base::Error spent = used.scan(one);
  if (spent == db::ErrNoRows) co_return Out{AcceptedCode::none, {}};
  if (spent) co_return unavailable(spent, "spending a recovery code");
  co_return Out{AcceptedCode::recovery, {}};
}

base::Task<base::Error> SecondFactors::replace_recovery_codes(int32_t id, const std::vector<std::string>& codes) const {
  std::string hashes = hash_list(codes);
  // A malformed code or an empty list stores nothing and keeps the old codes.
  if (hashes.empty()) co_return base::Error::make("malformed recovery codes");
  const std::string sql =
      "WITH old AS (DELETE FROM recovery_codes WHERE account_id = $1)"
      " INSERT INTO recovery_codes (account_id, code_hash)"
      " SELECT $1, decode(h, 'hex') FROM unnest(string_to_array($2, ',')) AS h";
  // Delete and insert run as one statement, so the old set and the new set are swapped together or
  // not at all.
  if (base::Error err = co_await pool->exec(sql, db::args(id, hashes))) co_return unavailable(err, "storing recovery codes");
  co_return base::Error{};
}

base::Task<base::Result<bool>> SecondFactors::make_first_recovery_codes(int32_t id,
                                                                       const std::vector<std::string>& codes) const {
  std::string hashes = hash_list(codes);
  if (hashes.empty()) co_return base::Error::make("malformed recovery codes");
  // The first code's row carries first_set, which an account holds at most once (a unique
  // index): a request racing this one waits on that row and then inserts nothing (see
  // db/migrations/0015_recovery_codes_first_set.sql).
  const std::string sql =
      std::string("WITH due AS (SELECT 1 WHERE ") + kHasFactor +
      " AND NOT EXISTS (SELECT 1 FROM recovery_codes WHERE account_id = $1)),"
      " codes AS (SELECT h, n FROM unnest(string_to_array($2, ',')) WITH ORDINALITY AS c (h, n)),"
      " head AS (INSERT INTO recovery_codes (account_id, code_hash, first_set)"
      " SELECT $1, decode(h, 'hex'), true FROM codes, due WHERE n = 1 ON CONFLICT DO NOTHING RETURNING 1),"
      " rest AS (INSERT INTO recovery_codes (account_id, code_hash)"
      " SELECT $1, decode(h, 'hex') FROM codes WHERE n > 1 AND EXISTS (SELECT 1 FROM head) RETURNING 1)"
      " SELECT (SELECT count(*)::int FROM head) + (SELECT count(*)::int FROM rest)";
  // due is empty unless the account has a second factor and no codes yet; then head inserts
  // nothing, rest depends on head, and stored is 0. Example: 10 codes on a fresh account give 1 +
  // 9 = 10, true; a second racing request gets 0, false.
  int32_t stored = 0;
  if (base::Error err = (co_await pool->query_row(sql, db::args(id, hashes))).scan(stored))
    co_return unavailable(err, "storing the first recovery codes");
  co_return base::Result<bool>{stored > 0, {}};
}

base::Task<base::Result<bool>> SecondFactors::are_unused_recovery_codes(int32_t id,
                                                                       const std::vector<std::string>& codes) const {
  std::string hashes = hash_list(codes);
  // More codes than a full set cannot all be this account's unused codes.
  if (hashes.empty() || codes.size() > second_factor::kRecoveryCodeCount) co_return base::Result<bool>{false, {}};
  int32_t found = 0;
  if (base::Error err = (co_await pool->query_row(
                             "SELECT count(*)::int FROM recovery_codes WHERE account_id = $1 AND used_at IS NULL"
                             " AND code_hash IN (SELECT decode(h, 'hex') FROM unnest(string_to_array($2, ',')) AS h)",
                             db::args(id, hashes)))
                            .scan(found))
    co_return unavailable(err, "reading recovery codes");
  // Every code must match an unused row. One used or unknown code, or a code listed twice (which
  // matches one row), makes the counts differ and gives false.
  co_return base::Result<bool>{found == static_cast<int32_t>(codes.size()), {}};
}

}  // namespace models
