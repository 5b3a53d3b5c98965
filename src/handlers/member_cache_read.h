#pragma once
// Reads of a member's account page cards through the member cache (models/member_cache.h):
// what the cache holds of the account when it holds it, else read's answer, kept when the
// account did not change meanwhile.

#include <cstdint>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/task.h"
#include "models/member_cache.h"

namespace handlers {

// read is started only on a miss (an awaitable starts when awaited). cache may be null.
template <typename T>
base::Task<base::Result<T>> read_through(models::MemberCache* cache, int32_t id, base::Task<base::Result<T>> read) {
  if (!cache) co_return co_await std::move(read);
  if (std::optional<T> kept = cache->find<T>(id)) co_return base::Result<T>{std::move(*kept), {}};
  const models::MemberCache::Ticket ticket = cache->ticket(id);
  base::Result<T> got = co_await std::move(read);
  if (!got.err) cache->keep(ticket, id, got.value);
  co_return got;
}

}  // namespace handlers
