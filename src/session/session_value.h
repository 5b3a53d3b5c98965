#pragma once
// The values a session carries: tagged numbers, so that an account id and a plain integer with
// the same number stay different things through a save and a later read.

#include <cstdint>
#include <map>
#include <string>

namespace session {

struct SessionValue {
  enum class Kind : uint8_t {
    plain,       // a plain integer; written at sign-out as 0, never counts as signed in
    account_id,  // a 32-bit account id; the only kind that names a signed-in account
  };

  Kind kind = Kind::plain;
  // For an account id always within the 32-bit range.
  int64_t number = 0;

  // An account id.
  static SessionValue account(int32_t id) { return {Kind::account_id, id}; }
  // A plain integer.
  static SessionValue plain(int64_t n) { return {Kind::plain, n}; }

  // True for the account id kind, whatever its number.
  bool is_account_id() const { return kind == Kind::account_id; }

  friend bool operator==(const SessionValue&, const SessionValue&) = default;
};

// A session's values by key. The server writes one key, "id".
using SessionValues = std::map<std::string, SessionValue>;

}  // namespace session
