/*
 * Makes link tokens and runs each token operation as one SQL statement built from steps. An acct
 * step picks the account and stamps its last-mailed time, but only when no mail of that kind went
 * out within kMailInterval. An old step drops earlier tokens and a token step inserts the new
 * hash. A mail step then queues the mail for each token row, so when acct picks nothing, no token
 * and no mail are written. The methods check the mail, bind its parameters after the fixed ones,
 * and read back a count or row to choose their result.
 */
#include "models/tokens.h"

#include "base/crypto.h"
#include "base/encoding.h"
#include "models/errors.h"
#include "models/user_model.h"

namespace models {
namespace {

// 32 bytes is 256 bits. At 6 bits per character that needs 43 characters, because 42 would hold
// only 252 bits.
constexpr size_t kTokenBytes = 32;
// A padded encoding would have 44 characters ending in one '='. new_token strips the padding, and
// token_shaped expects the stripped length.
constexpr size_t kTokenChars = 43;  // base64url of 32 bytes, unpadded

std::string seconds_text(std::chrono::seconds s) { return std::to_string(s.count()); }

// "(<column> IS NULL OR <column> <= now() - interval 'N seconds')": no mail of this kind lately.
std::string quiet_since(std::string_view column) {
  // The interval is an integer written into the SQL text, not a parameter. With kMailInterval of
  // 60 it reads "interval '60 seconds'".
  std::string c(column);
  return "(" + c + " IS NULL OR " + c + " <= now() - interval '" + seconds_text(kMailInterval) + " seconds')";
}

// The CTEs "old" and "token", after "acct" (the accounts, by id, that get a new token): each
// account's earlier tokens of kind go (only the unused ones with only_unused), and one new token
// is made per account: hash from $hash_param, the address from $email_param (none for 0),
// lasting lifetime. Ends with a comma.
std::string replace_token_sql(std::string_view kind, int hash_param, int email_param,
                              std::chrono::seconds lifetime, bool only_unused) {
  // kind and lifetime are pasted into the SQL as text, and the callers pass only fixed words. An
  // email_param of 0 leaves out the email column. With hash_param 3 and email_param 2 the insert
  // selects "$3, id, 'verify', $2".
  std::string k(kind);
  std::string email_column = email_param ? ", email" : "";
  std::string email_value = email_param ? ", $" + std::to_string(email_param) : "";
  // Reset passes only_unused false, so every earlier reset token of the account goes, used ones
  // too. Verify passes true and keeps its used tokens.
  return " old AS (DELETE FROM tokens USING acct WHERE tokens.account_id = acct.id AND tokens.kind = '" + k + "'" +
         (only_unused ? " AND tokens.used_at IS NULL" : "") + "),"
         " token AS (INSERT INTO tokens (token_hash, account_id, kind" + email_column + ", expires_at)"
         " SELECT $" + std::to_string(hash_param) + ", id, '" + k + "'" + email_value + ", now() + interval '" +
         seconds_text(lifetime) + " seconds' FROM acct RETURNING account_id),";
}

// $1 is the address, matched without regard to case, and accounts with an empty address never
// match. $2 is the token hash and $3 onwards are the mail. The count of token rows is 1 when a
// mail was queued, and 0 for an unknown address or a request inside kMailInterval.
const std::string kRequestReset =
    "WITH acct AS ("
    " UPDATE accounts SET reset_mailed_at = now()"
    " WHERE lower(email) = lower($1) AND email <> '' AND " + quiet_since("reset_mailed_at") + " RETURNING id),"
    + replace_token_sql("reset", 2, 0, kResetTokenLifetime, false) +
    " mail AS (" + mail::insert_from_sql(3, "token") + ")"
    " SELECT count(*)::int FROM token";

// Only reads the token and does not spend it, so a link can be shown before the new password is
// sent.
const std::string kResetTokenLive =
    "SELECT EXISTS (SELECT 1 FROM tokens WHERE token_hash = $1 AND kind = 'reset'"
    " AND used_at IS NULL AND expires_at > now())";

// The token is spent, the password stored and session_generation raised in one statement. Because
// used_at IS NULL is required, a spent token matches no row, and then no account row is changed
// and nothing is returned.
const std::string kResetPassword =
    "WITH t AS ("
    " UPDATE tokens SET used_at = now()"
    " WHERE token_hash = $1 AND kind = 'reset' AND used_at IS NULL AND expires_at > now()"
    " RETURNING account_id)"
    " UPDATE accounts a SET password = $2, session_generation = a.session_generation + 1"
    " FROM t WHERE a.id = t.account_id RETURNING a.id";

// The address an account waits to have verified: its pending one, else its own while unverified.
constexpr const char* kAwaitsVerification =
    "((pending_email <> '' AND pending_email = $3)"
    " OR (pending_email = '' AND NOT email_verified AND email = $3))";

// $1 account, $2 token hash, $3 onwards the mail. $3, the first mail parameter, serves both as the
// address that must await verification and as the token's email. The $3 <> '' condition stops an
// empty value from matching an empty pending address.
const std::string kSendVerification =
    "WITH acct AS ("
    " UPDATE accounts SET verify_mailed_at = now()"
    " WHERE id = $1 AND $3 <> '' AND " + std::string(kAwaitsVerification) + " AND " +
    quiet_since("verify_mailed_at") + " RETURNING id)," + replace_token_sql("verify", 2, 3, kVerifyTokenLifetime, true) +
    " mail AS (" + mail::insert_from_sql(3, "token") + ")"
    " SELECT count(*)::int FROM token";

// $1 account, $2 new address, $3 token hash, $4..$7 the link's mail, $8..$11 the notice.
const std::string kChangeEmail =
    "WITH taken AS (SELECT EXISTS (SELECT 1 FROM accounts WHERE lower(email) = lower($2) AND email <> ''"
    " AND id <> $1) AS yes),"
    " acct AS ("
    " UPDATE accounts SET pending_email = $2, verify_mailed_at = now()"
    " WHERE id = $1 AND NOT (SELECT yes FROM taken) AND " + quiet_since("verify_mailed_at") + " RETURNING id)," +
    replace_token_sql("verify", 3, 2, kVerifyTokenLifetime, true) +
    " mail AS (" + mail::insert_from_sql(4, "token") + "),"
    " notice AS (" + mail::insert_from_sql(8, "token WHERE $8 <> ''") + ")"
    " SELECT (SELECT count(*)::int FROM token), (SELECT yes FROM taken),"
    " EXISTS (SELECT 1 FROM accounts WHERE id = $1)";

// The token's address must still be the one the account has unverified or waits for.
const std::string kVerify =
    "WITH t AS ("
    " UPDATE tokens SET used_at = now()"
    " WHERE token_hash = $1 AND kind = 'verify' AND used_at IS NULL AND expires_at > now()"
    " AND EXISTS (SELECT 1 FROM accounts a WHERE a.id = tokens.account_id"
    " AND ((a.pending_email <> '' AND a.pending_email = tokens.email)"
    " OR (a.email = tokens.email AND NOT a.email_verified)))"
    " RETURNING account_id, email)"
    " UPDATE accounts a SET email = t.email, email_verified = true,"
    " pending_email = CASE WHEN a.pending_email = t.email THEN '' ELSE a.pending_email END"
    " FROM t WHERE a.id = t.account_id RETURNING a.email";


}  // namespace

// An error when the OS gives fewer than 32 bytes. No token is made from a short read.
base::Result<NewToken> new_token() {
  std::string bytes = base::random_bytes(kTokenBytes);
  if (bytes.size() != kTokenBytes) return base::Error::make("no random bytes for a token");
  NewToken t;
  // The base64url alphabet uses '-' and '_' instead of '+' and '/', which is what token_shaped
  // accepts.
  t.token = base::base64url_encode(bytes);
  while (!t.token.empty() && t.token.back() == '=') t.token.pop_back();
  // The hash is taken of the 43-character text that goes into the link, not of the raw bytes. A
  // lookup can therefore hash what the link carries.
  t.hash = token_hash(t.token);
  return {std::move(t), {}};
}

// Gives the same text for the same token each time, which lets the database find a token by its
// hash.
std::string token_hash(std::string_view token) { return base::sha256_hex(token); }

// Checks only length and alphabet, so text of the right shape can still name no token.
bool token_shaped(std::string_view text) {
  if (text.size() != kTokenChars) return false;
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

base::Task<base::Result<bool>> Tokens::request_reset(std::string email, TokenMail t) const {
  // An undeliverable mail is refused before anything is written.
  if (base::Error bad = mail::check(t.mail)) co_return base::Result<bool>{false, bad};
  // The email and hash fill $1 and $2, so the mail's parameters start at $3 as kRequestReset
  // expects.
  std::vector<db::Param> p{email, t.token_hash};
  for (db::Param& m : mail::params(t.mail)) p.push_back(std::move(m));
  int32_t queued = 0;
  base::Error err = (co_await pool->query_row(kRequestReset, std::move(p))).scan(queued);
  if (err) co_return base::Result<bool>{false, unavailable(err, "queuing a password reset")};
  // false covers both an unknown address and a request inside kMailInterval. The caller cannot
  // tell them apart, and neither can the visitor.
  co_return base::Result<bool>{queued > 0, {}};
}

// A read error becomes ErrUnavailable, and an absent or spent token gives false without error.
base::Task<base::Result<bool>> Tokens::reset_token_live(std::string hash) const {
  bool live = false;
  std::vector<db::Param> p{hash};
  base::Error err = (co_await pool->query_row(kResetTokenLive, std::move(p))).scan(live);
  if (err) co_return base::Result<bool>{false, unavailable(err, "reading a reset token")};
  co_return base::Result<bool>{live, {}};
}

// No returned row means the token was unknown, spent or expired, and the statement changed
// nothing.
base::Task<base::Result<int32_t>> Tokens::reset_password(std::string hash, std::string password_hash) const {
  int32_t id = 0;
  std::vector<db::Param> p{hash, password_hash};
  base::Error err = (co_await pool->query_row(kResetPassword, std::move(p))).scan(id);
  if (err == db::ErrNoRows) co_return base::Result<int32_t>{0, ErrNoRecord};
  if (err) co_return base::Result<int32_t>{0, unavailable(err, "resetting a password")};
  co_return base::Result<int32_t>{id, {}};
}

// The account id goes into the error text so the log names the account.
base::Task<base::Result<bool>> Tokens::send_verification(int32_t id, TokenMail t) const {
  if (base::Error bad = mail::check(t.mail)) co_return base::Result<bool>{false, bad};
  std::vector<db::Param> p{id, t.token_hash};
  for (db::Param& m : mail::params(t.mail)) p.push_back(std::move(m));
  int32_t queued = 0;
  base::Error err = (co_await pool->query_row(kSendVerification, std::move(p))).scan(queued);
  if (err) {
    co_return base::Result<bool>{false, unavailable(err, "queuing a verification of account " + std::to_string(id))};
  }
  co_return base::Result<bool>{queued > 0, {}};
}

// false and nothing queued can mean the account has nothing to verify, the address differs, or the
// last mail was too recent.
base::Task<base::Error> Tokens::change_email(int32_t id, std::string new_email, TokenMail t,
                                            mail::OutgoingMail notice) const {
  if (base::Error bad = mail::check(t.mail)) co_return bad;
  // An empty recipient means no notice, and such a mail is not checked.
  if (!notice.recipient.empty()) {
    if (base::Error bad = mail::check(notice)) co_return bad;
  }
  std::vector<db::Param> p{id, new_email, t.token_hash};
  for (db::Param& m : mail::params(t.mail)) p.push_back(std::move(m));
  // The notice's parameters are bound even when empty, filling $8..$11. The statement queues no
  // notice when $8, its first parameter, is empty.
  for (db::Param& m : mail::params(notice)) p.push_back(std::move(m));
  int32_t queued = 0;
  bool taken = false;
  bool exists = false;
  db::Row row = co_await pool->query_row(kChangeEmail, std::move(p));
  // One row always comes back, so queued, taken and exists are read together. They tell which case
  // kept the token from being written.
  base::Error err = row.scan(queued, taken, exists);
  if (err) co_return unavailable(err, "changing the address of account " + std::to_string(id));
  // A queued token means the pending address was stored and its link sent.
  if (queued > 0) co_return base::Error{};
  if (!exists) co_return ErrNoRecord;
  // The checks run from most to least basic: a missing account is ErrNoRecord, then an address
  // another account holds is ErrDuplicateEmail, and any other case is a mail sent too recently.
  co_return taken ? ErrDuplicateEmail : ErrTooSoon;
}

// Reads the verified address from the single returned row.
base::Task<base::Result<std::string>> Tokens::verify(std::string hash) const {
  std::string email;
  std::vector<db::Param> p{hash};
  db::Row row = co_await pool->query_row(kVerify, std::move(p));
  base::Error err = row.scan(email);
  // No row means the token was unknown, spent or expired, or that its address is no longer the one
  // the account has or waits for.
  if (err == db::ErrNoRows) co_return base::Result<std::string>{"", ErrNoRecord};
  // Setting an address another account holds fails the whole statement, so the token's used_at is
  // not kept either. The same link can work once the address is free.
  if (err && row.server_error().sqlstate == db::kUniqueViolation)
    co_return base::Result<std::string>{"", ErrDuplicateEmail};
  if (err) co_return base::Result<std::string>{"", unavailable(err, "verifying an address")};
  co_return base::Result<std::string>{std::move(email), {}};
}

}  // namespace models
