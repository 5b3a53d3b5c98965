#pragma once
// The wrappers every request passes through, and the sign-in requirement of member routes.

#include "handlers/app.h"
#include "http/handler.h"

// Writes "Connection!" to the process log, then calls next.
http::Handler log_connection(http::Handler next);

// Sets "X-XSS-Protection: 1; mode=block" and "X-Frame-Options: deny", then calls next.
http::Handler secure_headers(http::Handler next);

// Refuses cross-site form posts: an unsafe method (POST, PUT, PATCH, DELETE) on any path but
// "/webhook" whose Sec-Fetch-Site is "cross-site", or, without that header, whose Origin names
// another host and port than the request's Host ("null" included), gets 403 and nothing else
// happens. Requests with neither header (non-browser clients) pass.
http::Handler reject_cross_site(http::Handler next);

// Redirects (303) to "/login" unless a member is signed in; then calls next.
http::Handler require_authenticated_user(const handlers::App& app, http::Handler next);
