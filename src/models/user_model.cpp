/*
 * Stores and reads accounts. Registration hashes the password on the hashing pool and inserts the
 * row, optionally with a verification token and its mail, then creates a payment customer. The
 * signed-in member is read in one statement that also keeps the sign-in's row. Sessions end by
 * raising session_generation or by listing one sign-in as ended, and get_member compares the
 * generation it is given. unavailable, defined here, turns database errors into ErrUnavailable for
 * the other stores too.
 */
#include "models/user_model.h"

#include <string>

#include "base/log.h"
#include "models/errors.h"
#include "models/hashing.h"
#include "models/names.h"

namespace models {

namespace {

// The unique violation's SQLSTATE and the constraint names of the accounts table.
constexpr std::string_view kUsernameConstraint = "accounts_username_key";
constexpr std::string_view kFoldedUsernameConstraint = "accounts_username_folded_key";
constexpr std::string_view kEmailConstraint = "accounts_email_key";
constexpr std::string_view kLowerEmailConstraint = "accounts_email_lower_key";

// The named error for a failed insert: a taken user name or address, else the database's.
base::Error named_insert_error(const db::Row& row, const base::Error& err) {
  // The server error is read from the row the failed scan came from, so its SQLSTATE and
  // constraint name belong to this insert.
  const db::ServerError& server = row.server_error();
  if (server.sqlstate == db::kUniqueViolation) {
    // The plain and the folded name constraints both mean the name is taken. A spelling that folds
    // to an existing name counts as taken too.
    if (server.constraint == kUsernameConstraint || server.constraint == kFoldedUsernameConstraint)
      return ErrDuplicateUsername;
    if (server.constraint == kEmailConstraint || server.constraint == kLowerEmailConstraint) return ErrDuplicateEmail;
  }
  // Any other failure, including a unique violation on some other constraint, becomes
  // ErrUnavailable.
  return unavailable(err, "inserting an account");
}

// Thirteen columns, the last a bool from disabled_at. get_account and get_member scan them in this
// order, so a change here must change both scans.
#define MEMBER_COLUMNS                                                                    \
  "a.id, a.username, a.password, a.color, a.firstname, a.lastname, a.email, a.created, a.stripe_id, " \
  "a.session_generation, a.email_verified, a.pending_email, a.disabled_at IS NOT NULL"
// $1 account id. No row means no account, and get_account reports that as ErrNoRecord.
constexpr const char* kSelectAccount = "SELECT " MEMBER_COLUMNS " FROM accounts a WHERE a.id = $1";
// The account and whether a subscription lets it in (models::grants_access), with the one that
// matters most (one that lets it in, else one not ended, else the latest): the one statement of
// a signed-in page. It also keeps the sign-in's row (sign_ins): last seen moves on at most once
// an hour, and a valid cookie without a row (made before the table existed) gets one ($4
// address, $5 browser).
constexpr const char* kSelectMember =
    "WITH seen AS (UPDATE sign_ins SET last_seen = now() WHERE id = $3 AND account_id = $1"
    " AND last_seen < now() - interval '1 hour'),"
    " adopted AS (INSERT INTO sign_ins (id, account_id, generation, address, browser)"
    " SELECT $3, id, session_generation, $4, $5 FROM accounts WHERE id = $1 AND session_generation = $2"
    " AND NOT EXISTS (SELECT 1 FROM sign_ins WHERE id = $3)"
    " AND NOT EXISTS (SELECT 1 FROM ended_sign_ins WHERE sign_in_id = $3)"
    " ON CONFLICT (id) DO NOTHING) "
    "SELECT " MEMBER_COLUMNS
    ", EXISTS (SELECT 1 FROM subscriptions s WHERE s.account_id = a.id"
    " AND s.status IN ('active', 'trialing', 'past_due')),"
    " a.session_generation = $2 AND a.disabled_at IS NULL AND NOT EXISTS (SELECT 1 FROM ended_sign_ins e WHERE e.sign_in_id = $3),"
    " coalesce(s.status::text, ''), coalesce(s.plan, ''), coalesce(s.current_period_end, 'epoch'), coalesce(s.cancel_at_period_end, false)"
    " FROM accounts a LEFT JOIN LATERAL (SELECT status, plan, current_period_end, cancel_at_period_end"
    " FROM subscriptions WHERE account_id = a.id"
    " ORDER BY status IN ('active', 'trialing', 'past_due') DESC,"
    " status NOT IN ('canceled', 'incomplete_expired') DESC, id DESC LIMIT 1) s ON true"
    " WHERE a.id = $1";
#undef MEMBER_COLUMNS

}  // namespace

// The cause reads "<doing>: <database message>", for example "reading attempt counts: " followed
// by the database's text.
base::Error unavailable(const base::Error& db_error, std::string_view doing) {
  return ErrUnavailable.because(std::string(doing) + ": " + db_error.text());
}

base::Task<base::Result<int32_t>> UserModel::insert(std::string_view username,
                                                    std::string_view password,
                                                    std::string_view firstname,
                                                    std::string_view lastname,
                                                    std::string_view email,
                                                    std::optional<TokenMail> verify) const {
  // A link is only made when there is an address to send it to. Without an address, verify is
  // ignored.
  if (verify && !email.empty()) {
    if (base::Error bad = mail::check(verify->mail)) co_return base::Result<int32_t>{0, bad};
  }
  // Hashing comes before any database work, and its error, such as a busy pool, is returned
  // unchanged with nothing stored.
  auto hashed = co_await hash_on_pool(*hashes, password, hash_parameters);
  if (hashed.err) co_return base::Result<int32_t>{0, hashed.err};
  // The folded name is stored next to the name as typed, so that kTakeSignIn can find the account
  // by username_folded.
  std::string folded = fold_username(username);
  // $1..$6 are shared by both statements. The verify form adds $7 for the token hash and $8
  // onwards for the mail.
  std::vector<db::Param> params1{username, hashed.value, firstname, lastname, email, folded};
  std::string sql =
      "INSERT INTO accounts (username, password, firstname, lastname, email, username_folded, created) "
      "VALUES ($1, $2, $3, $4, $5, $6, NOW()) RETURNING id";
  // verify_mailed_at is stamped on insert, so send_verification waits kMailInterval before sending
  // a second link. The lifetime goes in as seconds, with 24 hours giving 86400.
  if (verify && !email.empty()) {
    // The address's link goes out with the row, or neither exists.
    sql = "WITH a AS (INSERT INTO accounts (username, password, firstname, lastname, email, username_folded,"
          " created, verify_mailed_at) VALUES ($1, $2, $3, $4, $5, $6, NOW(), NOW()) RETURNING id, email),"
          " token AS (INSERT INTO tokens (token_hash, account_id, kind, email, expires_at)"
          " SELECT $7, id, 'verify', email, now() + interval '" +
          std::to_string(std::chrono::seconds(kVerifyTokenLifetime).count()) +
          " seconds' FROM a RETURNING account_id),"
          " mail AS (" + mail::insert_from_sql(8, "token") + ")"
          " SELECT id FROM a";
    params1.emplace_back(verify->token_hash);
    for (db::Param& m : mail::params(verify->mail)) params1.push_back(std::move(m));
  }

  // One round trip. Either the account, its token and its mail all exist, or none of them does.
  db::Row row = co_await pool->query_row(sql, std::move(params1));
  int32_t id = 0;
  // A taken name or address gives its named error, and anything else gives ErrUnavailable.
  if (base::Error err = row.scan(id)) co_return base::Result<int32_t>{0, named_insert_error(row, err)};

  // With payments off the account never gets a customer here.
  if (!payments_on()) co_return base::Result<int32_t>{id, {}};
  // The account exists either way: without a customer it gets one when it first needs it.
  std::string name = std::string(firstname) + " " + std::string(lastname);
  // The customer's name is first and last name joined by one space, and empty names give " ".
  auto customer = co_await payments->create_customer(name, email);
  // A failed customer does not fail the registration, and the id is still returned.
  if (customer.err) {
    // A refused key is logged by the client, once a minute at most.
    if (!payment::is_key_refused(customer.err))
      base::log::line("Account " + std::to_string(id) + ": the customer could not be created: " + customer.err.text());
    co_return base::Result<int32_t>{id, {}};
  }
  // When another request stored a customer first, claim_stripe_id returns that one and this
  // customer is not stored. The result is not compared here.
  auto stored = co_await claim_stripe_id(id, customer.value.id);
  if (stored.err) {
    base::log::line("Account " + std::to_string(id) + ": customer " + customer.value.id +
                    " could not be stored: " + stored.err.describe());
  }
  co_return base::Result<int32_t>{id, {}};
}

base::Task<base::Error> UserModel::delete_account(int32_t id) const {
  // The account is read first for its customer id, and an unknown id returns ErrNoRecord at once.
  auto account = co_await get_account(id);
  if (account.err) co_return account.err;
  const std::string& customer = account.value.stripe_id;
  std::string who = "account " + std::to_string(id) + ", customer " + (customer.empty() ? "none" : customer);

  if (!customer.empty()) {
    // With payments off the customer is only logged, and the row is still deleted.
    if (!payments_on()) {
      base::log::line("Payments are off: customer " + customer + " of account " + std::to_string(id) +
                      " stays at the payment service");
    } else if (auto gone = co_await payments->delete_customer(customer); gone.err) {
      // The row stays, so that the member can try again and no customer is left without account.
      co_return ErrPaymentFailed.because(who + ": deleting the customer failed: " + gone.err.text());
    }
  }
  // The row is deleted only after the customer is gone or there is none.
  std::vector<db::Param> params2{id};
  if (base::Error err = co_await pool->exec("DELETE FROM accounts WHERE id = $1", std::move(params2))) {
    co_return ErrUnavailable.because(who + ": deleting the row failed: " + err.text());
  }
  co_return base::Error{};
}

base::Task<base::Result<Account>> UserModel::get_account(int32_t id) const {
  // Id 0 never names an account, so no query is made.
  if (id == 0) co_return base::Result<Account>{{}, ErrNoRecord};
  Account a;
  std::vector<db::Param> params3{id};
  db::Row row = co_await pool->query_row(kSelectAccount, std::move(params3));
  // db::Bytes scans the stored hash into a.password as raw bytes.
  base::Error err = row.scan(a.id, a.username, db::Bytes{a.password}, a.color, a.firstname,
                             a.lastname, a.email, a.created, a.stripe_id, a.session_generation,
                             a.email_verified, a.pending_email, a.disabled);
  if (err == db::ErrNoRows) co_return base::Result<Account>{{}, ErrNoRecord};
  if (err) co_return base::Result<Account>{{}, unavailable(err, "reading account " + std::to_string(id))};
  co_return base::Result<Account>{std::move(a), {}};
}

base::Task<base::Result<Member>> UserModel::get_member(int32_t id, int64_t generation, std::string_view sign_in,
                                                     std::string_view address, std::string_view browser) const {
  // Id 0 is refused without touching the database.
  if (id == 0) co_return base::Result<Member>{{}, ErrNoRecord};
  Member m;
  Account& a = m.account;
  bool live = false;
  // $1 account, $2 the generation the cookie carries, $3 the sign-in id, $4 the address and $5 the
  // browser. $4 and $5 are written only when the sign-in gets a new row.
  std::vector<db::Param> params4{id, generation, sign_in, address, browser};
  db::Row row = co_await pool->query_row(kSelectMember, std::move(params4));
  // After the thirteen account columns come whether any subscription is active, trialing or
  // past_due, then whether the session is live, then the chosen subscription's status, plan,
  // period end and cancel flag. Without a subscription these read "", "", the epoch and false.
  base::Error err =
      row.scan(a.id, a.username, db::Bytes{a.password}, a.color, a.firstname, a.lastname, a.email,
               a.created, a.stripe_id, a.session_generation, a.email_verified, a.pending_email, a.disabled,
               m.active_subscription, live, m.subscription_status, m.plan, m.current_period_end,
               m.cancel_at_period_end);
  if (err == db::ErrNoRows) co_return base::Result<Member>{{}, ErrNoRecord};
  if (err) co_return base::Result<Member>{{}, unavailable(err, "reading account " + std::to_string(id))};
  // The account exists but the session is over: the generation differs, the account is disabled,
  // or this sign-in is listed as ended.
  if (!live) co_return base::Result<Member>{{}, ErrSessionEnded};
  co_return base::Result<Member>{std::move(m), {}};
}

base::Task<base::Error> UserModel::end_sign_in(int32_t id, std::string_view sign_in,
                                             std::chrono::seconds until) const {
  // until is how long the ended entry lasts. After that it can be purged by a later call.
  int64_t seconds = until.count();
  std::vector<db::Param> params5{id, sign_in, seconds};
  // Deletes up to 100 passed entries other than this one, removes the sign-in's row, and lists it
  // as ended in one statement. Nothing is listed for an unknown account, and a second end keeps
  // the first expiry.
  base::Error err = co_await pool->exec(
      "WITH purged AS (DELETE FROM ended_sign_ins WHERE ctid = ANY(ARRAY("
      "SELECT ctid FROM ended_sign_ins WHERE expires_at <= now() AND sign_in_id <> $2 LIMIT 100))), "
      "listed AS (DELETE FROM sign_ins WHERE id = $2 AND account_id = $1) "
      "INSERT INTO ended_sign_ins (sign_in_id, account_id, expires_at) "
      "SELECT $2, id, now() + $3::bigint * interval '1 second' FROM accounts WHERE id = $1 "
      "ON CONFLICT (sign_in_id) DO NOTHING",
      std::move(params5));
  if (err) co_return unavailable(err, "ending a sign-in of account " + std::to_string(id));
  co_return base::Error{};
}

base::Task<base::Result<int32_t>> UserModel::end_all_sessions(int32_t id) const {
  // Raising the generation ends every session whose cookie carries the old value. get_member then
  // sees the mismatch.
  int32_t generation = 0;
  std::vector<db::Param> params6{id};
  base::Error err = (co_await pool->query_row(
                         "UPDATE accounts SET session_generation = session_generation + 1 "
                         "WHERE id = $1 RETURNING session_generation",
                         std::move(params6)))
                        .scan(generation);
  if (err == db::ErrNoRows) co_return base::Result<int32_t>{0, ErrNoRecord};
  if (err) co_return base::Result<int32_t>{0, unavailable(err, "ending the sessions of account " + std::to_string(id))};
  // Returns the new generation, for example 4 after 3, so the caller can issue a cookie that stays
  // valid.
  co_return base::Result<int32_t>{generation, {}};
}

base::Task<base::Result<Account>> UserModel::authenticate(const SignInCandidate& candidate, std::string_view username,
                                                          std::string_view password) const {
  const bool known = candidate.found;
  const int32_t id = candidate.id;
  // An unknown name costs the same verification as a known one.
  auto match = co_await verify_on_pool(*hashes, password, known ? candidate.password_hash : dummy_hash);
  // ErrBusy passes through so the caller can tell a busy pool from a wrong password.
  if (match.err == ErrBusy) co_return base::Result<Account>{{}, ErrBusy};
  if (match.err) {
    // A stored hash that cannot be read never signs in; the log says which account.
    if (known) base::log::line("Account " + std::to_string(id) + ": " + match.err.describe());
    co_return base::Result<Account>{{}, ErrInvalidCredentials};
  }
  // Both an unknown name and a wrong password give ErrInvalidCredentials, so the two look the
  // same.
  if (!known || !match.value) co_return base::Result<Account>{{}, ErrInvalidCredentials};
  // Only the right password learns that the account is disabled.
  if (candidate.disabled) co_return base::Result<Account>{{}, ErrAccountDisabled};
  // Only the id, the name as typed and the generation are filled, and the other fields keep their
  // defaults.
  Account account;
  account.id = id;
  account.username = std::string(username);
  account.session_generation = candidate.session_generation;
  co_return base::Result<Account>{std::move(account), {}};
}

base::Task<base::Result<std::string>> UserModel::claim_stripe_id(int32_t id,
                                                               std::string_view stripe_id) const {
  // Only an account without a customer takes one, so two requests racing to create the
  // customer agree on the one that was stored first.
  std::string stored;
  std::vector<db::Param> params8{stripe_id, id};
  // The update returns a row only when it stored the given id.
  base::Error err = (co_await pool->query_row(
                         "UPDATE accounts SET stripe_id = $1 WHERE id = $2 AND stripe_id = '' "
                         "RETURNING stripe_id",
                         std::move(params8)))
                        .scan(stored);
  // No row means either another customer is already stored or there is no account, and the select
  // tells these two apart.
  if (err == db::ErrNoRows) {
    std::vector<db::Param> params9{id};
    // Taken already (or no such account): a new statement sees what the other request stored.
    err = (co_await pool->query_row("SELECT stripe_id FROM accounts WHERE id = $1", std::move(params9))).scan(stored);
  }
  // Still no row means there is no account.
  if (err == db::ErrNoRows) co_return base::Result<std::string>{"", ErrNoRecord};
  if (err) co_return base::Result<std::string>{"", unavailable(err, "storing the customer of account " + std::to_string(id))};
  // The stored id may differ from stripe_id when another request won the race.
  co_return base::Result<std::string>{stored, {}};
}

base::Task<base::Result<bool>> UserModel::check_password(int32_t id, std::string_view password) const {
  std::string hashed;
  std::vector<db::Param> p{id};
  base::Error err = (co_await pool->query_row("SELECT password FROM accounts WHERE id = $1", std::move(p))).scan(hashed);
  if (err == db::ErrNoRows) co_return base::Result<bool>{false, ErrNoRecord};
  if (err) co_return base::Result<bool>{false, unavailable(err, "reading account " + std::to_string(id))};
  // The stored hash is verified on the hashing pool, as in authenticate.
  auto match = co_await verify_on_pool(*hashes, password, hashed);
  if (match.err == ErrBusy) co_return base::Result<bool>{false, ErrBusy};
  if (match.err) {
    // A stored hash that cannot be read never matches; the log says which account.
    base::log::line("Account " + std::to_string(id) + ": " + match.err.describe());
    // false without error, so an account with an unreadable hash looks like a wrong password.
    co_return base::Result<bool>{false, {}};
  }
  co_return base::Result<bool>{match.value, {}};
}

base::Task<base::Result<int32_t>> UserModel::set_password(int32_t id, std::string_view password) const {
  // Hashing runs before the update, and its error, such as ErrBusy, comes back with nothing
  // changed.
  auto hashed = co_await hash_on_pool(*hashes, password, hash_parameters);
  if (hashed.err) co_return base::Result<int32_t>{0, hashed.err};
  int32_t generation = 0;
  std::vector<db::Param> p{id, hashed.value};
  // Storing the password raises the generation, ending every session. The caller gets the new
  // generation to keep its own session.
  base::Error err = (co_await pool->query_row(
                         "UPDATE accounts SET password = $2, session_generation = session_generation + 1 "
                         "WHERE id = $1 RETURNING session_generation",
                         std::move(p)))
                        .scan(generation);
  if (err == db::ErrNoRows) co_return base::Result<int32_t>{0, ErrNoRecord};
  if (err) co_return base::Result<int32_t>{0, unavailable(err, "setting the password of account " + std::to_string(id))};
  co_return base::Result<int32_t>{generation, {}};
}

base::Task<base::Error> UserModel::update_profile(int32_t id, std::string_view firstname,
                                                 std::string_view lastname) const {
  int32_t updated = 0;
  std::vector<db::Param> p{id, firstname, lastname};
  // RETURNING id makes an unknown account show up as no row and so as ErrNoRecord. Without it an
  // update that matches nothing would not report anything.
  base::Error err = (co_await pool->query_row(
                         "UPDATE accounts SET firstname = $2, lastname = $3 WHERE id = $1 RETURNING id", std::move(p)))
                        .scan(updated);
  if (err == db::ErrNoRows) co_return ErrNoRecord;
  if (err) co_return unavailable(err, "updating the names of account " + std::to_string(id));
  co_return base::Error{};
}

}  // namespace models
