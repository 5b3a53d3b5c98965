#pragma once
// Lengths of time as settings write them: a whole number of seconds ("90"), or a whole number
// with one unit: s, m, h or d ("2s", "15m", "30d").

#include <chrono>
#include <string_view>

#include "base/error.h"

namespace base {

// The duration text names. Fails for an empty text, a missing or negative number, an unknown
// unit, anything after the unit, or more than ten years.
Result<std::chrono::seconds> parse_duration(std::string_view text);

}  // namespace base
