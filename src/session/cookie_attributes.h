#pragma once
// The attributes a saved session cookie is written with.

#include <cstdint>
#include <string>

namespace session {

struct CookieAttributes {
  std::string path = "/";
  // Empty: no Domain attribute, the cookie goes back to the host that set it only.
  std::string domain;
  // Seconds. 0: no Max-Age and no Expires, so the browser drops the cookie when its own
  // session ends. Positive: both attributes, the expiry that many seconds ahead.
  int64_t max_age = 0;
  // On in production, where the site is served over HTTPS only.
  bool secure = false;
  // The cookie is never needed by scripts, so scripts never see it.
  bool http_only = true;
  // "Lax" keeps the cookie off cross-site subrequests and form posts.
  std::string same_site = "Lax";
};

}  // namespace session
