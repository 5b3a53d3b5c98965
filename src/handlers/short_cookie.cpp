/*
 * Reads, writes and deletes signed cookies that live beside the session. codec_of copies the
 * session store's codec and sets its max_age to the cookie's lifetime, so a decode refuses values
 * older than that. cookie_of gives the attributes shared by writing and deleting, so a deleting
 * header has the written cookie's name, path and flags.
 */
#include "handlers/short_cookie.h"

#include <string>

#include "http/cookies.h"

namespace handlers {
namespace {

session::SignedCookieCodec codec_of(const App& app, const ShortCookie& c) {
  session::SignedCookieCodec codec = app.store->codec;
  // Only the copy changes; the store's own codec keeps its max_age.
  codec.max_age = c.lifetime_seconds;
  return codec;
}

http::Cookie cookie_of(const App& app, const ShortCookie& c) {
  http::Cookie out;
  out.name = std::string(c.name);
  out.path = std::string(c.path);
  out.max_age = c.lifetime_seconds;
  out.secure = app.store->attributes.secure;
  out.http_only = true;
  out.same_site = "Lax";
  return out;
}

}  // namespace

std::optional<session::SessionValues> read_short_cookie(const App& app, const http::Request& r, const ShortCookie& c) {
  auto texts = http::cookie_values(r, c.name);
  if (texts.empty()) return std::nullopt;
  // When the request carries several cookies of this name, only the first is decoded. If that
  // decode fails, the result is nothing and the others are not tried.
  auto decoded = codec_of(app, c).decode_cookie_value(c.name, texts.front());
  if (decoded.err) return std::nullopt;
  return std::move(decoded.value);
}

base::Error write_short_cookie(const App& app, http::Response& w, const ShortCookie& c,
                               const session::SessionValues& values) {
  auto encoded = codec_of(app, c).encode_cookie_value(c.name, values);
  if (encoded.err) return encoded.err;
  http::Cookie cookie = cookie_of(app, c);
  cookie.value = std::move(encoded.value);
  w.headers.add("Set-Cookie", http::set_cookie_value(cookie));
  return {};
}

void forget_short_cookie(const App& app, http::Response& w, const ShortCookie& c) {
  http::Cookie cookie = cookie_of(app, c);
  // Same name, path and attributes as when written, with max_age -1, so the header is aimed at the
  // cookie write_short_cookie set.
  cookie.max_age = -1;
  w.headers.add("Set-Cookie", http::set_cookie_value(cookie));
}

}  // namespace handlers
