#pragma once
// Security notices by mail, one function per kind. Each queues its notice through the outbox to
// the account's address (read from the database: only account.id is used), saying when, from
// which client address and browser (from the User-Agent) and what to do; at most one of each
// kind goes to an account per minute, however many requests ask at once. A notice that cannot
// be queued is logged: the change it reports stands either way.
//
//   co_await notify_password_changed(app, who.member.account, http::client_address(r, app.proxies),
//                                    r.headers.value("User-Agent"));
//
// The notice of a sign-in from a new browser is queued by begin_sign_in (sign_in_record.h).

#include <string_view>

#include "base/task.h"
#include "handlers/app.h"
#include "handlers/security_notice_texts.h"
#include "http/request.h"
#include "models/account.h"

namespace handlers {

// The client address and User-Agent of r, as the notices take them.
struct RequestOrigin {
  std::string address;
  std::string user_agent;
};
RequestOrigin origin_of(const App& app, const http::Request& r);

// Queues the notice of kind for account (see above). Gives whether a mail was queued.
base::Task<bool> notify(const App& app, const models::Account& account, NoticeKind kind, std::string_view address,
                        std::string_view user_agent);

// The password was changed on the account page.
base::Task<bool> notify_password_changed(const App& app, const models::Account& account, std::string_view address,
                                         std::string_view user_agent);
// The password was reset through a mailed link.
base::Task<bool> notify_password_reset(const App& app, const models::Account& account, std::string_view address,
                                       std::string_view user_agent);
// A second factor was turned on / off.
base::Task<bool> notify_second_factor_on(const App& app, const models::Account& account, std::string_view address,
                                         std::string_view user_agent);
base::Task<bool> notify_second_factor_off(const App& app, const models::Account& account, std::string_view address,
                                          std::string_view user_agent);
// A recovery code was used in place of a second factor / a new set was made.
base::Task<bool> notify_recovery_codes_used(const App& app, const models::Account& account, std::string_view address,
                                            std::string_view user_agent);
base::Task<bool> notify_recovery_codes_renewed(const App& app, const models::Account& account,
                                               std::string_view address, std::string_view user_agent);
// A passkey was added.
base::Task<bool> notify_passkey_added(const App& app, const models::Account& account, std::string_view address,
                                      std::string_view user_agent);
// A wrong password used up the account's last sign-in attempt of the throttle window: address
// and user_agent are those of the attempt.
base::Task<bool> notify_sign_in_limit(const App& app, const models::Account& account, std::string_view address,
                                      std::string_view user_agent);

}  // namespace handlers
