#pragma once
// Short-lived signed cookies of their own (not the session): a value signed with the session
// store's key, refused once older than its lifetime, and written with the store's attributes
// (HttpOnly, SameSite=Lax, Secure in production) on the given path.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "handlers/app.h"
#include "http/request.h"
#include "http/response.h"
#include "session/session_value.h"

namespace handlers {

struct ShortCookie {
  std::string_view name;
  std::string_view path;
  int64_t lifetime_seconds;
};

// The values of r's cookie, or nothing when it is missing, altered or older than its lifetime.
std::optional<session::SessionValues> read_short_cookie(const App& app, const http::Request& r, const ShortCookie& c);
// Adds the Set-Cookie for values to w.
base::Error write_short_cookie(const App& app, http::Response& w, const ShortCookie& c,
                               const session::SessionValues& values);
// Adds the Set-Cookie that deletes the cookie.
void forget_short_cookie(const App& app, http::Response& w, const ShortCookie& c);

}  // namespace handlers
