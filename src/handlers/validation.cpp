/*
 * Checks the fields of the sign-in and registration forms and reads form bodies, each check giving
 * an empty string when the value passes or else the first failing rule's message. The UTF-8
 * helpers at the top never fail: a bad byte becomes U+FFFD and is stepped over alone, so any bytes
 * can be counted or scanned.
 */
#include "handlers/validation.h"

#include <cstdint>

#include "base/strings.h"
#include "http/reply.h"
#include "mail/message.h"
#include "models/names.h"

namespace handlers {
namespace {

// Decodes the code point at s[i] and advances i; an invalid sequence gives 0xFFFD and one byte.
uint32_t next_code_point(std::string_view s, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  // Lead bytes 0xC0, 0xC1 and 0xF5 upward only begin overlong or out-of-range forms and get len 0,
  // so the overlong test below needs no case for len 2.
  int len = (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
  if (len == 0 || i + static_cast<size_t>(len) > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // Keeps the lead byte's payload bits: for C3 A9, len is 2, the mask 0x1F leaves 0x03, and the
  // loop makes (0x03 << 6) | 0x29 = 0xE9.
  uint32_t cp = c & (0xFF >> (len + 1));
  for (int k = 1; k < len; ++k) {
    unsigned char cc = byte(i + static_cast<size_t>(k));
    if ((cc & 0xC0) != 0x80) {
      // Only the lead byte is consumed, so the byte that broke the sequence is decoded again on
      // the next call.
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not valid UTF-8.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += static_cast<size_t>(len);
  return cp;
}

bool is_space(uint32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      // Covers the run of spaces U+2000 to U+200A, which the cases above leave out.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string password_length_message(std::string_view password) {
  // Order sets the message: a blank password reports blank, not short. The minimum counts code
  // points but the maximum counts bytes, so 300 four-byte characters pass the first and fail the
  // second.
  if (password.find('\0') != std::string_view::npos) return kNulMessage;
  if (is_blank(password)) return "This field cannot be blank";
  if (count_code_points(password) < 8) return "This field is too short (the minimum is 8 characters)";
  if (password.size() > kMaxPasswordBytes) return "This field is too long (the maximum is 1024 bytes)";
  return {};
}

}  // namespace

std::string email_message(std::string_view value) {
  if (value.find('\0') != std::string_view::npos) return kNulMessage;
  if (mail::check_address(value)) return "Enter an e-mail address such as name@example.com";
  return {};
}

std::string name_message(std::string_view value) {
  if (value.find('\0') != std::string_view::npos) return kNulMessage;
  if (!mail::valid_utf8(value)) return "This field must be valid UTF-8 text";
  // Tab, line breaks, DEL and U+0080 to U+009F are all refused; an empty value passes every check.
  for (size_t i = 0; i < value.size();) {
    uint32_t cp = next_code_point(value, i);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return "This field cannot contain control characters";
  }
  if (count_code_points(value) > kMaxNameChars)
    return "This field is too long (the maximum is " + std::to_string(kMaxNameChars) + " characters)";
  return {};
}

std::string new_password_message(std::string_view password, std::string_view username,
                                 std::string_view email, const password::CommonList* common) {
  if (std::string m = password_length_message(password); !m.empty()) return m;
  // An empty username or email is skipped so that an absent field matches nothing.
  if ((!username.empty() && base::equal_ignoring_ascii_case(password, username)) ||
      (!email.empty() && base::equal_ignoring_ascii_case(password, email)))
    return "Your password cannot be your username or your e-mail address";
  // With a null common the list check is skipped.
  if (common && common->contains(password))
    return "This password is too common. Please choose one that is harder to guess";
  return {};
}

std::string new_username_message(std::string_view username, std::string& normalized) {
  // Only the "username" entry is read, so the password passed never affects the result; normalized
  // is written only when every check passes.
  auto errors = validate_credentials(username, "placeholder password");
  if (auto it = errors.find("username"); it != errors.end()) return it->second;
  auto checked = models::normalize_username(username);
  if (checked.err) return checked.err.text();
  normalized = std::move(checked.value);
  return {};
}

bool read_form(http::Response& w, const http::Request& r, http::Form& form) {
  http::FormResult parsed = http::parse_form(r, kMaxFormBytes);
  switch (parsed.status) {
    case http::FormStatus::ok:
      form = std::move(parsed.form);
      return true;
    case http::FormStatus::too_large:
      w.close = true;
      http::error_reply(w, "Request Entity Too Large", 413);
      return false;
    case http::FormStatus::bad_request:
      // bad_request, and any status not listed, reach the 400 reply below; only 413 sets w.close.
      break;
  }
  http::error_reply(w, "Bad Request", 400);
  return false;
}

size_t count_code_points(std::string_view s) {
  size_t n = 0;
  // Each call advances at least one byte, so the loop ends and an invalid byte counts as one code
  // point.
  for (size_t i = 0; i < s.size(); ++n) next_code_point(s, i);
  return n;
}

bool is_blank(std::string_view s) {
  // Empty input is blank; any other code point, U+FFFD from a bad byte included, makes it
  // non-blank.
  for (size_t i = 0; i < s.size();)
    if (!is_space(next_code_point(s, i))) return false;
  return true;
}

std::map<std::string, std::string> validate_credentials(std::string_view username,
                                                        std::string_view password) {
  // Only failing fields get a key, so an empty map means both passed.
  std::map<std::string, std::string> errors;
  if (username.find('\0') != std::string_view::npos)
    errors["username"] = kNulMessage;
  else if (is_blank(username))
    errors["username"] = "This field cannot be blank";
  else if (count_code_points(username) > 20)
    errors["username"] = "This field is too long (the maximum is 20 characters)";
  if (std::string m = password_length_message(password); !m.empty()) errors["password"] = m;
  return errors;
}

}  // namespace handlers
