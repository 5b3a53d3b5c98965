#pragma once
#include <cstdint>
#include <string>

namespace models {

using SubscriptionStatus = std::string;

// One row of subscriptions.
struct Subscription {
  int32_t id = 0;
  int32_t account_id = 0;
  std::string stripe_subscription_id;
  std::string stripe_checkout_id;
  SubscriptionStatus status;
};

// "active" and "trialing", exactly, count as active.
bool is_active(const Subscription& s);

}  // namespace models
