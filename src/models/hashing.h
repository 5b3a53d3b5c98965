#pragma once
// Password hashes computed on the work pool, so no I/O thread ever runs Argon2id itself.

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/task.h"
#include "password/argon2id.h"
#include "work/pool.h"

namespace models {

// The encoded hash of password. ErrBusy when too many hashes wait already, ErrHashFailed
// (with the cause) when it could not be computed.
base::Task<base::Result<std::string>> hash_on_pool(work::Pool& pool, std::string_view password,
                                                   const password::HashParameters& params);

// Whether password matches encoded. ErrBusy as above; ErrHashFailed when encoded cannot be read
// or computed (a damaged row), with the cause.
base::Task<base::Result<bool>> verify_on_pool(work::Pool& pool, std::string_view password,
                                              std::string_view encoded);

}  // namespace models
