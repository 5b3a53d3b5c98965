#pragma once
// The wrappers every request passes through, and the sign-in requirement of member routes.

#include <functional>
#include <chrono>
#include <string>

#include "base/task.h"
#include "handlers/app.h"
#include "handlers/member_session.h"
#include "http/handler.h"

namespace app {

// Writes "Connection!" to the process log, then calls next.
http::Handler log_connection(http::Handler next);

// The Content-Security-Policy of every answer: scripts and frames only from the site itself and
// the payment service's origins its pricing table needs, no inline script, no plugins, no
// framing of the site, inline style attributes allowed (the pages colour avatars with them).
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self' https://js.stripe.com; "
    "frame-src https://js.stripe.com https://*.js.stripe.com https://checkout.stripe.com; "
    "connect-src 'self' https://api.stripe.com; img-src 'self' data: https://*.stripe.com; "
    "style-src 'self'; style-src-attr 'unsafe-inline'; object-src 'none'; "
    "frame-ancestors 'none'; base-uri 'self'; form-action 'self'";

// Sets "X-XSS-Protection: 1; mode=block", "X-Frame-Options: deny",
// "X-Content-Type-Options: nosniff", "Referrer-Policy: strict-origin-when-cross-origin" and the
// Content-Security-Policy, and in production "Strict-Transport-Security: max-age=63072000;
// includeSubDomains"; then calls next.
http::Handler secure_headers(http::Handler next, bool production = false);

// Refuses cross-site form posts: an unsafe method (POST, PUT, PATCH, DELETE) on any path but
// "/webhook" whose Sec-Fetch-Site is "cross-site", or "same-site" (a sibling subdomain) unless
// the Origin names this very site, or, without that header, whose Origin names another host and
// port than the request's Host ("null" included), gets 403 and nothing else happens. Requests
// with neither header (non-browser clients) pass.
http::Handler reject_cross_site(http::Handler next);

// A handler of a member page: it gets the member the gate resolved, so the account is read once.
using MemberHandler =
    std::function<base::Task<void>(const handlers::SignedIn& who, http::Response& w, http::Request& r)>;

// Redirects (303) to "/login" unless a member is signed in; then calls next with the member.
// A page read with GET or HEAD other than "/account" is remembered in a short-lived cookie
// that only "/login" receives, so that the sign-in returns to it.
// When the database cannot say who is signed in, answers 503 with Retry-After and logs it (the
// cookie stays).
http::Handler require_authenticated_user(const handlers::App& app, MemberHandler next);

// Answers of next that succeeded (200, 206, 304) and say nothing of caching get
// "Cache-Control: public, max-age=<max_age in seconds>"; next itself when max_age is 0.
http::Handler cache_publicly(std::chrono::seconds max_age, http::Handler next);

// Keeps answers that belong to one visitor out of shared and browser caches: an answer that read
// a session cookie (who is signed in, a one-time message) or that sets a cookie gets
// "Cache-Control: no-store". Other answers (static files, pages for everyone) keep theirs.
http::Handler no_store_personal(http::Handler next);

// Answers HEAD as the handler answers GET; the server then sends the headers only, with the
// Content-Length of the page.
http::Handler head_as_get(http::Handler next);

// The methods a route takes, for the routes that came after the original route table (those of
// the original table look at the method themselves).
struct RouteMethods {
  bool get = false;   // GET shows a page (HEAD answers its headers)
  bool post = false;  // POST sends a form
  // For a route that only takes a form (no GET): the page that holds the form, where GET and
  // HEAD are sent with 303.
  std::string form_page;
};

// Lets through the methods of `methods` (HEAD with GET: wrap next in head_as_get where a GET
// changes nothing); GET and HEAD of a form-only route get 303 to its form_page; any other
// method gets 405 with an Allow header naming the methods answered.
http::Handler allow_methods(RouteMethods methods, http::Handler next);

// Error answers given in plain text (the router's and the file server's, a failed handler's, a
// refused method's) become the error page in the site's look, with the same status and headers.
// "/webhook" keeps its plain answers: only the payment service reads them.
http::Handler styled_errors(http::Handler next);

}  // namespace app
