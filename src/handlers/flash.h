#pragma once
// The one-time message shown on the page after a redirect ("Account created — sign in"). It
// travels in a signed cookie of its own ("flash") holding the message's number, so no text a
// visitor could choose is ever shown; the page that shows it deletes the cookie.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "handlers/app.h"
#include "http/request.h"
#include "http/response.h"

namespace handlers {

enum class Flash : int64_t {
  none = 0,
  registered,
  registered_check_mail,
  signed_out,
  deleted,
  password_reset,
  profile_saved,
  password_changed,
  email_change_sent,
  verification_sent,
  verification_too_soon,
  already_verified,
  billing_off,
  passkey_added,
  passkey_renamed,
  passkey_removed,
  two_factor_on,
  two_factor_off,
  sign_in_again,
  sign_in_ended,
  sign_in_gone,
};

// The words of message; empty for none.
std::string flash_text(Flash message);

// Adds the Set-Cookie that makes the next page show message. Fails when the cookie cannot be
// written (the store's error).
base::Error set_flash(const App& app, http::Response& w, http::Request& r, Flash message);

// The words of r's flash cookie, and a Set-Cookie on w that deletes it; empty (and no header)
// when r has none or it does not verify.
std::string take_flash(const App& app, http::Response& w, http::Request& r);

// The answer after a saved change: message for the next page, and a 303 redirect to that page
// (to). A cookie that cannot be written is logged; the redirect is made all the same.
void redirect_with_flash(const App& app, http::Response& w, http::Request& r, Flash message, std::string_view to);

}  // namespace handlers
