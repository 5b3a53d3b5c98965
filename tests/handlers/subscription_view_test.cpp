// What the pages say of each subscription state: never a raw status word, never a second
// subscription offered while one has not ended.

#include "handlers/subscription_view.h"

#include <gtest/gtest.h>

#include <string>

namespace handlers {
namespace {

// Each row gives a status word, whether cancellation at period end is set and the access flag. It
// then lists the headline, readable status, subscribe offer and portal label the view must produce
// from them.
TEST(SubscriptionView, EachStateInWords) {
  struct Case {
    std::string status;
    bool cancel;
    bool access_flag;  // active_subscription as the member's read gives it
    std::string headline;
    std::string readable;
    // True only in the rows where nothing is running: no status at all, incomplete_expired and
    // canceled.
    bool subscribe;
    // Empty in exactly the rows that offer a subscription instead of the portal.
    std::string portal;
  } cases[] = {
      {"", false, false, "You have no membership plan yet.", "No membership", true, ""},
      {"", false, true, "Your subscription is active.", "No membership", false, "Manage billing"},
      {"trialing", false, true, "Trial until 15 January 2030", "Trial", false, "Manage billing"},
      {"trialing", true, true, "Trial until 15 January 2030", "Trial", false, "Resume"},
      {"active", false, true, "Your subscription is active.", "Active", false, "Manage billing"},
      {"active", true, true, "Ends on 15 January 2030", "Active, ending", false, "Resume"},
      {"past_due", false, true, "Your last payment failed. Update your payment method", "Payment failed, retrying",
       false, "Update payment method"},
      {"unpaid", false, false, "Your last payment failed. Update your payment method", "Payment failed, on hold",
       false, "Update payment method"},
      {"incomplete", false, false, "Your first payment needs attention", "First payment needed", false,
       "Complete payment"},
      {"incomplete_expired", false, false, "You have no membership plan yet.", "Never started", true, ""},
      {"canceled", false, false, "You have no membership plan yet.", "Ended", true, ""},
      {"paused", false, false, "Paused", "Paused", false, "Resume"},
  };
  for (const Case& c : cases) {
    // Appends " ending" so that the two trialing rows and the two active rows, which differ only
    // in cancel, can be told apart.
    SCOPED_TRACE(c.status + (c.cancel ? " ending" : ""));
    TemplateData d;
    d.subscription_status = c.status;
    d.cancel_at_period_end = c.cancel;
    // The row with an empty status and the access flag set shows that the headline follows the
    // flag ("Your subscription is active.") while the readable status still says "No membership".
    d.active_subscription = c.access_flag;
    d.plan = "Gold";
    (c.cancel ? d.ends_on : d.renews_on) = "15 January 2030";
    SubscriptionView v = describe_subscription(d);
    EXPECT_EQ(v.headline, c.headline);
    EXPECT_EQ(readable_status(d), c.readable);
    EXPECT_EQ(v.offer_subscribe, c.subscribe);
    // Exactly one of the two offers is made in every row, so a second subscription is never
    // offered next to a portal for one that has not ended.
    EXPECT_EQ(v.offer_portal, !c.subscribe);
    EXPECT_EQ(v.portal_label, c.portal);
    // Badge and advice are not compared word for word, only required in every state; tone must be
    // one of four fixed names.
    EXPECT_FALSE(v.badge.empty());
    EXPECT_FALSE(v.advice.empty());
    EXPECT_TRUE(v.tone == "success" || v.tone == "warning" || v.tone == "danger" || v.tone == "neutral") << v.tone;
  }
}

}  // namespace
}  // namespace handlers
