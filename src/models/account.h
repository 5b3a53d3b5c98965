#pragma once
#include <chrono>
#include <cstdint>
#include <string>

namespace models {

// One row of accounts. The zero Account is what failed reads give.
struct Account {
  int32_t ID = 0;
  std::string Username;
  std::string Password;  // the stored encoded hash, as bytes
  int32_t Color = 0;
  std::string Firstname;
  std::string Lastname;
  std::string Email;
  std::chrono::system_clock::time_point Created{};
  std::string StripeID;
  // Raised to end every session of the account at once; a cookie carries the one it was made with.
  int32_t SessionGeneration = 0;
  // Whether Email was confirmed through a mailed link.
  bool EmailVerified = false;
  // An address the member asked to change to, waiting for its link to be opened; else empty.
  std::string PendingEmail;
};

// The signed-in member as one request sees it: the account and whether it has an active
// subscription, read together in one statement.
struct Member {
  Account account;
  bool ActiveSubscription = false;
  // The account's most relevant subscription (an active one first, else the latest): its
  // status, plan name, end of the current period and whether it ends then. Status is empty
  // when the account has none; the others are empty or zero when the service did not say.
  std::string SubscriptionStatus;
  std::string Plan;
  std::chrono::system_clock::time_point CurrentPeriodEnd{};
  bool CancelAtPeriodEnd = false;
};

}  // namespace models
