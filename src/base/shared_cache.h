#pragma once
// Values by name, shared by every thread: each value is made once, never changed, and replaced
// whole. The lock guards only the map; values are looked up and swapped in under it, and read
// outside it by whoever holds them.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace base {

template <class T>
class SharedCache {
 public:
  // Names past max_entries are not kept (their values are made at every use).
  explicit SharedCache(size_t max_entries) : max_entries_(max_entries) {}

  // The value kept under name, or null.
  std::shared_ptr<const T> find(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(name);
    return it == values_.end() ? nullptr : it->second;
  }

  // Keeps value under name, in place of the one kept before, if any.
  void store(const std::string& name, std::shared_ptr<const T> value) {
    {
      std::lock_guard lock(mutex_);
      auto it = values_.find(name);
      if (it != values_.end()) {
        it->second.swap(value);
      } else if (values_.size() < max_entries_) {
        values_.emplace(name, std::move(value));
      }
    }
    // The replaced value, now in the parameter, is released after the lock: whoever still holds
    // it keeps it alive, and the last of them frees it.
  }

 private:
  const size_t max_entries_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const T>> values_;
};

}  // namespace base
