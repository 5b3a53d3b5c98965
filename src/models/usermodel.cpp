#include "models/usermodel.h"

#include <string>

#include "base/log.h"
#include "models/errors.h"
#include "password/argon2id.h"

namespace models {

namespace {

// The unique violation's SQLSTATE and the constraint names of the accounts table.
constexpr std::string_view kUniqueViolation = "23505";
constexpr std::string_view kUsernameConstraint = "accounts_username_key";
constexpr std::string_view kEmailConstraint = "accounts_email_key";

// The named error for a taken user name or e-mail address, else the statement's own error.
base::Error named_insert_error(const db::Row& row) {
  const db::ServerError& server = row.server_error();
  if (server.sqlstate == kUniqueViolation) {
    if (server.constraint == kUsernameConstraint) return ErrDuplicateUsername;
    if (server.constraint == kEmailConstraint) return ErrDuplicateEmail;
  }
  return row.err();
}

}  // namespace

base::Result<int32_t> Usermodel::Insert(std::string_view username, std::string_view password,
                                        std::string_view firstname, std::string_view lastname,
                                        std::string_view email) const {
  // A failed hashing leaves the hash empty, with which no password ever signs in.
  auto hashed = password::hash_password(password, password::default_hash_parameters());

  db::Row row = DB->query_row(
      "INSERT INTO accounts (username, password, firstname, lastname, email, created) "
      "VALUES ($1, $2, $3, $4, $5, NOW()) RETURNING id",
      {username, hashed.value, firstname, lastname, email});
  int32_t id = 0;
  if (base::Error err = row.scan(id)) {
    base::log::line(err.text());
    return {0, row.err() ? named_insert_error(row) : err};
  }

  // Without a customer the account still exists; its stripe_id stays empty.
  std::string customer_id;
  if (payments) {
    std::string name = std::string(firstname) + " " + std::string(lastname);
    customer_id = payments->create_customer(name, email).value.id;
  }

  // The account exists either way: when the customer id cannot be stored, say so in the log
  // and go on as if the customer had not been created; the account gets one when it needs it.
  if (base::Error err = DB->exec("UPDATE accounts SET stripe_id = $1 WHERE id = $2", {customer_id, id})) {
    base::log::line(err.text());
  }
  return {id, {}};
}

base::Error Usermodel::Delete(int32_t id) const {
  // A failed read counts as an account without customer.
  Account account = GetAccount(id).value;
  if (!account.StripeID.empty() && payments) {
    if (base::Error err = payments->delete_customer(account.StripeID).err) {
      base::log::line(err.text());
    }
  }
  if (base::Error err = DB->exec("DELETE FROM accounts WHERE id = $1", {id})) {
    base::log::line(err.text());
  }
  return {};
}

base::Result<Account> Usermodel::GetAccount(int32_t id) const {
  if (id == 0) return {{}, ErrNoRecord};
  Account a;
  base::Error err = DB->query_row(
                          "SELECT id, username, password, color, firstname, lastname, email, "
                          "created, stripe_id FROM accounts WHERE id = $1",
                          {id})
                        .scan(a.ID, a.Username, db::Bytes{a.Password}, a.Color, a.Firstname,
                              a.Lastname, a.Email, a.Created, a.StripeID);
  if (err) return {{}, err};
  return {std::move(a), {}};
}

base::Result<int32_t> Usermodel::Authenticate(std::string_view username,
                                              std::string_view password) const {
  int32_t id = 0;
  std::string hashed;
  base::Error err =
      DB->query_row("SELECT id, password FROM accounts WHERE username = $1", {username})
          .scan(id, hashed);
  if (err == db::ErrNoRows) return {0, ErrInvalidCredentials};
  // A database that cannot answer is not the member's fault: say so, so that sign-in can ask
  // them to try again rather than blame their password.
  if (err) return {0, err};
  auto [match, verr] = password::verify_password(password, hashed);
  if (!match) return {0, ErrInvalidCredentials};
  if (verr) return {0, verr};
  return {id, {}};
}

base::Result<bool> Usermodel::ExistsAccount(int32_t id) const {
  db::Row row = DB->query_row("SELECT EXISTS(SELECT 1 FROM accounts WHERE id = $1)", {id});
  if (row.err()) {
    base::log::line(row.err().text());
    return {false, row.err()};
  }
  bool exists = false;
  if (base::Error err = row.scan(exists)) return {false, err};
  return {exists, {}};
}

base::Result<std::string> Usermodel::ClaimStripeID(int32_t id, std::string_view stripe_id) const {
  // Only an account without a customer takes one, so two requests racing to create the
  // customer agree on the one that was stored first.
  std::string stored;
  base::Error err = DB->query_row(
                          "UPDATE accounts SET stripe_id = $1 WHERE id = $2 AND stripe_id = '' "
                          "RETURNING stripe_id",
                          {stripe_id, id})
                        .scan(stored);
  if (err == db::ErrNoRows) {
    err = DB->query_row("SELECT stripe_id FROM accounts WHERE id = $1", {id}).scan(stored);
  }
  if (err) return {"", err};
  return {stored, {}};
}

}  // namespace models
