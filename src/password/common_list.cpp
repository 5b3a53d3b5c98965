/*
 * Loads a common-password file into a set of lower-cased lines, skipping blank and "#" lines and
 * dropping a trailing carriage return, so that contains() can lower-case its input and compare
 * regardless of ASCII case.
 */
#include "password/common_list.h"

#include <fstream>

#include "base/strings.h"

namespace password {
base::Result<CommonList> CommonList::load(const std::string& path, size_t max_entries) {
  std::ifstream in(path);
  if (!in) return base::Error::make("open " + path + ": cannot be read");
  CommonList list;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    // The size is counted in distinct lower-cased entries, so duplicate lines never reach
    // max_entries.
    if (list.entries_.size() >= max_entries)
      return base::Error::make(path + ": more than " + std::to_string(max_entries) + " entries");
    list.entries_.insert(base::ascii_lower(line));
  }
  // Only bad() marks a failed read: getline always ends the loop by setting fail at end of file.
  if (in.bad()) return base::Error::make("read " + path + ": failed");
  return {std::move(list), {}};
}

CommonList CommonList::of(std::initializer_list<std::string_view> entries) {
  CommonList list;
  for (std::string_view e : entries) list.entries_.insert(base::ascii_lower(e));
  return list;
}

bool CommonList::contains(std::string_view password) const { return entries_.contains(base::ascii_lower(password)); }

}  // namespace password
