#pragma once
#include <cstdint>
#include <string>
#include <string_view>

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

// Whether a subscription in this state lets the member in: active and trialing, and past_due,
// while the payment service still retries the payment. unpaid, incomplete and paused do not.
bool grants_access(std::string_view status);

// Whether the subscription is over for good (canceled, incomplete_expired) or there is none
// (empty): only then is the member offered a new one.
bool is_ended(std::string_view status);


}  // namespace models
