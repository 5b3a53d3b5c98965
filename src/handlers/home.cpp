#include "base/log.h"
#include "handlers/authenticated_user.h"
#include "handlers/pages.h"
#include "handlers/render.h"
#include "http/file_server.h"
#include "http/reply.h"

namespace handlers {

void home(const App& app, http::Response& w, http::Request& r) {
  if (r.path != "/") {
    http::error_reply(w, "404 page not found", 404);
    return;
  }
  int32_t id = authenticated_user(app, w, r);
  models::Account account = app.users->GetAccount(id).value;
  bool active = app.subscriptions->HasActiveSubscription(id);
  PageSet page;
  if (!parse_or_fail(w, "index.html", page)) return;

  if (r.method == "GET") {
    templatedata data;
    data.AuthenticatedUser = id;
    data.Account = std::move(account);
    data.ActiveSubscription = active;
    execute_or_fail(w, page, data);
  } else if (r.method == "POST") {
    execute_or_fail(w, page, templatedata{});
  }
}

void favicon(const App&, http::Response& w, http::Request& r) {
  http::serve_file(w, r, "favicon.ico");
}

}  // namespace handlers
