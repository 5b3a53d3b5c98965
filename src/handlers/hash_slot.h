#pragma once
// One connection may have only a few password hashes in flight at once, so that a single client
// cannot fill the work pool's queue for everybody. The count lives in the connection's record
// (http::Request::connection_record), which the engine keeps without knowing what it holds.

#include <any>
#include <memory>

#include "http/request.h"

namespace handlers {

inline constexpr unsigned kMaxHashesPerConnection = 2;

// What the handlers keep about one connection.
struct ConnectionUse {
  unsigned hashes = 0;  // password hashes in flight
};

// Holds one of the request's connection's hash places while it lives. False when the
// connection has kMaxHashesPerConnection in flight already.
class HashSlot {
 public:
  explicit HashSlot(const http::Request& r) : record_(r.connection_record) {
    if (!record_) {
      held_ = true;  // a request from no connection (a test) is not bounded
      return;
    }
    if (!record_->has_value()) record_->emplace<ConnectionUse>();
    auto* use = std::any_cast<ConnectionUse>(record_.get());
    if (!use || use->hashes >= kMaxHashesPerConnection) return;  // not ours: refuse, never guess
    ++use->hashes;
    held_ = true;
  }
  ~HashSlot() {
    if (!held_ || !record_) return;
    if (auto* use = std::any_cast<ConnectionUse>(record_.get())) --use->hashes;
  }
  HashSlot(const HashSlot&) = delete;
  HashSlot& operator=(const HashSlot&) = delete;
  explicit operator bool() const { return held_; }

 private:
  std::shared_ptr<std::any> record_;
  bool held_ = false;
};

}  // namespace handlers
