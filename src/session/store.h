#pragma once
// The session store: reads a request's sessions from its signed cookies, once per request and
// name, and writes a session back as a Set-Cookie header. It keeps no state about visitors;
// everything a session holds travels in the cookie.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "http/request.h"
#include "http/response.h"
#include "session/cookie_attributes.h"
#include "session/session_value.h"
#include "session/signed_cookie_codec.h"

namespace session {

// One cookie's session for the life of one request.
struct CookieSession {
  std::string name;
  SessionValues values;
  // A copy of the store's attributes, written by save_session.
  CookieAttributes attributes;
};

// Made once at start-up, configured there, and only read while requests are served: no method
// but the two setters changes it, so it is shared between request threads without locks.
struct SessionStore {
  SignedCookieCodec codec;
  // The template for every new session's attributes.
  CookieAttributes attributes;

  // Sets the attributes' max_age and the codec's max_age together. 0: a cookie that lasts for
  // the browser's session and no age test on the way in. REQUIRES: before serving starts.
  void set_max_age(int64_t seconds);

  // Adds or removes the Secure attribute of every cookie saved from now on; production mode
  // turns it on. REQUIRES: before serving starts.
  void set_secure(bool on);

  // The session for cookie name in request r, and the error met reading its cookie. Always
  // gives a session: one with no values when the request has no such cookie (no error) or when
  // the first cookie of that name fails to decode (the codec's error). The first call for a name
  // decodes; later calls in the same request give the same object, with whatever values were
  // put into it since, and the same error. The cache lives in r.context, which belongs to it:
  // anything else found there is replaced.
  // The pointer stays valid as long as r (or a copy of its context) lives.
  std::pair<CookieSession*, base::Error> get_session(http::Request& r, std::string_view name) const;

  // Encodes s and adds a Set-Cookie header for it to w (headers already there stay, so two
  // saves give two headers). On failure gives the codec's error and adds nothing. The header
  // only reaches the browser if this runs before the response's status is written.
  base::Error save_session(const http::Request& r, http::Response& w, const CookieSession& s) const;
};

// Whether get_session was asked for any cookie of r: the answer to r then depends on its cookies
// (and must not be kept by a shared cache).
bool session_read(const http::Request& r);

// A store signing with key: max_length 4096, max age 2592000 seconds (30 days) for both the
// codec and the attributes, path "/", HttpOnly, SameSite=Lax, not Secure. An empty key gives a
// store whose every decoding and encoding fails with ErrHashKeyNotSet.
SessionStore new_session_store(std::string key);

}  // namespace session
