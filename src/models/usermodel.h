#pragma once
// The account store: the server's only access to the accounts table.

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "db/pool.h"
#include "models/account.h"
#include "payment/client.h"

namespace models {

struct Usermodel {
  std::shared_ptr<db::Pool> DB;
  std::shared_ptr<const payment::Client> payments;  // creates and deletes the customer

  // Hashes the password, inserts the row, creates the customer and stores its id. A taken user
  // name or e-mail address gives ErrDuplicateUsername / ErrDuplicateEmail (logged). Once the row
  // is in, the result is its id: a customer that cannot be created or stored is logged only.
  base::Result<int32_t> Insert(std::string_view username, std::string_view password,
                               std::string_view firstname, std::string_view lastname,
                               std::string_view email) const;
  // Deletes the customer (when there is one), then the row. Failures are logged; never an error.
  base::Error Delete(int32_t id) const;
  // ErrNoRecord for id 0 (no statement), the pool's no-rows error for a missing row.
  base::Result<Account> GetAccount(int32_t id) const;
  // The account id, or 0 and ErrInvalidCredentials for an unknown user name or a wrong
  // password; 0 and the database's error when the account could not be read.
  base::Result<int32_t> Authenticate(std::string_view username, std::string_view password) const;
  // Whether the row exists; err is set (and logged) when the database could not answer.
  base::Result<bool> ExistsAccount(int32_t id) const;
  // Stores stripe_id as the account's customer id unless it already has one; gives the id the
  // account holds afterwards (another one when a concurrent request stored its own first).
  base::Result<std::string> ClaimStripeID(int32_t id, std::string_view stripe_id) const;
};

}  // namespace models
