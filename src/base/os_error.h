#pragma once
// The text of an operating-system error, as it reads after "open <file>: ". Thread-safe (it
// never uses strerror's shared buffer), so any thread may call it.

#include <string>

namespace base {

// errno's text with its first letter lowered: "no such file or directory".
std::string os_error_text(int err);

// "call: text" for the errno of a failed call, e.g. "bind: address already in use".
std::string os_call_error(const char* call, int err);

}  // namespace base
