#include "app/middleware.h"

#include <string_view>
#include <utility>

#include "base/log.h"
#include "handlers/error_page.h"
#include "handlers/failure.h"
#include "http/cookies.h"
#include "http/local_path.h"
#include "http/reply.h"
#include "session/store.h"
#include "http/url.h"

namespace app {

http::Handler log_connection(http::Handler next) {
  return http::before(std::move(next), [](http::Response&, http::Request&) { base::log::line_soon("Connection!"); });
}

http::Handler secure_headers(http::Handler next, bool production) {
  return http::before(std::move(next), [production](http::Response& w, http::Request&) {
    w.headers.set("X-XSS-Protection", "1; mode=block");
    w.headers.set("X-Frame-Options", "deny");
    w.headers.set("X-Content-Type-Options", "nosniff");
    w.headers.set("Referrer-Policy", "strict-origin-when-cross-origin");
    w.headers.set("Content-Security-Policy", kContentSecurityPolicy);
    if (production) w.headers.set("Strict-Transport-Security", "max-age=63072000; includeSubDomains");
  });
}

namespace {

bool unsafe_method(std::string_view m) {
  return m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE";
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// "host:port" with the port written out ("[::1]" and "[::1]:80" alike), lower case.
std::string with_port(std::string_view authority, std::string_view default_port) {
  std::string out = lower(authority);
  size_t host_end = 0;
  if (!out.empty() && out[0] == '[') {
    host_end = out.find(']');
    if (host_end == std::string::npos) return out;
  }
  if (out.find(':', host_end) == std::string::npos) out.append(":").append(default_port);
  return out;
}

// The authority of an origin "scheme://host[:port]", empty when it has none.
std::string origin_authority(std::string_view origin) {
  size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return {};
  std::string scheme = lower(origin.substr(0, sep));
  std::string_view rest = origin.substr(sep + 3);
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  if (rest.empty()) return {};
  return with_port(rest, scheme == "https" ? "443" : "80");
}

// Whether the request's Origin header names another site than the request's own host and port.
bool foreign_origin(const http::Request& r, const std::string& origin) {
  if (origin == "null") return true;
  std::string from = origin_authority(origin);
  return from.empty() || from != with_port(r.host, r.tls ? "443" : "80");
}

bool cross_site(const http::Request& r) {
  const std::string* origin = r.headers.get("Origin");
  if (const std::string* site = r.headers.get("Sec-Fetch-Site")) {
    if (*site == "cross-site") return true;
    // "same-site" includes sibling subdomains, which may be run by someone else.
    if (*site == "same-site") return !origin || foreign_origin(r, *origin);
    return false;
  }
  return origin && foreign_origin(r, *origin);
}

}  // namespace

http::Handler reject_cross_site(http::Handler next) {
  return http::around(
      std::move(next),
      [](http::Response& w, http::Request& r) {
        if (!unsafe_method(r.method) || r.path == "/webhook" || !cross_site(r)) return true;
        http::error_reply(w, "Forbidden", 403);
        return false;
      },
      [](http::Response&, http::Request&) {});
}

namespace {

// Remembers the page a visitor was sent away from, so that the sign-in returns to it: a cookie
// that only the sign-in page receives, for ten minutes. Only a page that is read (GET or HEAD)
// is remembered, and never the account page, where a sign-in leads anyway. The redirect itself
// stays a plain "/login".
void remember_return_page(const handlers::App& app, http::Response& w, const http::Request& r) {
  if ((r.method != "GET" && r.method != "HEAD") || r.target == "/account" || !http::is_local_path(r.target)) return;
  http::Cookie c;
  c.name = handlers::kReturnCookie;
  c.value = http::query_escape(r.target);
  c.path = "/login";
  c.max_age = 600;
  c.http_only = true;
  c.secure = app.store->attributes.secure;
  c.same_site = "Lax";
  if (std::string header = http::set_cookie_value(c); !header.empty()) w.headers.add("Set-Cookie", header);
}

}  // namespace

namespace {

// Forgets an account when the request ends, however it ends.
struct ForgetAfter {
  models::MemberCache* cache;
  int32_t id;
  ~ForgetAfter() { cache->forget(id); }
};

}  // namespace

http::Handler require_authenticated_user(const handlers::App& app, MemberHandler next) {
  return [&app, next = std::move(next)](http::Response& w, http::Request& r) -> base::Task<void> {
    auto who = co_await handlers::signed_in_member(app, w, r);
    if (who.err) co_return handlers::answer_failure(w, "Reading the signed-in account", who.err);
    if (who.value.id == 0) {
      remember_return_page(app, w, r);
      http::redirect_reply(w, r, "/login", 303);
      co_return;
    }
    // A member's own change (any request but a read) is seen by their next request at once,
    // without waiting for the database's announcement: what is kept of the account goes before
    // the handler (its own reads are fresh) and after it (what it changed).
    models::MemberCache* cache = app.member_cache;
    if (!cache || r.method == "GET" || r.method == "HEAD") co_return co_await next(who.value, w, r);
    cache->forget(who.value.id);
    ForgetAfter forget_after{cache, who.value.id};
    co_await next(who.value, w, r);
  };
}

http::Handler cache_publicly(std::chrono::seconds max_age, http::Handler next) {
  if (max_age.count() <= 0) return next;
  std::string value = "public, max-age=" + std::to_string(max_age.count());
  return http::after(std::move(next), [value = std::move(value)](http::Response& w, http::Request&) {
    int status = w.status == 0 ? 200 : w.status;
    if ((status == 200 || status == 206 || status == 304) && !w.headers.has("Cache-Control"))
      w.headers.set("Cache-Control", value);
  });
}

http::Handler no_store_personal(http::Handler next) {
  return http::after(std::move(next), [](http::Response& w, http::Request& r) {
    if (session::session_read(r) || w.headers.has("Set-Cookie")) w.headers.set("Cache-Control", "no-store");
  });
}

namespace {

// Puts the request's method back when the handler is done, however it ends.
class MethodAs {
 public:
  MethodAs(http::Request& r, std::string method) : r_(r), saved_(std::exchange(r.method, std::move(method))) {}
  ~MethodAs() { r_.method = std::move(saved_); }
  MethodAs(const MethodAs&) = delete;
  MethodAs& operator=(const MethodAs&) = delete;

