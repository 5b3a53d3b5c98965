#include "app/routes.h"

#include <memory>

#include "app/middleware.h"
#include "base/log.h"
#include "handlers/account_export.h"
#include "handlers/admin.h"
#include "handlers/pages.h"
#include "handlers/passkey_pages.h"
#include "handlers/second_factor_pages.h"
#include "handlers/webhook.h"
#include "http/file_server.h"
#include "http/router.h"

namespace app {

namespace {

// The route table: the router, and the patterns it was given in order (the route labels of the
// metrics), so that a route cannot be added to one and forgotten in the other.
struct RouteTable {
  std::shared_ptr<http::Router> mux = std::make_shared<http::Router>();
  std::vector<std::string> patterns;
};

RouteTable route_table(const handlers::App& app) {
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
  RouteTable table;
  // A route the router refuses (a typing slip, a pattern given twice) stops the start.
  auto add = [&table](std::string pattern, http::Handler h) {
    if (base::Error err = table.mux->handle(pattern, std::move(h)))
      base::log::fatal("route " + pattern + ": " + err.text());
    table.patterns.push_back(std::move(pattern));
  };
  add("/static/", cache_publicly(app.static_max_age, http::strip_prefix("/static/", http::file_server("static"))));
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
  const RouteMethods page_and_own_form{.get = true, .post = true, .form_page = {}};
  add("/account/two-factor", allow_methods(page_and_own_form, head_as_get(member(handlers::two_factor))));
  add("/account/two-factor/disable", allow_methods(account_form, member(handlers::two_factor_disable)));
  add("/account/recovery-codes", allow_methods(account_form, member(handlers::recovery_codes_renew)));
  add("/account/recovery-codes/download", allow_methods(account_form, member(handlers::recovery_codes_download)));
  // A GET that makes the first codes (never HEAD): where adding a first passkey leads.
  add("/account/recovery-codes/new", allow_methods({.get = true, .post = false, .form_page = {}},
                                                   member(handlers::first_recovery_codes)));
  add("/login/second-factor", allow_methods(page_and_own_form, head_as_get(page(handlers::second_factor_sign_in))));
  add("/account/sessions/end", allow_methods(account_form, member(handlers::account_sessions_end)));
  add("/account/export", allow_methods(account_form, member(handlers::account_export)));
  add("/forgot", allow_methods(page_and_form, head_as_get(page(handlers::forgot))));
  add("/reset", allow_methods(page_and_form, head_as_get(page(handlers::reset))));
  // HEAD of a mail link must not spend it: the handler answers it without opening the link.
  add("/verify", allow_methods({.get = true, .post = false, .form_page = {}}, page(handlers::verify)));
  add("/deleteaccount", member(handlers::delete_account));
  add("/subscribe", member(handlers::subscribe));
  add("/managebilling", member(handlers::manage_billing));
  add("/webhook", page(handlers::webhook));
  // Passkeys: JSON posts from static/js/passkeys.js, and the forms of the account page's card.
  const RouteMethods login_post{.get = false, .post = true, .form_page = "/login"};
  add("/account/passkeys/options", allow_methods(account_form, member(handlers::account_passkey_options)));
  add("/account/passkeys", allow_methods(account_form, member(handlers::account_passkey_add)));
  add("/account/passkeys/rename", allow_methods(account_form, member(handlers::account_passkey_rename)));
  add("/account/passkeys/remove", allow_methods(account_form, member(handlers::account_passkey_remove)));
  add("/login/passkey/options", allow_methods(login_post, page(handlers::login_passkey_options)));
  add("/login/passkey", allow_methods(login_post, page(handlers::login_passkey)));
  add("/login/second-factor/passkey/options", allow_methods(login_post, page(handlers::second_factor_passkey_options)));
  add("/login/second-factor/passkey", allow_methods(login_post, page(handlers::second_factor_passkey)));
  // The admin area: administrators with a second factor on; 404 for other members. Each
  // member's page and its actions (POST, with a confirmation step) live under its id.
  const RouteMethods page_only{.get = true, .post = false, .form_page = {}};
  add("/admin", allow_methods(page_only, head_as_get(member(handlers::admin_home))));
  add("/admin/members", allow_methods(page_only, head_as_get(member(handlers::admin_members))));
  add("/admin/members/", head_as_get(member(handlers::admin_member)));
  return table;
}

}  // namespace

http::Handler routes(const handlers::App& app) {
  return http::serving(route_table(app).mux);
}

std::vector<std::string> route_patterns() {
  // The handlers of this table are never called: only its patterns are read.
  const handlers::App none;
  return route_table(none).patterns;
}

http::Handler site_handler(const handlers::App& app, bool production) {
  return log_connection(secure_headers(styled_errors(no_store_personal(reject_cross_site(routes(app)))), production));
}

}  // namespace app
