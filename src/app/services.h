#pragma once
// What the server is made of beside its listeners: the database pool, the payment client, the
// password work pool, the models and the mail sender, opened from the settings in the order
// they depend on one another. Ends start-up (logged) on a part that cannot work.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/settings.h"
#include "base/task.h"
#include "curl/loop.h"
#include "db/change_listener.h"
#include "db/pool.h"
#include "handlers/app.h"
#include "handlers/sign_in_gate.h"
#include "handlers/webhook_counters.h"
#include "handlers/admin_action_counters.h"
#include "models/member_cache.h"
#include "models/member_export.h"
#include "mail/sender.h"
#include "models/second_factors.h"
#include "models/payment_events.h"
#include "models/activity.h"
#include "models/admin_members.h"
#include "models/subscription_model.h"
#include "models/throttle.h"
#include "models/passkeys.h"
#include "models/tokens.h"
#include "models/security_notices.h"
#include "models/sign_ins.h"
#include "models/user_model.h"
#include "password/common_list.h"
#include "payment/client.h"
#include "session/store.h"
#include "work/pool.h"

namespace app {

struct Services {
  session::SessionStore store;
  password::CommonList common_passwords;
  // One libcurl loop carries the payment service's calls and the mail.
  std::shared_ptr<curl::Loop> curl_loop;
  std::shared_ptr<const payment::Client> payments;
  std::shared_ptr<db::Pool> pool;
  // Reset before the rest is left behind: its last results go to loops that no longer run.
  std::optional<work::Pool> hashes;
  std::optional<models::UserModel> users;
  std::optional<models::SubscriptionModel> subscriptions;
  std::optional<models::PaymentEvents> payment_events;
  std::optional<models::Throttle> throttle;
  std::optional<models::Tokens> tokens;
  std::optional<models::Passkeys> passkeys;
  // SECRETS_KEY's box (keyless when unset) and the second factors sealed with it.
  second_factor::SecretBox secrets;
  std::optional<models::SecondFactors> second_factors;
  std::optional<models::SignIns> sign_ins;
  std::optional<models::SecurityNotices> notices;
  std::optional<models::Activity> activity;
  std::optional<models::AdminMembers> admin_members;
  std::optional<handlers::SignInGate> sign_in_gate;
  handlers::WebhookCounters webhook_counters;
  std::optional<models::MemberExport> member_export;
  handlers::AdminActionCounters admin_action_counters;
  std::unique_ptr<mail::Sender> mailer;
  // Members kept in memory, and what keeps them true; none when MEMBER_CACHE_SIZE is 0.
  std::optional<models::MemberCache> member_cache;
  std::unique_ptr<db::ChangeListener> change_listener;
  // What the handlers share, pointing into the members above (the mailer is set once it runs).
  handlers::App app;
};

// Opens everything above. store was made first, from SESSION_KEY. The result stays where it is
// made: app points into it.
std::unique_ptr<Services> open_services(session::SessionStore store, const Flags& flags);

// The mail sender's counters in the Prometheus text format.
std::string outbox_metrics(const mail::Sender& sender);

// The member cache's size and counters in the Prometheus text format; empty without one.
std::string member_cache_metrics(const models::MemberCache* cache);

// The admin actions taken, by kind, in the Prometheus text format.
std::string admin_action_metrics(const handlers::AdminActionCounters& counters);

// The outbox's depth (mail waiting and the oldest one's age) in the Prometheus text format; empty
// (logged) when the database does not answer.
base::Task<std::string> outbox_depth_metrics(std::shared_ptr<db::Pool> pool);

}  // namespace app
