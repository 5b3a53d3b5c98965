#pragma once
// A list of passwords too common to accept for an account: one a line, "#" lines are comments.
// Read once at start-up, then only looked up.

#include <string>
#include <string_view>
#include <unordered_set>

#include "base/error.h"

namespace password {

class CommonList {
 public:
  // The empty list (nothing is common).
  CommonList() = default;

  // The list in the file at path; fails when the file cannot be read or holds more than
  // max_entries entries (a wrong file, not a list).
  static base::Result<CommonList> load(const std::string& path, size_t max_entries = 1000000);

  // The list of the given lines (for tests).
  static CommonList of(std::initializer_list<std::string_view> entries);

  // Whether password is on the list, ignoring the case of ASCII letters.
  bool contains(std::string_view password) const;

  size_t size() const { return entries_.size(); }

 private:
  std::unordered_set<std::string> entries_;  // lower-cased
};

}  // namespace password
