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
};

}  // namespace models
