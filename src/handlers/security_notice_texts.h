#pragma once
// The words of the security notices: plain text saying what happened to the account, when,
// from which address and browser, and what to do if it was not the member. Each kind is its
// template ui/mail/<notice kind name>.txt (mail_templates.h); the text built in here goes out
// when that template cannot be used.

#include <chrono>
#include <string>
#include <string_view>

#include "mail/outbox.h"

namespace handlers {

enum class NoticeKind {
  new_browser_sign_in,    // a sign-in from a browser the account has not signed in from before
  password_changed,       // from the account page
  password_reset,         // through a mailed reset link
  second_factor_on,
  second_factor_off,
  recovery_codes_used,
  recovery_codes_renewed,
  passkey_added,
  sign_in_limit,          // too many wrong passwords for the account: sign-in is paused
};

// The kind as the outbox and the notice times record it, e.g. "notice_password_changed".
std::string notice_kind_name(NoticeKind kind);

// The notice of kind (recipient left empty: the account's address is filled in where it is
// queued). when is shown in UTC; address and browser as given (the request's client address and
// browser_name() of its User-Agent), each cut to 64 bytes.
mail::OutgoingMail security_notice_mail(NoticeKind kind, std::string_view baseurl,
                                        std::chrono::system_clock::time_point when, std::string_view address,
                                        std::string_view browser);

}  // namespace handlers
