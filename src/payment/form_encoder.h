#pragma once
// Request encodings of the payment service's REST interface.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace payment {

// Every byte but the unreserved ones (letters, digits, "-", ".", "_", "~") as %XX, with upper-case
// hexadecimal digits; a blank becomes "%20". Safe both in a path segment and in a query.
std::string escape_component(std::string_view text);

// An "application/x-www-form-urlencoded" body: name=value pairs joined by "&", in the given
// order. Names keep their square brackets so that nested keys read as the service expects
// ("components[pricing_table][enabled]"); every other reserved byte of names and values is
// escaped as by escape_component.
std::string form_encode(const std::vector<std::pair<std::string_view, std::string_view>>& fields);

}  // namespace payment
