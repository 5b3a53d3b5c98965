#pragma once
// What every handler shares: the objects made once at start-up and only read afterwards.

#include <chrono>
#include <string>

#include "handlers/webhook_counters.h"
#include "http/client_address.h"
#include "models/subscription_model.h"
#include "models/throttle.h"
#include "models/usermodel.h"
#include "payment/client.h"
#include "session/store.h"

namespace handlers {

struct App {
  const session::SessionStore* store = nullptr;
  const models::Usermodel* users = nullptr;
  const models::SubscriptionModel* subscriptions = nullptr;
  const models::Throttle* throttle = nullptr;
  const payment::Client* payments = nullptr;
  std::string baseurl;         // the site's public base address, no trailing slash
  std::string webhook_secret;  // STRIPE_WEBHOOK_SECRET
  // SESSION_LIFETIME: a sign-in older than this reads as signed out.
  std::chrono::seconds session_lifetime{30 * 24 * 3600};
  // THROTTLE_WINDOW: how long failed sign-ins are counted against a name or an address.
  std::chrono::seconds throttle_window{15 * 60};
  // TRUSTED_PROXIES: whose X-Forwarded-For is believed.
  http::TrustedProxies proxies;
  // Where webhook deliveries are counted; none when null.
  WebhookCounters* webhook_counters = nullptr;
};

}  // namespace handlers
