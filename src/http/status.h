#pragma once
#include <string_view>

namespace http {
// The reason phrase of a status code ("See Other" for 303), empty for an unknown code.
std::string_view status_text(int code);
}  // namespace http
