#include "models/subscription.h"

namespace models {

bool is_active(const Subscription& s) { return s.Status == "active" || s.Status == "trialing"; }

}  // namespace models
