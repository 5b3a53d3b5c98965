#include "app/routes.h"

#include <memory>

#include "app/middleware.h"
#include "base/log.h"
#include "handlers/admin.h"
#include "handlers/pages.h"
#include "handlers/webhook.h"
#include "http/file_server.h"
#include "http/router.h"

namespace app {

http::Handler routes(const handlers::App& app) {
  using PageFn = base::Task<void> (*)(const handlers::App&, http::Response&, http::Request&);
  using MemberFn = base::Task<void> (*)(const handlers::App&, const handlers::SignedIn&, http::Response&,
                                        http::Request&);
  auto page = [&app](PageFn h) -> http::Handler {
    return [&app, h](http::Response& w, http::Request& r) { return h(app, w, r); };
  };
  auto member = [&app](MemberFn h) {
    return require_authenticated_user(
        app, [&app, h](const handlers::SignedIn& who, http::Response& w, http::Request& r) {
          return h(app, who, w, r);
        });
  };
  // The pages of the original table look at the method themselves; HEAD gets the headers of
  // their GET. The routes added since take only their own methods.
  const RouteMethods page_and_form{.get = true, .post = true, .form_page = {}};
  const RouteMethods account_form{.get = false, .post = true, .form_page = "/account"};
  auto mux = std::make_shared<http::Router>();
  // A route the router refuses (a typing slip, a pattern given twice) stops the start.
  auto add = [&mux](std::string pattern, http::Handler h) {
    if (base::Error err = mux->handle(pattern, std::move(h)))
      base::log::fatal("route " + pattern + ": " + err.text());
  };
  add("/static/", http::strip_prefix("/static/", http::file_server("static")));
  add("/favicon.ico", page(handlers::favicon));
  add("/", head_as_get(page(handlers::home)));
  add("/login", head_as_get(page(handlers::login)));
  add("/logout", head_as_get(page(handlers::logout)));
  add("/register", head_as_get(page(handlers::register_account)));
  add("/account", head_as_get(member(handlers::account)));
  add("/account/profile", allow_methods(account_form, member(handlers::account_profile)));
  add("/account/password", allow_methods(account_form, member(handlers::account_password)));
  add("/account/email", allow_methods(account_form, member(handlers::account_email)));
  add("/account/verify", allow_methods(account_form, member(handlers::account_verify)));
  add("/forgot", allow_methods(page_and_form, head_as_get(page(handlers::forgot))));
  add("/reset", allow_methods(page_and_form, head_as_get(page(handlers::reset))));
  // HEAD of a mail link must not spend it: the handler answers it without opening the link.
  add("/verify", allow_methods({.get = true, .post = false, .form_page = {}}, page(handlers::verify)));
  add("/deleteaccount", member(handlers::delete_account));
  add("/subscribe", member(handlers::subscribe));
  add("/managebilling", member(handlers::manage_billing));
  add("/webhook", page(handlers::webhook));
  // The admin area: administrators with a second factor on; 404 for other members.
  const RouteMethods page_only{.get = true, .post = false, .form_page = {}};
  add("/admin", allow_methods(page_only, head_as_get(member(handlers::admin_home))));
  add("/admin/members", allow_methods(page_only, head_as_get(member(handlers::admin_members))));
  add("/admin/members/", head_as_get(member(handlers::admin_member)));
  return [mux](http::Response& w, http::Request& r) { return mux->serve(w, r); };
}

std::vector<std::string> route_patterns() {
  return {"/static/", "/favicon.ico", "/", "/login", "/logout", "/register", "/account",
          "/deleteaccount", "/subscribe", "/managebilling", "/webhook", "/admin", "/admin/members",
          "/admin/members/"};
}

http::Handler site_handler(const handlers::App& app, bool production) {
  return log_connection(secure_headers(styled_errors(no_store_personal(reject_cross_site(routes(app)))), production));
}

}  // namespace app
