#pragma once
// The page handlers. Each looks at the method itself; a method it does not act on gets an
// empty 200 answer (the route table in app/routes.cpp answers HEAD as GET, and refuses the methods
// the routes added after the original table do not take). Handlers of member pages get the
// member the sign-in gate resolved.

#include "base/task.h"
#include "handlers/app.h"
#include "handlers/member_session.h"
#include "http/request.h"
#include "http/response.h"

namespace handlers {

// "/" and every path no other route takes (those get 404).
base::Task<void> home(const App& app, http::Response& w, http::Request& r);
// "/login": the sign-in form; POST signs in and redirects to "/account".
base::Task<void> login(const App& app, http::Response& w, http::Request& r);
// "/logout": the sign-out page; POST signs out and redirects to "/".
base::Task<void> logout(const App& app, http::Response& w, http::Request& r);
// "/register": the registration form; POST creates the account and redirects to "/login".
// (Named with a trailing underscore: "register" is a C++ keyword.)
base::Task<void> register_account(const App& app, http::Response& w, http::Request& r);
// "/forgot": the form asking for a password reset link; POST queues the link for an account with
// that address and answers the same words for any address.
base::Task<void> forgot(const App& app, http::Response& w, http::Request& r);
// "/reset": GET with ?token= shows the new password form of a live reset link; POST (token,
// password) sets the password, ends every session and redirects to "/login". A bad link gets the
// page with a message and changes nothing.
base::Task<void> reset(const App& app, http::Response& w, http::Request& r);
// "/verify": GET with ?token= confirms the address of the link and says so; HEAD gets the page
// without opening the link.
base::Task<void> verify(const App& app, http::Response& w, http::Request& r);
// "/favicon.ico".
base::Task<void> favicon(const App& app, http::Response& w, http::Request& r);

// Member pages: only reached with a signed-in member (see require_authenticated_user).
// "/account": the member's account page (GET).
base::Task<void> account(const App& app, const SignedIn& who, http::Response& w, http::Request& r);
// "/deleteaccount": POST deletes the member's account and customer, signs out, redirects to "/".
// When either cannot be deleted, nothing is reported as done: the member stays signed in and
// sees the account page with a message.
base::Task<void> delete_account(const App& app, const SignedIn& who, http::Response& w, http::Request& r);
// "/subscribe": the subscription page with the payment service's pricing table.
base::Task<void> subscribe(const App& app, const SignedIn& who, http::Response& w, http::Request& r);
// "/account/verify": POST sends the address's verification link again (at most once a minute).
base::Task<void> account_verify(const App& app, const SignedIn& who, http::Response& w, http::Request& r);
// "/account/profile": POST (firstname, lastname) saves the member's names.
base::Task<void> account_profile(const App& app, const SignedIn& who, http::Response& w, http::Request& r);
// "/account/password": POST (current_password, password) sets a new password, ends every other
// session and keeps this browser signed in.
base::Task<void> account_password(const App& app, const SignedIn& who, http::Response& w, http::Request& r);
// "/account/email": POST (current_password, email) stores the address as pending, mails its
// link there and a notice to the old address; the address changes once the link is opened.
base::Task<void> account_email(const App& app, const SignedIn& who, http::Response& w, http::Request& r);
// "/account/sessions/end": POST (id) ends that sign-in of the member and answers 303 to
// "/account" with a message saying whether it was still live; ending this browser's own
// sign-in signs out (303 to "/"). Another member's sign-in id, or one that ended, changes nothing.
base::Task<void> account_sessions_end(const App& app, const SignedIn& who, http::Response& w, http::Request& r);
// "/managebilling": a redirect to the payment service's billing portal.
base::Task<void> manage_billing(const App& app, const SignedIn& who, http::Response& w, http::Request& r);

}  // namespace handlers
