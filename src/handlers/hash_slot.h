#pragma once
// One connection may have only a few password hashes in flight at once, so that a single client
// cannot fill the hash pool's queue for everybody.

#include <memory>

#include "http/request.h"

namespace handlers {

inline constexpr unsigned kMaxHashesPerConnection = 2;

// Holds one of the request's connection's hash places while it lives. False when the
// connection has kMaxHashesPerConnection in flight already.
class HashSlot {
 public:
  explicit HashSlot(const http::Request& r) : count_(r.connection_hashes) {
    if (!count_) {
      held_ = true;  // a request from no connection (a test) is not bounded
      return;
    }
    if (*count_ >= kMaxHashesPerConnection) return;
    ++*count_;
    held_ = true;
  }
  ~HashSlot() {
    if (held_ && count_) --*count_;
  }
  HashSlot(const HashSlot&) = delete;
  HashSlot& operator=(const HashSlot&) = delete;
  explicit operator bool() const { return held_; }

 private:
  std::shared_ptr<unsigned> count_;
  bool held_ = false;
};

}  // namespace handlers
