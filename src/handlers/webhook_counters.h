#pragma once
// Counts of the payment service's webhook deliveries by event type and outcome, for the metrics
// page. Lock-free: one relaxed atomic per type and outcome.

#include <atomic>
#include <cstdint>
#include <iterator>
#include <string_view>

namespace handlers {

class WebhookCounters {
 public:
  // The event types counted by name; any other (or none, when the signature failed) is "other".
  static constexpr std::string_view kTypes[] = {
      "checkout.session.completed", "customer.subscription.updated", "customer.subscription.deleted",
      "payment_intent.succeeded",   "payment_method.attached",       "setup_intent.succeeded",
      "invoice.payment_failed",     "invoice.paid",                  "customer.subscription.trial_will_end",
      "other"};
  // "ok" (2xx), "rejected" (4xx: bad signature or body), "failed" (5xx: to be delivered again).
  static constexpr std::string_view kOutcomes[] = {"ok", "rejected", "failed"};
  static constexpr size_t kTypeCount = std::size(kTypes);
  static constexpr size_t kOutcomeCount = std::size(kOutcomes);

  // One delivery of type answered with status (0 counts as 200).
  void record(std::string_view type, int status) {
    size_t t = 0;
    while (t + 1 < kTypeCount && kTypes[t] != type) ++t;
    if (status == 0) status = 200;
    size_t o = status >= 500 ? 2 : status >= 400 ? 1 : 0;
    counts_[t][o].fetch_add(1, std::memory_order_relaxed);
  }
  uint64_t count(size_t type, size_t outcome) const {
    return counts_[type][outcome].load(std::memory_order_relaxed);
  }

 private:
  std::atomic<uint64_t> counts_[kTypeCount][kOutcomeCount] = {};
};

}  // namespace handlers
