/*
 * Turns the subscription fields of TemplateData into the words and offers the pages show.
 * describe_subscription first normalises the status (empty with active_subscription becomes
 * "active") and picks one date and the plan phrase. It then tests the statuses in a fixed order,
 * building live states with portal() and everything else with none(). readable_status maps the
 * same status strings to short labels on its own, without the normalising step.
 */
#include "handlers/subscription_view.h"

namespace handlers {
namespace {

// "the Gold plan" or "your plan" when the service named none.
std::string plan_words(const std::string& plan) { return plan.empty() ? "your plan" : "the " + plan + " plan"; }

// Only an ASCII lower-case first byte is raised: "the Gold plan" becomes "The Gold plan"; any
// other first byte, such as the start of a UTF-8 letter, is left alone.
std::string capitalised(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

// Every field not named keeps its default, so this view offers no portal and has an empty
// portal_label.
SubscriptionView none() {
  return {.badge = "Not subscribed",
          .tone = "neutral",
          .headline = "You have no membership plan yet.",
          .advice = "Choose a plan to unlock everything the site has to offer. It only takes a moment.",
          .offer_subscribe = true};
}

// Every view built here offers the portal and never the plans.
SubscriptionView portal(std::string badge, std::string tone, std::string headline, std::string advice,
                        std::string label, bool urgent) {
  return {.badge = std::move(badge),
          .tone = std::move(tone),
          .headline = std::move(headline),
          .advice = std::move(advice),
          .offer_portal = true,
          .portal_label = std::move(label),
          .portal_urgent = urgent};
}

}  // namespace

SubscriptionView describe_subscription(const TemplateData& data) {
  // A copy, so the fallback to "active" changes nothing in data.
  std::string status = data.subscription_status;
  if (status.empty() && data.active_subscription) status = "active";
  // The end of the current period: the renewal, or the end when it does not renew.
  const std::string& date = data.renews_on.empty() ? data.ends_on : data.renews_on;
  const std::string plan = plan_words(data.plan);

  // Inside a trial, a set cancel_at_period_end turns the view to an urgent warning offering
  // "Resume"; otherwise it describes the charge to come.
  if (status == "trialing") {
    std::string headline = date.empty() ? "Trial" : "Trial until " + date;
    if (data.cancel_at_period_end)
      return portal("Trial", "warning", headline,
                    "Your membership ends when the trial does, and nothing is charged. Changed your mind? Resume it "
                    "in the billing portal.",
                    "Resume", true);
    return portal("Trial", "success", headline,
                  "Then " + plan + " starts and the payment method you gave is charged. To change or cancel it "
                  "before then, open the billing portal.",
                  "Manage billing", false);
  }
  // This test must stay before the plain "active" one below, or an ending subscription would be
  // shown as renewing.
  if (status == "active" && data.cancel_at_period_end) {
    return portal("Ending", "warning", date.empty() ? "Your membership ends at the end of the period" : "Ends on " + date,
                  "You keep full access until then, and nothing more is charged. Changed your mind? Resume " + plan +
                      " in the billing portal.",
                  "Resume", false);
  }
  if (status == "active") {
    // With plan "Gold" and date "1 March" the advice starts "The Gold plan, renews on 1 March.";
    // with no plan and no date it starts "Your plan.".
    std::string advice = capitalised(plan) + (date.empty() ? "" : ", renews on " + date) +
                         ". Change your plan, update your card or download invoices in the billing portal.";
    return portal("Active", "success", "Your subscription is active.", advice, "Manage billing", false);
  }
  if (status == "past_due") {
    return portal("Payment failed", "danger", "Your last payment failed. Update your payment method",
                  "You keep access for now: the payment is tried again over the next days. Update your card in the "
                  "billing portal so that it goes through.",
                  "Update payment method", true);
  }
  // Same badge and headline as past_due; only the advice differs, saying access is on hold.
  if (status == "unpaid") {
    return portal("Payment failed", "danger", "Your last payment failed. Update your payment method",
                  "Your membership is on hold, without access, until the payment goes through. Update your card in "
                  "the billing portal and the open invoice is paid.",
                  "Update payment method", true);
  }
  if (status == "incomplete") {
    return portal("Payment needed", "warning", "Your first payment needs attention",
                  "Your membership starts once it goes through. Complete it in the billing portal.",
                  "Complete payment", true);
  }
  if (status == "paused") {
    return portal("Paused", "neutral", "Paused",
                  "Your membership is paused, and with it your access; nothing is charged meanwhile. To resume it, "
                  "open the billing portal.",
                  "Resume", true);
  }
  // canceled, incomplete_expired, none at all: as a member without a plan.
  return none();
}

// Reads subscription_status as stored, so unlike describe_subscription an empty status with
// active_subscription set still reads "No membership".
std::string readable_status(const TemplateData& data) {
  const std::string& s = data.subscription_status;
  if (s == "trialing") return "Trial";
  if (s == "active") return data.cancel_at_period_end ? "Active, ending" : "Active";
  if (s == "past_due") return "Payment failed, retrying";
  if (s == "unpaid") return "Payment failed, on hold";
  if (s == "incomplete") return "First payment needed";
  if (s == "incomplete_expired") return "Never started";
  if (s == "canceled") return "Ended";
  if (s == "paused") return "Paused";
  // A status not listed above is shown as the raw string.
  return s.empty() ? "No membership" : s;
}

}  // namespace handlers
