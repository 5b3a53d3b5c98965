#pragma once
// Signing a member in on this browser, with its record: the session cookie, the browser's
// long-lived device cookie, the sign-in's row in the list of where the member is signed in, and
// the notice of a sign-in from a browser the account has not signed in from before.
//
// The device cookie ("device") holds 32 random bytes (43 base64url characters) and lasts
// kDeviceCookieLifetime, renewed at each sign-in; HttpOnly, SameSite=Lax, Secure in production.
// An account keeps only its SHA-256, so the table alone cannot pose as a known browser.

#include <chrono>

#include "base/error.h"
#include "base/task.h"
#include "handlers/app.h"
#include "http/request.h"
#include "http/response.h"
#include "models/account.h"

namespace handlers {

inline constexpr const char* kDeviceCookie = "device";
// What a sign-in to a disabled account is told (only once it has proved itself).
inline constexpr const char* kAccountDisabledMessage =
    "This account is disabled. If you think this is a mistake, please contact the site.";
inline constexpr std::chrono::hours kDeviceCookieLifetime{400 * 24};

// Signs account in: writes the session cookie (as start_sign_in) and the device cookie into w,
// then records the sign-in (second_factor: whether it passed a second factor). Fails only when
// the session cookie cannot be written; a sign-in that cannot be recorded is logged and stands
// (the sign-in check lists it from its next page, without the new browser's notice).
base::Task<base::Error> begin_sign_in(const App& app, http::Response& w, http::Request& r,
                                      const models::Account& account, bool second_factor = false);

}  // namespace handlers
