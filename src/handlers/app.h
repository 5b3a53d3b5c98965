#pragma once
// What every handler shares: the objects made once at start-up and only read afterwards.

#include <chrono>
#include <string>

#include "handlers/webhook_counters.h"
#include "handlers/admin_action_counters.h"
#include "models/member_export.h"
#include "http/client_address.h"
#include "models/second_factors.h"
#include "models/payment_events.h"
#include "models/activity.h"
#include "models/admin_members.h"
#include "models/member_cache.h"
#include "models/subscription_model.h"
#include "handlers/sign_in_gate.h"
#include "handlers/site_name.h"
#include "models/passkeys.h"
#include "models/throttle.h"
#include "models/tokens.h"
#include "models/security_notices.h"
#include "models/sign_ins.h"
#include "models/user_model.h"
#include "password/common_list.h"
#include "payment/client.h"
#include "session/store.h"

namespace mail {
class Sender;
}

namespace handlers {

struct App {
  const session::SessionStore* store = nullptr;
  const models::UserModel* users = nullptr;
  const models::SubscriptionModel* subscriptions = nullptr;
  const models::Throttle* throttle = nullptr;
  const payment::Client* payments = nullptr;
  const models::Tokens* tokens = nullptr;
  // The members' passkeys and the challenges of their ceremonies.
  const models::Passkeys* passkeys = nullptr;
  // Where members are signed in, and the browsers they sign in from; null: not recorded.
  const models::SignIns* sign_ins = nullptr;
  // Security notices by mail; null: none is sent.
  const models::SecurityNotices* notices = nullptr;
  // The activity record; nothing is recorded when null.
  const models::Activity* activity = nullptr;
  // What signed-in pages read of members, kept between requests while changes are heard;
  // every page reads the database when null.
  models::MemberCache* member_cache = nullptr;
  // What the admin area reads and changes.
  const models::AdminMembers* admin_members = nullptr;
  // Told to look at the outbox when a request has queued mail; null: it finds it at its next
  // look on its own.
  mail::Sender* mailer = nullptr;
  // Passwords too common to accept; null: none is refused for that.
  const password::CommonList* common_passwords = nullptr;
  std::string baseurl;         // the site's public base address, no trailing slash
  // SITE_NAME: the name the pages, the mails, authenticator apps and passkeys show.
  std::string site_name{kDefaultSiteName};
  std::string webhook_secret;  // STRIPE_WEBHOOK_SECRET
  // SESSION_LIFETIME: a sign-in older than this reads as signed out.
  std::chrono::seconds session_lifetime{30 * 24 * 3600};
  // THROTTLE_WINDOW: how long failed sign-ins are counted against a name or an address.
  std::chrono::seconds throttle_window{15 * 60};
  // The way in to password checks at sign-in; none (every attempt goes straight on) when null.
  SignInGate* sign_in_gate = nullptr;
  // TRUSTED_PROXIES: whose X-Forwarded-For is believed.
  http::TrustedProxies proxies;
  // -staticmaxage: how long browsers and caches may keep a file of /static/ without asking again.
  std::chrono::seconds static_max_age{3600};
  // Where verified events are kept (and redeliveries recognised); none kept when null.
  const models::PaymentEvents* payment_events = nullptr;
  // Where webhook deliveries are counted; none when null.
  WebhookCounters* webhook_counters = nullptr;
  // Authenticator codes and recovery codes; when null no account is asked for a second factor.
  const models::SecondFactors* second_factors = nullptr;
  // A member's own data for "Download your data"; the route answers 404 when null.
  const models::MemberExport* member_export = nullptr;
  // Where the admin actions taken are counted; none when null.
  AdminActionCounters* admin_action_counters = nullptr;
};

}  // namespace handlers
