#pragma once
// The second factors of accounts: an authenticator app's key (sealed, see
// second_factor/secret_box.h) with the last time step accepted, and single-use recovery codes
// (hashes only). Every acceptance of a code is one statement that PostgreSQL re-checks on the
// row, so a code is accepted once across every process, however many requests carry it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/task.h"
#include "db/pool.h"
#include "second_factor/secret_box.h"

namespace models {

// What the account page shows of an account's second factors.
struct SecondFactorState {
  bool totp = false;                 // an authenticator app is set up
  bool passkey = false;              // a passkey is registered
  int32_t recovery_codes_left = 0;   // unused recovery codes
};

// Which kind of code was accepted.
enum class AcceptedCode { none, authenticator, recovery };

// Whether the account whose id is the SQL expression account_id has some second factor (sign-in
// asks for one), as an SQL expression: written once, so that a new kind of factor is added in
// one place.
std::string has_second_factor_sql(std::string_view account_id);

// "an authenticator app is set up already"
extern const base::Error ErrAlreadyOn;

struct SecondFactors {
  std::shared_ptr<db::Pool> pool;
  // Seals and opens the keys; without a key nothing can be turned on or checked.
  const second_factor::SecretBox* box = nullptr;

  // Whether the account has any second factor: the one question sign-in asks before it lets a
  // password alone start a session. ErrUnavailable.
  base::Task<base::Result<bool>> has_second_factor(int32_t id) const;
  base::Task<base::Result<SecondFactorState>> state(int32_t id) const;
  // state in two halves, for a batch of statements (db::Pool::query_pipelined).
  static db::Query state_query(int32_t id);
  static base::Result<SecondFactorState> read_state(db::Rows& rows);

  // Turns the authenticator on with key, whose code for accepted_step was just typed (that code
  // and earlier ones are spent). Gives whether the account had no second factor before (it
  // then needs recovery codes). ErrAlreadyOn, second_factor::ErrNoSecretsKey, ErrUnavailable.
  base::Task<base::Result<bool>> enable_totp(int32_t id, std::string key, int64_t accepted_step) const;
  // Turns the authenticator off; with no second factor left, the recovery codes go too.
  base::Task<base::Error> disable_totp(int32_t id) const;
  // Takes every second factor off the account (authenticator, recovery codes, passkeys), for a
  // member who lost them all; gives how many authenticators and passkeys went.
  base::Task<base::Result<int32_t>> remove_all(int32_t id) const;

  // Accepts typed as the account's authenticator code (6 digits, one step either side of
  // now_step, a step later than the last accepted) or as one of its unused recovery codes,
  // spending it. AcceptedCode::none for anything else.
  base::Task<base::Result<AcceptedCode>> accept_code(int32_t id, std::string typed, int64_t now_step) const;

  // Replaces the account's recovery codes by these (codes as shown; only hashes are stored).
  base::Task<base::Error> replace_recovery_codes(int32_t id, const std::vector<std::string>& codes) const;
  // Stores codes (as shown) as the account's first recovery codes when it has a second factor
  // and no recovery codes at all, used or not: true when they were stored. One statement; of
  // requests making a first set at once, one stores its codes and the others get false.
  base::Task<base::Result<bool>> make_first_recovery_codes(int32_t id, const std::vector<std::string>& codes) const;
  // Whether every one of codes is an unused recovery code of the account.
  base::Task<base::Result<bool>> are_unused_recovery_codes(int32_t id, const std::vector<std::string>& codes) const;
};

}  // namespace models
