#pragma once
#include <cstdint>
#include <string>

namespace models {

using SubscriptionStatus = std::string;

// One row of subscriptions.
struct Subscription {
  int32_t ID = 0;
  int32_t AccountID = 0;
  std::string StripeSubscriptionID;
  std::string StripeCheckoutID;
  SubscriptionStatus Status;
};

// "active" and "trialing", exactly, count as active.
bool is_active(const Subscription& s);

}  // namespace models
