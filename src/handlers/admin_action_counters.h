#pragma once
// Counts of the actions administrators took on members, by action, for the metrics page.
// Lock-free: one relaxed atomic per action.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

namespace handlers {

class AdminActionCounters {
 public:
  // The actions by the last part of their path (/admin/members/ID/ACTION).
  static constexpr std::string_view kActions[] = {"resend-verification", "send-password-reset", "end-sign-ins",
                                                  "disable",             "enable",              "remove-second-factors",
                                                  "delete"};
  static constexpr size_t kActionCount = std::size(kActions);

  // One action taken; a name that is none of kActions is not counted.
  void record(std::string_view action) {
    for (size_t i = 0; i < kActionCount; ++i) {
      if (kActions[i] == action) {
        counts_[i].fetch_add(1, std::memory_order_relaxed);
        return;
      }
    }
  }
  uint64_t count(size_t action) const { return counts_[action].load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> counts_[kActionCount] = {};
};

}  // namespace handlers
