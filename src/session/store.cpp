/*
 * Keeps a per-request cache of sessions in the request's context and moves sessions between
 * cookies and the store's codec. get_session decodes each cookie name at most once per request and
 * caches the result, whether it is values or an error. save_session encodes a session and adds it
 * as a Set-Cookie header built from the session's own attributes.
 */
#include "session/store.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http/cookies.h"

namespace session {

namespace {

constexpr int64_t kDefaultMaxAge = 2592000;

struct CachedSession {
  CookieSession session;
  // Kept beside the session so that repeated lookups return the same decoding error without
  // decoding again.
  base::Error err;
};

// The sessions one request has asked for, by cookie name. Map nodes never move, so pointers
// handed out stay valid while the cache lives.
struct RequestSessions {
  std::map<std::string, CachedSession, std::less<>> by_name;
};

RequestSessions& request_sessions(http::Request& r) {
  // Anything else in context, a null pointer, or an empty context leads to a fresh cache that
  // replaces it. The shared_ptr lets copies of the context share one cache.
  if (auto* cache = std::any_cast<std::shared_ptr<RequestSessions>>(&r.context); cache && *cache) {
    return **cache;
  }
  auto fresh = std::make_shared<RequestSessions>();
  RequestSessions& ref = *fresh;
  r.context = std::move(fresh);
  return ref;
}

}  // namespace

bool session_read(const http::Request& r) {
  // Only inspects the context and never creates the cache, so a request that never called
  // get_session gives false.
  const auto* cache = std::any_cast<std::shared_ptr<RequestSessions>>(&r.context);
  return cache && *cache && !(*cache)->by_name.empty();
}

void SessionStore::set_max_age(int64_t seconds) {
  attributes.max_age = seconds;
  codec.max_age = seconds;
}

void SessionStore::set_secure(bool on) { attributes.secure = on; }

std::pair<CookieSession*, base::Error> SessionStore::get_session(http::Request& r,
                                                                 std::string_view name) const {
  RequestSessions& cache = request_sessions(r);
  if (auto it = cache.by_name.find(name); it != cache.by_name.end()) {
    return {&it->second.session, it->second.err};
  }

  CachedSession entry;
  entry.session.name = std::string(name);
  entry.session.attributes = attributes;
  const std::vector<std::string> sent = http::cookie_values(r, name);
  if (!sent.empty()) {
    // Only the first cookie sent under name is decoded; any later cookies with the same name are
    // ignored.
    base::Result<SessionValues> decoded = codec.decode_cookie_value(name, sent.front());
    if (decoded.err) {
      entry.err = decoded.err;
    } else {
      entry.session.values = std::move(decoded.value);
    }
  }
  // The lookup above missed, so this emplace always inserts.
  auto it = cache.by_name.emplace(std::string(name), std::move(entry)).first;
  return {&it->second.session, it->second.err};
}

base::Error SessionStore::save_session(const http::Request&, http::Response& w,
                                       const CookieSession& s) const {
  base::Result<std::string> encoded = codec.encode_cookie_value(s.name, s.values);
  if (encoded.err) return encoded.err;
  http::Cookie c;
  c.name = s.name;
  c.value = std::move(encoded.value);
  c.path = s.attributes.path;
  c.domain = s.attributes.domain;
  c.max_age = s.attributes.max_age;
  c.secure = s.attributes.secure;
  c.http_only = s.attributes.http_only;
  c.same_site = s.attributes.same_site;
  std::string header = http::set_cookie_value(c);
  // Only a name that is no cookie token gives no header text.
  if (header.empty()) return base::Error::make("session: invalid cookie name \"" + s.name + "\"");
  w.headers.add("Set-Cookie", header);
  return {};
}

SessionStore new_session_store(std::string key) {
  SessionStore store;
  store.codec.key = std::move(key);
  store.codec.max_length = 4096;
  store.set_max_age(kDefaultMaxAge);
  return store;
}

}  // namespace session
