#pragma once
// Text conversions of column values as PostgreSQL sends them in its text format.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace db {

// A whole decimal integer ("-12"), bounded to [min, max]; anything else is an error.
base::Result<int64_t> parse_integer(std::string_view text, int64_t min, int64_t max);

// A timestamp in PostgreSQL's ISO output style: "2024-05-01 12:34:56.123456+00", where the
// fraction and the offset (+HH, +HH:MM, +HH:MM:SS) are optional and a missing offset means
// UTC. Infinite, BC and out-of-range instants are errors.
base::Result<std::chrono::system_clock::time_point> parse_timestamp(std::string_view text);

// The bytes of a bytea value in hex output form ("\x0aff").
base::Result<std::string> decode_bytea_hex(std::string_view text);

}  // namespace db
