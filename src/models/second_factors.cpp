#include "models/second_factors.h"

#include <string>
#include <vector>

#include "models/user_model.h"

namespace models {

base::Task<base::Result<bool>> has_second_factor(db::Pool& pool, int32_t account_id) {
  bool on = false;
  std::vector<db::Param> params{account_id};
  base::Error err = (co_await pool.query_row("SELECT account_has_second_factor($1)", std::move(params))).scan(on);
  if (err) co_return base::Result<bool>{false, unavailable(err, "reading the second factors of account " + std::to_string(account_id))};
  co_return base::Result<bool>{on, {}};
}

base::Task<base::Result<int32_t>> passkey_count(db::Pool& pool, int32_t account_id) {
  int32_t count = 0;
  std::vector<db::Param> params{account_id};
  base::Error err = (co_await pool.query_row("SELECT account_passkey_count($1)", std::move(params))).scan(count);
  if (err) co_return base::Result<int32_t>{0, unavailable(err, "counting the passkeys of account " + std::to_string(account_id))};
  co_return base::Result<int32_t>{count, {}};
}

base::Task<base::Result<int32_t>> remove_second_factors(db::Pool& pool, int32_t account_id) {
  int32_t removed = 0;
  std::vector<db::Param> params{account_id};
  base::Error err =
      (co_await pool.query_row("SELECT account_remove_second_factors($1)", std::move(params))).scan(removed);
  if (err) co_return base::Result<int32_t>{0, unavailable(err, "removing the second factors of account " + std::to_string(account_id))};
  co_return base::Result<int32_t>{removed, {}};
}

}  // namespace models
