#pragma once
// Form fields of a request: the urlencoded body first, then the query string.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "http/request.h"

namespace http {

// At most this many fields are read from the query and the body together.
inline constexpr size_t kMaxFormFields = 1000;

struct Form {
  std::vector<std::pair<std::string, std::string>> body;   // in order of appearance
  std::vector<std::pair<std::string, std::string>> query;
  // The first body value of name, else the first query value, else "".
  std::string get(std::string_view name) const;
  // The first body value of name, else "": for secrets, which must never travel in a URL.
  std::string body_get(std::string_view name) const;
  // Every value of name: those of the body first, then those of the query.
  std::vector<std::string> all(std::string_view name) const;
};

enum class FormStatus { ok, bad_request, too_large };

struct FormResult {
  Form form;
  FormStatus status = FormStatus::ok;
  base::Error err;  // why, when status is not ok
};

// Parses the query and, for POST, PUT and PATCH whose Content-Type is
// application/x-www-form-urlencoded (in any letter case, parameters such as charset allowed),
// the body. Fields are separated by "&"; empty fields are skipped; a field without "=" has the
// empty value; "+" is a blank and %XX escapes are decoded to bytes, kept as they are whether
// UTF-8 or not. A ";" is not a separator: a field holding one is refused, so that no two
// readers of the same text can split it differently.
// Failures: a malformed escape or a ";" gives bad_request; a body over max_body_bytes, one the
// server marked too large, or more than kMaxFormFields fields gives too_large. The fields read
// before a failure are kept in form.
FormResult parse_form(const Request& r, size_t max_body_bytes);

}  // namespace http
