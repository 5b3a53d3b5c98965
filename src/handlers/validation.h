#pragma once
// Form reading and the checks of the sign-in and registration forms.

#include <map>
#include <string>
#include <string_view>

#include "http/form.h"
#include "http/request.h"
#include "http/response.h"

namespace handlers {

// The largest form body the member pages accept.
inline constexpr size_t kMaxFormBytes = 64 * 1024;

// Parses r's form into form. A body over kMaxFormBytes is answered 413, a form that cannot be
// parsed 400; both give false and nothing else may happen for the request.
bool read_form(http::Response& w, const http::Request& r, http::Form& form);

// The number of code points in s; a byte that is not part of valid UTF-8 counts as one.
size_t count_code_points(std::string_view s);

// Whether s is empty once leading and trailing white space (ASCII and Unicode) is removed.
bool is_blank(std::string_view s);

// A NUL character cannot be stored in the database: a field holding one is refused up front.
inline constexpr const char* kNulMessage = "This field cannot contain a NUL character";

// Longer passwords are refused before any hashing: Argon2id would take them, but an attacker
// could make each guess cost more.
inline constexpr size_t kMaxPasswordBytes = 1024;

// The messages for a user name and password, keyed "username" and "password".
std::map<std::string, std::string> validate_credentials(std::string_view username,
                                                        std::string_view password);

}  // namespace handlers
