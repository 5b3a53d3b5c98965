#include "base/os_error.h"

#include <string.h>

#include "base/strings.h"

namespace base {

std::string os_error_text(int err) {
  char buf[256];
  // The GNU strerror_r: gives the text, in buf or a constant string of the C library.
  return lower_first_letter(::strerror_r(err, buf, sizeof buf));
}

std::string os_call_error(const char* call, int err) { return std::string(call) + ": " + os_error_text(err); }

}  // namespace base
