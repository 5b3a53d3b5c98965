#pragma once
// Form reading and the checks of the sign-in and registration forms.

#include <map>
#include <string>
#include <string_view>

#include "http/form.h"
#include "password/common_list.h"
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

// The longest first or last name, in code points.
inline constexpr size_t kMaxNameChars = 100;

// The message for an e-mail address field, empty when value looks like an address: one "@", a
// dot in the domain, no spaces or control characters, at most 254 bytes.
std::string email_message(std::string_view value);

// The message for a first or last name, empty when it is fine: no NUL or other control
// characters, valid UTF-8, at most kMaxNameChars code points. May be empty.
std::string name_message(std::string_view value);

// The message for a new password, empty when it is fine: the length rules of registration, and
// neither the user name nor the address (ignoring case) nor on the common list (when given).
std::string new_password_message(std::string_view password, std::string_view username,
                                 std::string_view email, const password::CommonList* common);

// The message for a user name at registration, empty when it is fine; normalized receives the
// name in NFC. The checks of validate_credentials, then models::normalize_username's.
std::string new_username_message(std::string_view username, std::string& normalized);

}  // namespace handlers
