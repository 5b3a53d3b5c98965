#include "app/routes.h"

#include <memory>

#include "app/middleware.h"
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
  (void)mux->handle("/static/", http::strip_prefix("/static/", http::file_server("static")));
  (void)mux->handle("/favicon.ico", page(handlers::favicon));
  (void)mux->handle("/", head_as_get(page(handlers::home)));
  (void)mux->handle("/login", head_as_get(page(handlers::login)));
  (void)mux->handle("/logout", head_as_get(page(handlers::logout)));
  (void)mux->handle("/register", head_as_get(page(handlers::register_account)));
  (void)mux->handle("/account", head_as_get(member(handlers::account)));
  (void)mux->handle("/account/profile", allow_methods(account_form, member(handlers::account_profile)));
  (void)mux->handle("/account/password", allow_methods(account_form, member(handlers::account_password)));
  (void)mux->handle("/account/email", allow_methods(account_form, member(handlers::account_email)));
  (void)mux->handle("/account/verify", allow_methods(account_form, member(handlers::account_verify)));
  (void)mux->handle("/forgot", allow_methods(page_and_form, head_as_get(page(handlers::forgot))));
  (void)mux->handle("/reset", allow_methods(page_and_form, head_as_get(page(handlers::reset))));
  // HEAD of a mail link must not spend it: the handler answers it without opening the link.
  (void)mux->handle("/verify", allow_methods({.get = true, .post = false, .form_page = {}}, page(handlers::verify)));
  (void)mux->handle("/deleteaccount", member(handlers::delete_account));
  (void)mux->handle("/subscribe", member(handlers::subscribe));
  (void)mux->handle("/managebilling", member(handlers::manage_billing));
  (void)mux->handle("/webhook", page(handlers::webhook));
  return [mux](http::Response& w, http::Request& r) { return mux->serve(w, r); };
}

std::vector<std::string> route_patterns() {
  return {"/static/", "/favicon.ico", "/", "/login", "/logout", "/register", "/account",
          "/deleteaccount", "/subscribe", "/managebilling", "/webhook"};
}

http::Handler site_handler(const handlers::App& app, bool production) {
  return log_connection(secure_headers(styled_errors(no_store_personal(reject_cross_site(routes(app)))), production));
}

}  // namespace app
