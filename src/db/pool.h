#pragma once
// The PostgreSQL pool over libpq. Opening connects nothing; connections are made on demand,
// bounded in number (waiters queue), and a broken one is replaced on the next operation.
// Parameters travel apart from the statement text ($1, $2, ...), always.
//
// (Interface sketch: the data store work fills in and may refine the details below.)

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace db {

// The distinct error of a single-row read that found no row: "sql: no rows in result set".
extern const base::Error ErrNoRows;

struct PoolOptions {
  unsigned max_connections = 16;  // DB_MAX_CONNECTIONS
};

class Pool;

}  // namespace db
