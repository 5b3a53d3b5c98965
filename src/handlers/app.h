#pragma once
// What every handler shares: the objects made once at start-up and only read afterwards.

#include <string>

#include "models/subscription_model.h"
#include "models/usermodel.h"
#include "payment/client.h"
#include "session/store.h"

namespace handlers {

struct App {
  const session::SessionStore* store = nullptr;
  const models::Usermodel* users = nullptr;
  const models::SubscriptionModel* subscriptions = nullptr;
  const payment::Client* payments = nullptr;
  std::string baseurl;         // the site's public base address, no trailing slash
  std::string webhook_secret;  // STRIPE_WEBHOOK_SECRET
};

}  // namespace handlers
