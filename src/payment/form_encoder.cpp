/*
 * Percent-encodes text for the service's paths and form bodies: append_escaped does the
 * byte-by-byte work for both entry points, and only form_encode lets square brackets through, and
 * only in names.
 */
#include "payment/form_encoder.h"

namespace payment {
namespace {

bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

void append_escaped(std::string& out, std::string_view text, bool keep_brackets) {
  static constexpr std::string_view digits = "0123456789ABCDEF";
  for (char c : text) {
    if (unreserved(c) || (keep_brackets && (c == '[' || c == ']'))) {
      out += c;
    } else {
      // The byte is cast first so that bytes above 0x7F index digits as 0 to 255 rather than as a
      // negative value; "/" (0x2F) gives 2 and 15, so it becomes "%2F".
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += digits[b >> 4];
      out += digits[b & 15];
    }
  }
}

}  // namespace

std::string escape_component(std::string_view text) {
  std::string out;
  append_escaped(out, text, false);
  return out;
}

std::string form_encode(const std::vector<std::pair<std::string_view, std::string_view>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    // The "&" goes before every pair but the first; an empty list gives an empty body.
    if (!out.empty()) out += '&';
    append_escaped(out, name, true);
    out += '=';
    append_escaped(out, value, false);
  }
  return out;
}

}  // namespace payment
