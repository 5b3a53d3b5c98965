#pragma once
#include <chrono>
#include <cstdint>
#include <string>

namespace models {

// One row of accounts. The zero Account is what failed reads give.
struct Account {
  int32_t id = 0;
  std::string username;
  std::string password;  // the stored encoded hash, as bytes
  int32_t color = 0;
  std::string firstname;
  std::string lastname;
  std::string email;
  std::chrono::system_clock::time_point created{};
  std::string stripe_id;
  // Raised to end every session of the account at once; a cookie carries the one it was made with.
  int32_t session_generation = 0;
  // Whether Email was confirmed through a mailed link.
  bool email_verified = false;
  // An address the member asked to change to, waiting for its link to be opened; else empty.
  std::string pending_email;
  // An administrator disabled the account: it cannot sign in, and its sessions read as ended.
  bool disabled = false;
};

// What a sign-in reads of the account its user name finds, before the password is checked.
struct SignInCandidate {
  bool found = false;
  int32_t id = 0;
  std::string password_hash;  // the stored encoded hash
  int32_t session_generation = 0;
  bool disabled = false;
  bool has_second_factor = false;
};

// The signed-in member as one request sees it: the account and whether it has an active
// subscription, read together in one statement.
struct Member {
  Account account;
  bool active_subscription = false;
  // The account's most relevant subscription (an active one first, else the latest): its
  // status, plan name, end of the current period and whether it ends then. Status is empty
  // when the account has none; the others are empty or zero when the service did not say.
  std::string subscription_status;
  std::string plan;
  std::chrono::system_clock::time_point current_period_end{};
  bool cancel_at_period_end = false;
};

}  // namespace models
