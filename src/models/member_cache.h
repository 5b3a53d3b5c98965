#pragma once
// What signed-in pages read of an account, kept in memory between requests: the member (account
// and subscription) with the sign-ins its cookies were found live for, and the account page's
// cards (second factors, passkeys, the list of sign-ins, recent activity).
//
// It is kept true by the database: every change to those tables announces the account's id
// (db/migrations/0017_member_changes.sql), the process listens (db/change_listener.h) and
// forget() drops what it holds of that account. While the listening connection is down, and
// until it listens again, the cache is bypassed: nothing is read from it or kept (set_listening).
// A process also forgets an account right after it changed it itself, so that its own next
// request never waits on the announcement.
//
// A read that missed takes a Ticket before it asks the database and keeps its answer with it:
// the answer is dropped when the account was forgotten (or the listener lost) meanwhile, since
// it may have been read before that change committed. So a page never shows what is older than
// the last change the process was told about.
//
// Bounded: at most max_entries accounts (an arbitrary one goes for a new one when full), each of
// a bounded size (the names and addresses as their forms bound them; at most kMaxLiveSignIns
// sign-ins; the cards as their lists bound them). A member part is kept for at most max_age,
// so that what time alone changes (a sign-in's last-seen time, which the member read moves on
// hourly; expiry of old sign-ins in the list) is read again.
//
// Thread-safe: any thread may call anything.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "models/account.h"
#include "models/activity.h"
#include "models/passkeys.h"
#include "models/second_factors.h"
#include "models/sign_ins.h"

namespace models {

// The account page's recent activity: the rows of the `limit` latest events.
struct RecentActivity {
  int limit = 0;
  std::vector<ActivityRow> rows;
};

class MemberCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kDefaultMaxEntries = 100000;
  static constexpr size_t kMaxLiveSignIns = 16;

  explicit MemberCache(size_t max_entries = kDefaultMaxEntries, Clock::duration max_age = std::chrono::minutes(10));
  MemberCache(const MemberCache&) = delete;
  MemberCache& operator=(const MemberCache&) = delete;

  // Taken before a read of account id from the database; keeping the answer needs it.
  struct Ticket {
    uint64_t stamp = 0;
    bool usable = false;
  };
  Ticket ticket(int32_t id) const;

  // The member of a cookie of account id with this generation and sign-in id, when that sign-in
  // was found live (and the generation current) by a read kept here; else nothing (read the
  // database, then keep_member).
  std::optional<Member> member(int32_t id, int64_t generation, std::string_view sign_in);
  // Keeps what a read that found sign_in live gave, unless account id changed since t. Keeping a
  // member drops the account's cards when it is another read of the account than the one kept.
  void keep_member(const Ticket& t, int32_t id, const Member& m, std::string_view sign_in);

  // The account page's cards of a member kept here (T: SecondFactorState,
  // std::vector<PasskeyListing>, std::vector<SignInRecord>, RecentActivity). Each is kept beside
  // the member, so none is kept (or found) for an account whose member is not.
  template <typename T>
  std::optional<T> find(int32_t id) const;
  template <typename T>
  void keep(const Ticket& t, int32_t id, T v);

  // Account id changed: what is kept of it goes, and reads under way do not keep theirs.
  void forget(int32_t id);
  // Drops every account: for a change whose accounts are not known by id (a payment event
  // names a customer).
  void forget_everyone() { forget_all(); }
  // Forgets a change announced as text (the channel's payload); false for a payload that names
  // no account, after which everything is forgotten (it cannot be told what changed).
  bool forget_announced(std::string_view payload);
  // Whether changes are heard. Either way everything kept so far is forgotten: while they are
  // not heard nothing is kept or found; once they are, what was kept before may be stale.
  void set_listening(bool on);
  bool listening() const { return listening_.load(std::memory_order_acquire); }

  struct Stats {
    size_t entries = 0;
    uint64_t hits = 0;    // member reads answered from memory
    uint64_t misses = 0;  // member reads that went to the database while listening
    uint64_t forgotten = 0;  // accounts forgotten on a change
  };
  Stats stats() const;

 private:
  struct Entry {
    Clock::time_point read_at;
    Member member;
    std::vector<std::string> live_sign_ins;  // most recently found last
    std::optional<SecondFactorState> second_factors;
    std::optional<std::vector<PasskeyListing>> passkeys;
    std::optional<std::vector<SignInRecord>> sign_in_list;
    std::optional<RecentActivity> activity;
  };
  static constexpr size_t kShards = 64;
  struct Shard {
    mutable std::mutex mu;
    uint64_t stamp = 0;  // moves on at every forget of an account of this shard
    std::unordered_map<int32_t, Entry> entries;
  };

  Shard& shard(int32_t id) { return shards_[static_cast<uint32_t>(id) % kShards]; }
  const Shard& shard(int32_t id) const { return shards_[static_cast<uint32_t>(id) % kShards]; }
  // Whether t still allows keeping an answer about an account of s (s.mu held).
  bool current(const Shard& s, const Ticket& t) const { return t.usable && listening() && s.stamp == t.stamp; }
  void forget_all();

  // The card of type T in e (Entry or const Entry).
  template <typename T, typename E>
  static auto& slot(E& e) {
    if constexpr (std::is_same_v<T, SecondFactorState>) return e.second_factors;
    else if constexpr (std::is_same_v<T, std::vector<PasskeyListing>>) return e.passkeys;
    else if constexpr (std::is_same_v<T, std::vector<SignInRecord>>) return e.sign_in_list;
    else if constexpr (std::is_same_v<T, RecentActivity>) return e.activity;
    else static_assert(sizeof(T) == 0, "not a card the cache keeps");
  }

  const size_t max_per_shard_;
  const Clock::duration max_age_;
  std::array<Shard, kShards> shards_;
  std::atomic<bool> listening_{false};
  std::atomic<uint64_t> hits_{0};
  std::atomic<uint64_t> misses_{0};
  std::atomic<uint64_t> forgotten_{0};
};

}  // namespace models
