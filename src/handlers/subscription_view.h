#pragma once
// What the pages say of a member's subscription, state by state: the badge, one line saying
// where it stands, one saying what it means and what to do, and which way to billing is
// offered. The home page, the menu and the account page all read it from here.

#include <string>

#include "handlers/template_data.h"

namespace handlers {

struct SubscriptionView {
  std::string badge;     // "Active", "Trial", "Payment failed"...
  std::string tone;      // the badge's colour: "success", "warning", "danger" or "neutral"
  std::string headline;  // "Trial until 15 January 2030"
  std::string advice;    // what it means and what to do
  // A member whose subscription has ended (or who never had one) is offered the plans; any
  // other is offered the billing portal, under portal_label, never a second subscription.
  bool offer_subscribe = false;
  bool offer_portal = false;
  std::string portal_label;
  bool portal_urgent = false;  // the member has something to do there (a failed payment...)
};

// The view of data's subscription: its status, cancel_at_period_end, plan and dates. A record
// without a status but with active_subscription set reads as a plain active subscription.
SubscriptionView describe_subscription(const TemplateData& data);

// The status as a member reads it ("Payment failed" for past_due); "No membership" when empty.
std::string readable_status(const TemplateData& data);

}  // namespace handlers
