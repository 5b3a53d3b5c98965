// The member cache on its own: what is found, what a ticket allows to keep, what forgetting and
// a lost listener drop, and its bound.

#include "models/member_cache.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using models::MemberCache;

models::Member member_of(int32_t id, int32_t generation, std::string first = "Ada") {
  models::Member m;
  m.account.id = id;
  m.account.session_generation = generation;
  m.account.firstname = std::move(first);
  return m;
}

TEST(MemberCache, FindsOnlyTheSignInAndGenerationAReadFoundLive) {
  MemberCache cache;
  cache.set_listening(true);
  cache.keep_member(cache.ticket(7), 7, member_of(7, 3), "111");
  struct Case {
    int64_t generation;
    std::string sign_in;
    bool found;
  };
  for (const Case& c : std::vector<Case>{{3, "111", true}, {4, "111", false}, {3, "222", false}, {2, "111", false}}) {
    SCOPED_TRACE(std::to_string(c.generation) + "/" + c.sign_in);
    EXPECT_EQ(cache.member(7, c.generation, c.sign_in).has_value(), c.found);
  }
  EXPECT_FALSE(cache.member(8, 3, "111"));
  // A second sign-in found live joins the first.
  cache.keep_member(cache.ticket(7), 7, member_of(7, 3), "222");
  EXPECT_TRUE(cache.member(7, 3, "111"));
  EXPECT_TRUE(cache.member(7, 3, "222"));
}

TEST(MemberCache, AReadThatOverlapsAChangeKeepsNothing) {
  MemberCache cache;
  cache.set_listening(true);
  // The read began, then the account changed (here or announced), then the read ended.
  MemberCache::Ticket before = cache.ticket(7);
  cache.forget(7);
  cache.keep_member(before, 7, member_of(7, 3), "111");
  EXPECT_FALSE(cache.member(7, 3, "111"));
  // Another account's change leaves this one's read alone... unless they share a shard, which
  // only costs a read: either way nothing stale is kept.
  MemberCache::Ticket fresh = cache.ticket(7);
  cache.forget(7 + 1);
  cache.keep_member(fresh, 7, member_of(7, 3), "111");
  EXPECT_TRUE(cache.member(7, 3, "111"));
  // A card read before a change is not kept either, and a change drops the cards kept.
  MemberCache::Ticket card = cache.ticket(7);
  cache.keep(card, 7, models::SecondFactorState{true, false, 10});
  EXPECT_TRUE(cache.find<models::SecondFactorState>(7));
  EXPECT_TRUE(cache.forget_announced("7"));
  EXPECT_FALSE(cache.find<models::SecondFactorState>(7));
  EXPECT_FALSE(cache.member(7, 3, "111"));
}

TEST(MemberCache, NothingIsKeptOrFoundWhileNotListening) {
  MemberCache cache;
  cache.keep_member(cache.ticket(1), 1, member_of(1, 0), "1");
  EXPECT_FALSE(cache.member(1, 0, "1")) << "not listening yet";
  cache.set_listening(true);
  MemberCache::Ticket during = cache.ticket(1);
  cache.keep_member(cache.ticket(1), 1, member_of(1, 0), "1");
  ASSERT_TRUE(cache.member(1, 0, "1"));
  // Lost: everything goes, and a read under way keeps nothing even once listening again.
  cache.set_listening(false);
  EXPECT_FALSE(cache.member(1, 0, "1"));
  cache.set_listening(true);
  cache.keep_member(during, 1, member_of(1, 0), "1");
  EXPECT_FALSE(cache.member(1, 0, "1"));
  EXPECT_EQ(cache.stats().entries, 0u);
}

TEST(MemberCache, AnUnreadableAnnouncementForgetsEverything) {
  MemberCache cache;
  cache.set_listening(true);
  for (int32_t id = 1; id <= 3; ++id) cache.keep_member(cache.ticket(id), id, member_of(id, 0), "1");
  for (std::string payload : {"", "x", "12a", "99999999999", " 1"}) {
    SCOPED_TRACE(payload);
    cache.keep_member(cache.ticket(2), 2, member_of(2, 0), "1");
    EXPECT_FALSE(cache.forget_announced(payload));
    EXPECT_FALSE(cache.member(2, 0, "1"));
  }
}

TEST(MemberCache, BoundedInEntriesAndLiveSignIns) {
  MemberCache cache(128);
  cache.set_listening(true);
  for (int32_t id = 1; id <= 10000; ++id) cache.keep_member(cache.ticket(id), id, member_of(id, 0), "1");
  EXPECT_LE(cache.stats().entries, 128u);
  for (int i = 0; i < 100; ++i) cache.keep_member(cache.ticket(1), 1, member_of(1, 0), std::to_string(i));
  EXPECT_TRUE(cache.member(1, 0, "99"));
  EXPECT_FALSE(cache.member(1, 0, "0")) << "the oldest sign-ins go past the bound";
  MemberCache none(0);
  none.set_listening(true);
  none.keep_member(none.ticket(1), 1, member_of(1, 0), "1");
  EXPECT_FALSE(none.member(1, 0, "1"));
}

TEST(MemberCache, KeptMembersAgeOut) {
  MemberCache cache(100, std::chrono::milliseconds(30));
  cache.set_listening(true);
  cache.keep_member(cache.ticket(1), 1, member_of(1, 0), "1");
  cache.keep(cache.ticket(1), 1, std::vector<models::PasskeyListing>{});
  ASSERT_TRUE(cache.member(1, 0, "1"));
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_FALSE(cache.member(1, 0, "1"));
  EXPECT_FALSE(cache.find<std::vector<models::PasskeyListing>>(1));
}

}  // namespace
