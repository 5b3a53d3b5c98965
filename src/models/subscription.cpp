#include "models/subscription.h"

namespace models {

bool is_active(const Subscription& s) { return s.status == "active" || s.status == "trialing"; }

}  // namespace models
