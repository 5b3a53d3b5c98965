/*
 * Stores passkeys and WebAuthn challenges in PostgreSQL, mostly one statement per operation, so
 * checks and writes share a snapshot. A ceremony starts with issue_challenge and ends with
 * spend_challenge, which deletes the row when the answer comes back. Registration then calls add,
 * and sign-in calls find and then record_use. Byte strings travel as hex text and become bytea
 * through decode(…, 'hex'). Expected misses (no row, a full account, a duplicate credential)
 * become named errors or false; other database errors are wrapped by unavailable.
 */
#include "models/passkeys.h"

#include <sstream>

#include "base/crypto.h"
#include "base/encoding.h"
#include "models/errors.h"
#include "models/second_factors.h"
#include "models/user_model.h"

namespace models {

const base::Error ErrDuplicatePasskey = base::Error::make("passkey registered already");

namespace {


// These texts are what the purpose column holds; issue and spend both map through here, so a
// challenge is only spent for the purpose it was issued for.
const char* purpose_name(ChallengePurpose p) {
  switch (p) {
    case ChallengePurpose::register_passkey: return "register";
    case ChallengePurpose::sign_in: return "sign_in";
    case ChallengePurpose::second_factor: return "second_factor";
  }
  return "";
}

// Account 0 is stored as NULL. kSpend compares with IS NOT DISTINCT FROM, so NULL matches NULL and
// a challenge issued without an account can only be spent without one.
db::Param account_param(int32_t account_id) { return account_id == 0 ? db::Param(nullptr) : db::Param(account_id); }

// Transports are stored as one space-separated text; splitting on white space drops empty words,
// so an empty column gives an empty list.
std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// The inverse of split_words: {"usb", "nfc"} becomes "usb nfc".
std::string join_words(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Lapsed challenges are purged in the same statement as the insert. The lifetime is written into
// the SQL text as seconds, 300 for five minutes. RETURNING 1 gives scan a row, so a failed insert
// shows up as an error.
const std::string kIssue =
    "WITH purge AS (DELETE FROM webauthn_challenges WHERE expires_at <= now())"
    " INSERT INTO webauthn_challenges (challenge, purpose, account_id, expires_at)"
    " VALUES (decode($1, 'hex'), $2, $3::integer, now() + interval '" +
    std::to_string(std::chrono::seconds(kChallengeLifetime).count()) + " seconds') RETURNING 1";

// The row is deleted even when it has lapsed, and then false is returned. Of concurrent deletes
// only one finds the row, so a challenge is answered once.
constexpr const char* kSpend =
    "DELETE FROM webauthn_challenges WHERE challenge = decode($1, 'hex') AND purpose = $2"
    " AND account_id IS NOT DISTINCT FROM $3::integer RETURNING expires_at > now()";

// Ordered by creation time and then id, so passkeys made in the same instant keep a stable order.
constexpr const char* kPasskeyList =
    "SELECT id, name, created_at, coalesce(last_used_at, 'epoch'), credential_id, transports, backed_up"
    " FROM passkeys WHERE account_id = $1 ORDER BY created_at, id";

// "before" is read in the statement's snapshot, without the new row.
const std::string kAdd =
    "WITH before AS (SELECT NOT " + has_second_factor_sql("$1") + " AS first),"
    " n AS (SELECT count(*) AS c FROM passkeys WHERE account_id = $1),"
    " added AS (INSERT INTO passkeys (account_id, credential_id, public_key, alg, sign_count, name, transports,"
    " backup_eligible, backed_up)"
    " SELECT $1, decode($2, 'hex'), decode($3, 'hex'), $4, $5, $6, $7, $8::boolean, $9::boolean FROM n WHERE n.c < " +
    std::to_string(kMaxPasskeysPerAccount) + " RETURNING id)"
    " SELECT added.id, before.first FROM added, before";

// The recovery codes go with the last second factor, as when the authenticator app is turned
// off. The snapshot still holds the passkey being removed, hence "another".
constexpr const char* kRemove =
    "WITH gone AS (DELETE FROM passkeys WHERE account_id = $1 AND id = $2 RETURNING id),"
    " codes AS (DELETE FROM recovery_codes WHERE account_id = $1 AND EXISTS (SELECT 1 FROM gone)"
    " AND NOT EXISTS (SELECT 1 FROM passkeys WHERE account_id = $1 AND id <> $2)"
    " AND NOT EXISTS (SELECT 1 FROM account_totp WHERE account_id = $1))"
    " SELECT id FROM gone";

}  // namespace

base::Task<base::Result<std::string>> Passkeys::issue_challenge(ChallengePurpose purpose, int32_t account_id) const {
  std::string challenge = base::random_bytes(kChallengeBytes);
  // A short read of random bytes gives an error, so every stored challenge has exactly
  // kChallengeBytes bytes.
  if (challenge.size() != kChallengeBytes) co_return base::Error::make("no random bytes for a challenge");
  std::string hex = base::hex_encode(challenge);
  db::Row row = co_await pool->query_row(kIssue, db::args(hex, purpose_name(purpose), account_param(account_id)));
  int32_t one = 0;
  if (base::Error err = row.scan(one)) co_return unavailable(err, "issuing a passkey challenge");
  // The raw bytes are returned, not the hex; spend_challenge takes the same raw bytes back.
  co_return base::Result<std::string>{std::move(challenge), {}};
}

base::Task<base::Result<bool>> Passkeys::spend_challenge(std::string challenge, ChallengePurpose purpose,
                                                         int32_t account_id) const {
  // A challenge of any other length cannot match a stored one, so it is answered false without a
  // query.
  if (challenge.size() != kChallengeBytes) co_return base::Result<bool>{false, {}};
  std::string hex = base::hex_encode(challenge);
  db::Row row = co_await pool->query_row(kSpend, db::args(hex, purpose_name(purpose), account_param(account_id)));
  bool live = false;
  base::Error err = row.scan(live);
  // No row means the challenge was never issued, was issued for another purpose or account, or was
  // spent already.
  if (err == db::ErrNoRows) co_return base::Result<bool>{false, {}};
  if (err) co_return unavailable(err, "spending a passkey challenge");
  co_return base::Result<bool>{live, {}};
}

db::Query Passkeys::list_query(int32_t account_id) {
  // The row cap is twice the per-account limit: 40 for a limit of 20.
  return db::Query{kPasskeyList, db::args(account_id), kMaxPasskeysPerAccount * 2};
}

base::Task<base::Result<std::vector<PasskeyListing>>> Passkeys::list(int32_t account_id) const {
  db::Query q = list_query(account_id);
  db::Rows rows = co_await pool->query(q.sql, std::move(q.params), q.max_rows);
  co_return read_list(rows);
}

base::Result<std::vector<PasskeyListing>> Passkeys::read_list(db::Rows& rows) {
  if (rows.err()) return unavailable(rows.err(), "listing passkeys");
  std::vector<PasskeyListing> out;
  while (rows.next()) {
    PasskeyListing p;
    std::string transports;
    if (base::Error err = rows.scan(p.id, p.name, p.created, p.last_used, db::Bytes{p.credential_id}, transports,
                                    p.backed_up))
      return unavailable(err, "reading passkeys");
    // The coalesce turns a NULL last_used_at into the epoch, which equals the default time point,
    // so a never-used passkey keeps the zero value the listing documents.
    if (p.last_used == std::chrono::system_clock::time_point{}) p.last_used = {};
    p.transports = split_words(transports);
    out.push_back(std::move(p));
  }
  return base::Result<std::vector<PasskeyListing>>{std::move(out), {}};
}

base::Task<base::Result<bool>> Passkeys::has_passkeys(int32_t account_id) const {
  db::Row row = co_await pool->query_row("SELECT EXISTS (SELECT 1 FROM passkeys WHERE account_id = $1)",
                                         db::args(account_id));
  bool any = false;
  if (base::Error err = row.scan(any)) co_return unavailable(err, "looking for passkeys");
  co_return base::Result<bool>{any, {}};
}

base::Task<base::Result<AddedPasskey>> Passkeys::add(int32_t account_id, NewPasskey p) const {
  std::string id_hex = base::hex_encode(p.credential_id);
  std::string key_hex = base::hex_encode(p.public_key);
  std::string transports = join_words(p.transports);
  // Booleans go as text and are cast with ::boolean in the SQL. When the account already has 20
  // passkeys, the count guard inserts nothing, added is empty and the statement gives no row.
  db::Row row = co_await pool->query_row(
      kAdd, db::args(account_id, id_hex, key_hex, p.alg, p.sign_count, p.name, transports,
                     p.backup_eligible ? "true" : "false", p.backed_up ? "true" : "false"));
  AddedPasskey added;
  base::Error err = row.scan(added.id, added.first_factor);
  // No row can only come from the per-account cap stopping the insert.
  if (err == db::ErrNoRows) co_return ErrTooSoon;
  // A unique violation means another passkey has this credential id. The statement fails as a
  // whole, so nothing is stored.
  if (err && row.server_error().sqlstate == db::kUniqueViolation) co_return ErrDuplicatePasskey;
  if (err) co_return unavailable(err, "adding a passkey");
  co_return base::Result<AddedPasskey>{added, {}};
}

base::Task<base::Result<PasskeyCredential>> Passkeys::find(std::string credential_id) const {
  std::string hex = base::hex_encode(credential_id);
  // Looked up by credential id alone; the owning account comes from the row, not from the caller.
  db::Row row = co_await pool->query_row(
      "SELECT id, account_id, public_key, sign_count FROM passkeys WHERE credential_id = decode($1, 'hex')",
      db::args(hex));
  PasskeyCredential c;
  base::Error err = row.scan(c.id, c.account_id, db::Bytes{c.public_key}, c.sign_count);
  if (err == db::ErrNoRows) co_return ErrNoRecord;
  if (err) co_return unavailable(err, "reading a passkey");
  co_return base::Result<PasskeyCredential>{std::move(c), {}};
}

base::Task<base::Result<bool>> Passkeys::record_use(int32_t id, int64_t old_count, int64_t sign_count,
                                                    bool backed_up) const {
  // The match on the old count acts as a compare-and-set. If another sign-in recorded a use after
  // find read the count, sign_count no longer equals old_count, no row comes back and the result
  // is false.
  db::Row row = co_await pool->query_row(
      "UPDATE passkeys SET sign_count = $3, last_used_at = now(), backed_up = $4::boolean"
      " WHERE id = $1 AND sign_count = $2 RETURNING id",
      db::args(id, old_count, sign_count, backed_up ? "true" : "false"));
  int32_t found = 0;
  base::Error err = row.scan(found);
  if (err == db::ErrNoRows) co_return base::Result<bool>{false, {}};
  if (err) co_return unavailable(err, "recording a passkey's use");
  co_return base::Result<bool>{true, {}};
}

base::Task<base::Error> Passkeys::rename(int32_t account_id, int32_t id, std::string name) const {
  // Matching on account_id keeps an account from renaming another account's passkey; a foreign id
  // gives ErrNoRecord.
  db::Row row = co_await pool->query_row("UPDATE passkeys SET name = $3 WHERE account_id = $1 AND id = $2 RETURNING id",
                                         db::args(account_id, id, name));
  int32_t found = 0;
  base::Error err = row.scan(found);
  if (err == db::ErrNoRows) co_return ErrNoRecord;
  if (err) co_return unavailable(err, "renaming a passkey");
  co_return base::Error{};
}

base::Task<base::Error> Passkeys::remove(int32_t account_id, int32_t id) const {
  // Recovery codes are deleted in the same statement only when the passkey was found and the
  // account keeps no other passkey and no authenticator app.
  db::Row row = co_await pool->query_row(kRemove, db::args(account_id, id));
  int32_t found = 0;
  base::Error err = row.scan(found);
  if (err == db::ErrNoRows) co_return ErrNoRecord;
  if (err) co_return unavailable(err, "removing a passkey");
  co_return base::Error{};
}

}  // namespace models
