/*
 * Turns a request and an account into a queued security notice mail. origin_of reads the client
 * address (through app.proxies) and the raw User-Agent. notify builds the text with
 * security_notice_mail, hands it to app.notices under the account id, and wakes the mailer only
 * when a mail was queued. The macro then defines one thin wrapper for each kind that has a public
 * function.
 */
#include "handlers/security_notices.h"

#include <chrono>

#include "handlers/browser_name.h"
#include "handlers/failure.h"
#include "http/client_address.h"
#include "mail/sender.h"

namespace handlers {

RequestOrigin origin_of(const App& app, const http::Request& r) {
  return {http::client_address(r, app.proxies), std::string(r.headers.value("User-Agent"))};
}

base::Task<bool> notify(const App& app, const models::Account& account, NoticeKind kind, std::string_view address,
                        std::string_view user_agent) {
  // Without a notice outbox, or for account id 0, nothing is built or queued and the result is
  // false.
  if (!app.notices || account.id == 0) co_return false;
  mail::OutgoingMail m = security_notice_mail(kind, app.baseurl, std::chrono::system_clock::now(), address,
                                              browser_name(user_agent));
  auto queued = co_await app.notices->send(account.id, std::move(m));
  // A queuing error is only logged, and the result is false; callers get no error to handle.
  if (queued.err) {
    log_failure("A security notice (" + notice_kind_name(kind) + ") to account " + std::to_string(account.id) +
                    " could not be queued",
                queued.err);
    co_return false;
  }
  // A false result without an error is passed back without being logged, and the mailer is not
  // woken for it.
  if (queued.value && app.mailer) app.mailer->wake();
  co_return queued.value;
}

// Each wrapper fixes NoticeKind::kind from the second argument and returns notify's task instead
// of awaiting it.
#define NOTICE_FUNCTION(name, kind)                                                                       \
  base::Task<bool> name(const App& app, const models::Account& account, std::string_view address,          \
                        std::string_view user_agent) {                                                    \
    return notify(app, account, NoticeKind::kind, address, user_agent);                                   \
  }
NOTICE_FUNCTION(notify_password_changed, password_changed)
NOTICE_FUNCTION(notify_password_reset, password_reset)
NOTICE_FUNCTION(notify_second_factor_on, second_factor_on)
NOTICE_FUNCTION(notify_second_factor_off, second_factor_off)
NOTICE_FUNCTION(notify_recovery_codes_used, recovery_codes_used)
NOTICE_FUNCTION(notify_recovery_codes_renewed, recovery_codes_renewed)
NOTICE_FUNCTION(notify_passkey_added, passkey_added)
NOTICE_FUNCTION(notify_sign_in_limit, sign_in_limit)
#undef NOTICE_FUNCTION

}  // namespace handlers
