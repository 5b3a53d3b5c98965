#pragma once
#include <cstdint>

#include "handlers/app.h"
#include "http/request.h"
#include "http/response.h"

namespace handlers {

// The id of the signed-in account of r whose row still exists, or 0 for nobody. A session that
// names an account that no longer exists is reset to the plain 0 (a Set-Cookie on w). An
// unreadable cookie is logged and counts as nobody. When the database cannot answer, the
// request counts as nobody and the cookie is left as it is: an outage signs nobody out.
int32_t authenticated_user(const App& app, http::Response& w, http::Request& r);

}  // namespace handlers
