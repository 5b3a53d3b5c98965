#pragma once
// Form fields of a request: the urlencoded body first, then the query string.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "http/request.h"

namespace http {

struct Form {
  std::vector<std::pair<std::string, std::string>> body;   // in order of appearance
  std::vector<std::pair<std::string, std::string>> query;
  // The first body value of name, else the first query value, else "".
  std::string get(std::string_view name) const;
};

enum class FormStatus { ok, bad_request, too_large };

struct FormResult {
  Form form;
  FormStatus status = FormStatus::ok;
  base::Error err;  // why, when status is not ok
};

// Parses the query and, for POST/PUT/PATCH with an application/x-www-form-urlencoded body, the
// body. A body over max_body_bytes (or marked too large by the server) gives too_large; malformed
// percent-escapes give bad_request.
FormResult parse_form(const Request& r, size_t max_body_bytes);

}  // namespace http
