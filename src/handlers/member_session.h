#pragma once
// Who is signed in: the account named by the request's session cookie, checked and read once
// per request together with what every page shows of it (one statement).
//
// A session cookie holds the account id ("id"), the random id of that sign-in ("sid") and the
// account's session generation when it was made ("gen"). Signing out ends the sign-in id;
// signing out everywhere or changing the password raises the generation; either way every copy
// of the cookie reads as signed out from then on.

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/task.h"
#include "handlers/app.h"
#include "handlers/template_data.h"
#include "http/request.h"
#include "http/response.h"
#include "models/account.h"

namespace handlers {

// The cookie, sent to "/login" only, that holds the page a visitor was sent to sign in from
// (percent-encoded), so that the sign-in returns there.
inline constexpr const char* kReturnCookie = "next";

struct SignedIn {
  int32_t id = 0;  // 0 for nobody
  models::Member member;
  std::string sign_in;  // the sign-in id of the cookie
};

// The signed-in member of r, or id 0 for nobody. An unreadable or expired cookie is logged and
// counts as nobody. A session naming an account that no longer exists, or whose sign-in was
// ended, is reset to the plain 0 (a Set-Cookie on w). When the database cannot answer, err is
// models::ErrUnavailable and the cookie is left as it is: an outage signs nobody out.
base::Task<base::Result<SignedIn>> signed_in_member(const App& app, http::Response& w, http::Request& r);

// Writes a new sign-in of account (with its current session generation) into r's session and
// its Set-Cookie into w. Fails with the store's error when the cookie cannot be written.
base::Error start_sign_in(const App& app, http::Response& w, http::Request& r, const models::Account& account);
// start_sign_in, giving the new sign-in id. (begin_sign_in of sign_in_record.h also records it.)
base::Result<std::string> start_sign_in_id(const App& app, http::Response& w, http::Request& r,
                                           const models::Account& account);

// Resets r's session to nobody (the plain 0) and writes its Set-Cookie into w.
base::Error clear_sign_in(const App& app, http::Response& w, http::Request& r);

// The page data of a member: AuthenticatedUser, Account, ActiveSubscription and the
// subscription's status, plan, renewal or end date and CancelAtPeriodEnd.
TemplateData member_page_data(const SignedIn& who);

}  // namespace handlers
