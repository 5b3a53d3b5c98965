#pragma once
// What the admin area asks of an account's second factors. Each is answered by a database
// function of the same name (account_has_second_factor, account_passkey_count,
// account_remove_second_factors), which says "none" until accounts can have second factors; the
// migration that brings them replaces those functions, and these calls stay as they are.

#include <cstdint>

#include "base/error.h"
#include "base/task.h"
#include "db/pool.h"

namespace models {

// Whether the account has a second factor on (an authenticator app or a passkey). An
// administrator without one does not get into the admin area.
base::Task<base::Result<bool>> has_second_factor(db::Pool& pool, int32_t account_id);

// How many passkeys the account has.
base::Task<base::Result<int32_t>> passkey_count(db::Pool& pool, int32_t account_id);

// Takes every second factor off the account; gives how many were removed.
base::Task<base::Result<int32_t>> remove_second_factors(db::Pool& pool, int32_t account_id);

}  // namespace models
