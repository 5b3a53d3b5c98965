/*
 * Signs a member in and records where from. begin_sign_in first gets the sign-in id from
 * start_sign_in_id, and that is the only step whose failure is returned. It then renews the
 * browser's device cookie with keep_device_cookie. When a sign-in store exists and the device hash
 * is not empty, it stores a row with the address, browser name, second-factor flag and device
 * hash, adding a new-browser notice mail when notices are on. Any failure after the first step is
 * logged and the sign-in stands.
 */
#include "handlers/sign_in_record.h"

#include "handlers/browser_name.h"
#include "handlers/failure.h"
#include "handlers/member_session.h"
#include "handlers/security_notice_texts.h"
#include "http/client_address.h"
#include "http/cookies.h"
#include "mail/sender.h"
#include "models/sign_ins.h"
#include "models/tokens.h"

namespace handlers {
namespace {

// The hash of the browser's device cookie, renewed (or made, when it has none or a malformed
// one) in w; empty when the OS gives no random bytes.
std::string keep_device_cookie(const App& app, http::Response& w, const http::Request& r) {
  std::string value;
  // Only the first value with a token's shape is kept, so a browser sending several "device"
  // cookies, some malformed, keeps its first good one.
  for (const std::string& v : http::cookie_values(r, kDeviceCookie)) {
    if (models::token_shaped(v)) {
      value = v;
      break;
    }
  }
  if (value.empty()) {
    auto made = models::new_token();
    if (made.err) {
      log_failure("No device cookie could be made", made.err);
      return {};
    }
    value = std::move(made.value.token);
  }
  // The cookie is written again even when the browser already had a good one, so its max age
  // restarts at every sign-in.
  http::Cookie c{.name = kDeviceCookie,
                 .value = value,
                 .path = "/",
                 .max_age = std::chrono::seconds(kDeviceCookieLifetime).count(),
                 .secure = app.store->attributes.secure,
                 .http_only = true,
                 .same_site = "Lax"};
  w.headers.add("Set-Cookie", http::set_cookie_value(c));
  // Only the hash leaves this function; the raw value stays in the cookie.
  return models::token_hash(value);
}

}  // namespace

base::Task<base::Error> begin_sign_in(const App& app, http::Response& w, http::Request& r,
                                      const models::Account& account, bool second_factor) {
  auto sign_in = start_sign_in_id(app, w, r, account);
  if (sign_in.err) co_return sign_in.err;
  std::string device = keep_device_cookie(app, w, r);
  // With no store or no device hash the member is still signed in, just without a row.
  if (!app.sign_ins || device.empty()) co_return base::Error{};
  std::string address = http::client_address(r, app.proxies);
  std::string browser = browser_name(r.headers.value("User-Agent"));
  models::NewSignIn record{.account_id = account.id,
                           .id = sign_in.value,
                           .generation = account.session_generation,
                           .address = address,
                           .browser = browser,
                           .second_factor = second_factor,
                           .device_hash = device,
                           .new_browser_notice = {}};
  if (app.notices) {
    record.new_browser_notice = security_notice_mail(NoticeKind::new_browser_sign_in, app.baseurl,
                                                     std::chrono::system_clock::now(), address, browser);
  }
  auto recorded = co_await app.sign_ins->record(std::move(record), app.session_lifetime);
  if (recorded.err) {
    log_failure("The sign-in of account " + std::to_string(account.id) + " could not be recorded", recorded.err);
  } else if (recorded.value && app.mailer) {
    app.mailer->wake();
  }
  co_return base::Error{};
}

}  // namespace handlers