 private:
  http::Request& r_;
  std::string saved_;
};

}  // namespace

http::Handler head_as_get(http::Handler next) {
  return [next = std::move(next)](http::Response& w, http::Request& r) -> base::Task<void> {
    if (r.method != "HEAD") co_return co_await next(w, r);
    MethodAs as_get(r, "GET");
    co_await next(w, r);
  };
}

http::Handler allow_methods(RouteMethods methods, http::Handler next) {
  const bool answers_get = methods.get || !methods.form_page.empty();
  std::string allow = answers_get ? (methods.post ? "GET, HEAD, POST" : "GET, HEAD") : "POST";
  return [methods = std::move(methods), allow = std::move(allow), next = std::move(next)](
             http::Response& w, http::Request& r) -> base::Task<void> {
    const bool get = r.method == "GET" || r.method == "HEAD";
    if (get && !methods.get && !methods.form_page.empty()) {
      http::redirect_reply(w, r, methods.form_page, 303);
      co_return;
    }
    if ((get && methods.get) || (r.method == "POST" && methods.post)) co_return co_await next(w, r);
    w.headers.set("Allow", allow);
    http::error_reply(w, "405 method not allowed", 405);
  };
}

http::Handler styled_errors(http::Handler next) {
  return http::after(std::move(next), [](http::Response& w, http::Request& r) {
    if (w.status < 400 || w.file || r.path == "/webhook") return;
    const std::string* type = w.headers.get("Content-Type");
    if (!type || !type->starts_with("text/plain")) return;
    handlers::error_page(w, w.status);
  });
}

}  // namespace app
