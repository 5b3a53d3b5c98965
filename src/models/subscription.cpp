/*
 * Classifies subscription status strings by exact comparison; is_ended also counts the empty
 * status, meaning no subscription, as ended.
 */
#include "models/subscription.h"

namespace models {

bool is_active(const Subscription& s) { return s.status == "active" || s.status == "trialing"; }

bool grants_access(std::string_view status) {
  return status == "active" || status == "trialing" || status == "past_due";
}

bool is_ended(std::string_view status) {
  return status.empty() || status == "canceled" || status == "incomplete_expired";
}

}  // namespace models
