/*
 * Runs Argon2id hashing and checking on a work pool instead of the calling thread. Each function
 * awaits pool.run with a lambda that writes into a local, then maps a full pool to ErrBusy and any
 * other failure to ErrHashFailed, with that failure's text as the cause.
 */
#include "models/hashing.h"

#include "models/errors.h"
#include "password/argon2id.h"

namespace models {

base::Task<base::Result<std::string>> hash_on_pool(work::Pool& pool, std::string_view password,
                                                   const password::HashParameters& params) {
  base::Result<std::string> hashed;
  // The pool runs the function while this frame waits for it, so references into it hold.
  base::Error queued = co_await pool.run([&] {
    hashed = password::hash_password(password, params);
  });
  // The pool's answer is checked first: when it failed, the lambda may not have run and the local
  // result stays empty.
  if (queued == work::ErrPoolBusy) co_return base::Result<std::string>{{}, ErrBusy};
  if (queued) co_return base::Result<std::string>{{}, ErrHashFailed.because(queued.text())};
  if (hashed.err) co_return base::Result<std::string>{{}, ErrHashFailed.because(hashed.err.text())};
  co_return hashed;
}

base::Task<base::Result<bool>> verify_on_pool(work::Pool& pool, std::string_view password,
                                              std::string_view encoded) {
  base::Result<bool> match;
  base::Error queued = co_await pool.run([&] { match = password::verify_password(password, encoded); });
  if (queued == work::ErrPoolBusy) co_return base::Result<bool>{false, ErrBusy};
  if (queued) co_return base::Result<bool>{false, ErrHashFailed.because(queued.text())};
  if (match.err) co_return base::Result<bool>{false, ErrHashFailed.because(match.err.text())};
  co_return match;
}

}  // namespace models
