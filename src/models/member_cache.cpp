/*
 * Implements MemberCache: an id's unsigned value modulo 64 picks its shard, and the shard's mutex
 * guards its map and stamp. A miss takes a ticket holding the stamp, reads the database, then
 * keeps what it read. forget moves the stamp on, so a keep holding an older ticket is dropped.
 */
#include "models/member_cache.h"

#include <algorithm>
#include <charconv>

namespace models {

MemberCache::MemberCache(size_t max_entries, Clock::duration max_age)
    : max_per_shard_((max_entries + kShards - 1) / kShards), max_age_(max_age) {}

MemberCache::Ticket MemberCache::ticket(int32_t id) const {
  // When not listening the ticket is unusable, so nothing read now can be kept.
  if (!listening()) return {};
  const Shard& s = shard(id);
  std::lock_guard lock(s.mu);
  return Ticket{s.stamp, true};
}

std::optional<Member> MemberCache::member(int32_t id, int64_t generation, std::string_view sign_in) {
  if (!listening() || max_per_shard_ == 0) return std::nullopt;
  Shard& s = shard(id);
  {
    std::lock_guard lock(s.mu);
    auto it = s.entries.find(id);
    // An entry past max_age counts as a miss but stays in the map until keep_member renews it, a
    // forget clears it or an eviction drops it.
    if (it != s.entries.end() && Clock::now() - it->second.read_at < max_age_) {
      const Entry& e = it->second;
      if (e.member.account.session_generation == generation &&
          std::find(e.live_sign_ins.begin(), e.live_sign_ins.end(), sign_in) != e.live_sign_ins.end()) {
        hits_.fetch_add(1, std::memory_order_relaxed);
        return e.member;
      }
    }
  }
  misses_.fetch_add(1, std::memory_order_relaxed);
  return std::nullopt;
}

void MemberCache::keep_member(const Ticket& t, int32_t id, const Member& m, std::string_view sign_in) {
  if (max_per_shard_ == 0) return;
  Shard& s = shard(id);
  std::lock_guard lock(s.mu);
  if (!current(s, t)) return;
  auto it = s.entries.find(id);
  if (it == s.entries.end()) {
    // A full shard drops whichever entry the map happens to iterate first, not the oldest one.
    if (s.entries.size() >= max_per_shard_) s.entries.erase(s.entries.begin());
    it = s.entries.emplace(id, Entry{}).first;
  }
  Entry& e = it->second;
  // Nothing of the account changed since the ticket, so the sign-ins found live before still
  // are, and the cards kept still belong with this member, unless they are too old.
  if (Clock::now() - e.read_at >= max_age_) e = Entry{};
  e.read_at = Clock::now();
  e.member = m;
  // Drops an earlier copy so the sign-in moves to the back. At kMaxLiveSignIns the front one,
  // least recently found, goes, so a 17th sign-in pushes out the first.
  std::erase(e.live_sign_ins, sign_in);
  if (e.live_sign_ins.size() >= kMaxLiveSignIns) e.live_sign_ins.erase(e.live_sign_ins.begin());
  e.live_sign_ins.emplace_back(sign_in);
}

template <typename T>
std::optional<T> MemberCache::find(int32_t id) const {
  if (!listening()) return std::nullopt;
  const Shard& s = shard(id);
  std::lock_guard lock(s.mu);
  auto it = s.entries.find(id);
  if (it == s.entries.end() || Clock::now() - it->second.read_at >= max_age_) return std::nullopt;
  return slot<T>(it->second);
}

template <typename T>
void MemberCache::keep(const Ticket& t, int32_t id, T v) {
  Shard& s = shard(id);
  std::lock_guard lock(s.mu);
  if (!current(s, t)) return;
  auto it = s.entries.find(id);
  if (it == s.entries.end()) return;
  slot<T>(it->second) = std::move(v);
}

// The templates are defined only in this file, so each card type is instantiated explicitly; any
// other T fails to link.
template std::optional<SecondFactorState> MemberCache::find(int32_t) const;
template std::optional<std::vector<PasskeyListing>> MemberCache::find(int32_t) const;
template std::optional<std::vector<SignInRecord>> MemberCache::find(int32_t) const;
template std::optional<RecentActivity> MemberCache::find(int32_t) const;
template void MemberCache::keep(const Ticket&, int32_t, SecondFactorState);
template void MemberCache::keep(const Ticket&, int32_t, std::vector<PasskeyListing>);
template void MemberCache::keep(const Ticket&, int32_t, std::vector<SignInRecord>);
template void MemberCache::keep(const Ticket&, int32_t, RecentActivity);

void MemberCache::forget(int32_t id) {
  Shard& s = shard(id);
  std::lock_guard lock(s.mu);
  // The stamp moves on even when nothing of the account is held, so a read that took its ticket
  // earlier cannot keep its answer.
  ++s.stamp;
  if (s.entries.erase(id)) forgotten_.fetch_add(1, std::memory_order_relaxed);
}

bool MemberCache::forget_announced(std::string_view payload) {
  int32_t id = 0;
  auto [end, ec] = std::from_chars(payload.data(), payload.data() + payload.size(), id);
  // Anything but exactly one base-10 int32 names no account, for example empty text, trailing
  // characters or a number that overflows, so every shard is cleared.
  if (ec != std::errc{} || end != payload.data() + payload.size()) {
    forget_all();
    return false;
  }
  forget(id);
  return true;
}

void MemberCache::forget_all() {
  for (Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    ++s.stamp;
    s.entries.clear();
  }
}

void MemberCache::set_listening(bool on) {
  // Off first, so that no read keeps what it got while the shards are cleared; on last, so that
  // only reads that start once changes are heard can keep theirs.
  listening_.store(false, std::memory_order_release);
  forget_all();
  if (on) listening_.store(true, std::memory_order_release);
}

MemberCache::Stats MemberCache::stats() const {
  Stats st;
  for (const Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    // Shards are summed one lock at a time, so the total is not taken at a single instant.
    st.entries += s.entries.size();
  }
  st.hits = hits_.load(std::memory_order_relaxed);
  st.misses = misses_.load(std::memory_order_relaxed);
  st.forgotten = forgotten_.load(std::memory_order_relaxed);
  return st;
}

}  // namespace models
