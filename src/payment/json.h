#pragma once
// JSON reading for the payment module (Boost.JSON). This module's json.cpp holds the one
// compiled copy of Boost.JSON for the whole program: other modules include <boost/json.hpp>
// and link against payment.

#include <boost/json/value.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace payment {

// Deepest nesting of arrays and objects that parse_json accepts; deeper texts are refused
// rather than recursed into.
inline constexpr std::size_t kMaxJsonDepth = 64;

// The one JSON value that text holds (surrounding white space allowed, nothing else). On
// failure the error's text is the decoder's message and the value is null. Never throws.
base::Result<boost::json::value> parse_json(std::string_view text);

// The member of a JSON object, or nullptr when absent.
const boost::json::value* member(const boost::json::object& object, std::string_view name);

// The text of a string member; empty when absent or not a string.
std::string text_of(const boost::json::object& object, std::string_view name);

}  // namespace payment
