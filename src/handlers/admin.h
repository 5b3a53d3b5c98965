#pragma once
// The admin area: the members list and each member's page with its actions. Only administrators
// with a second factor on get in (admin_gate); any other member gets 404, as if the area did not
// exist, and a visitor is sent to sign in by the route's sign-in requirement.

#include "base/task.h"
#include "handlers/app.h"
#include "handlers/member_session.h"
#include "http/request.h"
#include "http/response.h"

namespace handlers {

// "/admin": 303 to "/admin/members".
base::Task<void> admin_home(const App& app, const SignedIn& who, http::Response& w, http::Request& r);
// "/admin/members": GET the list; ?q= a part of a user name, a name or an address (any case),
// ?state= a subscription state or "none", ?sort=oldest, ?after= where the page starts (the
// "Next page" link's).
base::Task<void> admin_members(const App& app, const SignedIn& who, http::Response& w, http::Request& r);
// "/admin/members/ID": GET the member's page. "/admin/members/ID/ACTION": POST asks to confirm
// the action; POST with confirm=yes does it, records it and redirects (303) to the member's page
// (to the list after a deletion). ACTION is resend-verification, send-password-reset,
// end-sign-ins, disable, enable, remove-second-factors or delete.
base::Task<void> admin_member(const App& app, const SignedIn& who, http::Response& w, http::Request& r);

}  // namespace handlers
