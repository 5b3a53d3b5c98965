#pragma once
// The page handlers. Each looks at the method itself; a method it does not act on gets an
// empty 200 answer.

#include "handlers/app.h"
#include "http/request.h"
#include "http/response.h"

namespace handlers {

// "/" and every path no other route takes (those get 404).
void home(const App& app, http::Response& w, http::Request& r);
// "/login": the sign-in form; POST signs in and redirects to "/account".
void login(const App& app, http::Response& w, http::Request& r);
// "/logout": the sign-out page; POST signs out and redirects to "/".
void logout(const App& app, http::Response& w, http::Request& r);
// "/register": the registration form; POST creates the account and redirects to "/login".
// (Named with a trailing underscore: "register" is a C++ keyword.)
void register_(const App& app, http::Response& w, http::Request& r);
// "/account": the member's account page (GET).
void account(const App& app, http::Response& w, http::Request& r);
// "/deleteaccount": POST deletes the member's account and customer, signs out, redirects to "/".
void deleteaccount(const App& app, http::Response& w, http::Request& r);
// "/subscribe": the subscription page with the payment service's pricing table.
void subscribe_stripe(const App& app, http::Response& w, http::Request& r);
// "/managebilling": a redirect to the payment service's billing portal.
void managebilling(const App& app, http::Response& w, http::Request& r);
// "/favicon.ico".
void favicon(const App& app, http::Response& w, http::Request& r);

}  // namespace handlers
