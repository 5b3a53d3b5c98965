// The sign-in gate on event loops of the test's own: who gets a place, who waits, and that every
// place comes back however an attempt ends (its pass dropped, cancelled while it waits or before,
// destroyed unresumed, pushed out of a full line).

#include "handlers/sign_in_gate.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace handlers {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// One sign-in attempt: it enters the gate and, when let in, holds its place until released.
struct Attempt {
  explicit Attempt(asio::io_context& io) : before(io), hold(io) {}
  asio::steady_timer before;  // a wait before the gate (the request being read), when asked for
  asio::steady_timer hold;    // the check, until release()
  asio::cancellation_signal cancel;
  bool answered = false;  // enter gave an answer
  bool let_in = false;
  int64_t blocked_for = 0;
  bool ended = false;

  void release() { hold.cancel(); }
  void cancel_request() { cancel.emit(asio::cancellation_type::terminal); }
};

std::shared_ptr<Attempt> start(asio::io_context& io, SignInGate& gate, std::string address,
                               bool wait_before = false) {
  auto at = std::make_shared<Attempt>(io);
  auto body = [&gate, address, at, wait_before]() -> base::Task<void> {
    boost::system::error_code ec;
    if (wait_before) {
      at->before.expires_after(1h);
      co_await at->before.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    SignInGate::Admission admission = co_await gate.enter(address);
    at->answered = true;
    at->let_in = static_cast<bool>(admission.pass);
    at->blocked_for = admission.blocked_for;
    if (admission.pass) {
      at->hold.expires_after(1h);
      co_await at->hold.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  };
  asio::co_spawn(io, body, asio::bind_cancellation_slot(at->cancel.slot(), [at](std::exception_ptr) { at->ended = true; }));
  return at;
}

// Runs what is ready on io, and what that makes ready, until nothing is.
void settle(asio::io_context& io) {
  for (int i = 0; i < 5; ++i) {
    io.restart();
    io.poll();
  }
}

SignInGateOptions small_gate(size_t running, size_t kept_for_fresh) {
  SignInGateOptions o;
  o.running = running;
  o.kept_for_fresh = kept_for_fresh;
  o.max_waiting = 4;
  o.per_address = 2;
  o.max_wait = 1h;  // no case here ends by waiting too long
  return o;
}

void expect_empty(SignInGate& gate) {
  SignInGateState s = gate.state();
  EXPECT_EQ(s.running, 0u);
  EXPECT_EQ(s.waiting, 0u);
  EXPECT_EQ(s.on_the_way, 0u);
}

TEST(SignInGate, AFreshAddressTakesTheKeptPlaceWhileFailingAddressesWait) {
  asio::io_context io;
  SignInGate gate(small_gate(2, 1));
  gate.failed("10.0.0.1");
  gate.failed("10.0.0.2");
  auto flood1 = start(io, gate, "10.0.0.1");
  auto flood2 = start(io, gate, "10.0.0.2");
  settle(io);
  EXPECT_TRUE(flood1->let_in);
  EXPECT_FALSE(flood2->answered) << "an address that failed never takes the place kept for fresh ones";
  auto member = start(io, gate, "192.0.2.1");
  settle(io);
  EXPECT_TRUE(member->let_in) << "a fresh address does not wait behind the flood";
  // Failing addresses start only while fewer checks than the places they may take run at all.
  flood1->release();
  settle(io);
  EXPECT_FALSE(flood2->answered);
  member->release();
  settle(io);
  EXPECT_TRUE(flood2->let_in);
  flood2->release();
  settle(io);
  expect_empty(gate);
}

// An address whose attempts were all turned away (no password checked, so no failure) is not
// fresh either; one whose attempts signed in stays fresh.
TEST(SignInGate, AnAddressThatKeepsTryingIsNotFresh) {
  asio::io_context io;
  SignInGate gate(small_gate(2, 1));
  auto flood1 = start(io, gate, "10.0.0.1");  // fresh still: takes a place
  auto member1 = start(io, gate, "192.0.2.1");
  settle(io);
  ASSERT_TRUE(flood1->let_in);
  ASSERT_TRUE(member1->let_in);
  gate.signed_in("192.0.2.1");
  member1->release();
  settle(io);
  auto flood2 = start(io, gate, "10.0.0.1");  // has tried: not for the kept place
  settle(io);
  EXPECT_FALSE(flood2->answered);
  auto member2 = start(io, gate, "192.0.2.1");
  settle(io);
  EXPECT_TRUE(member2->let_in) << "an address whose sign-in succeeded is fresh again";
  for (auto& a : {flood1, member2}) a->release();
  settle(io);
  EXPECT_TRUE(flood2->let_in);
  flood2->release();
  settle(io);
  expect_empty(gate);
}

TEST(SignInGate, AFreshAddressGoesAheadOfFailingAddressesInTheLine) {
  asio::io_context io;
  SignInGate gate(small_gate(1, 0));
  gate.failed("10.0.0.1");
  auto running = start(io, gate, "10.0.0.9");
  auto flood = start(io, gate, "10.0.0.1");
  auto member = start(io, gate, "192.0.2.1");
  settle(io);
  ASSERT_TRUE(running->let_in);
  running->release();
  settle(io);
  EXPECT_TRUE(member->let_in);
  EXPECT_FALSE(flood->answered);
  member->release();
  settle(io);
  EXPECT_TRUE(flood->let_in);
  flood->release();
  settle(io);
  expect_empty(gate);
}

// A flood's addresses are fresh at their first attempt. One whose first attempt waits in the line
// while more of its attempts arrive (refused, as its share of the line is taken) is fresh no
// longer when a place frees: a member who came later goes first.
TEST(SignInGate, AnAddressThatFloodsWhileItsFirstAttemptWaitsLosesItsTurn) {
  asio::io_context io;
  SignInGate gate(small_gate(1, 0));
  auto running = start(io, gate, "10.0.0.9");
  auto first = start(io, gate, "10.0.0.1");  // fresh when it comes
  settle(io);
  ASSERT_TRUE(running->let_in);
  ASSERT_FALSE(first->answered);
  std::vector<std::shared_ptr<Attempt>> more;
  for (int i = 0; i < 2; ++i) more.push_back(start(io, gate, "10.0.0.1"));
  settle(io);
  EXPECT_TRUE(more.back()->answered && !more.back()->let_in) << "an address may not queue more than its share";
  auto member = start(io, gate, "192.0.2.1");
  settle(io);
  running->release();
  settle(io);
  EXPECT_TRUE(member->let_in) << "the member goes ahead of the flooding address's first attempt";
  EXPECT_FALSE(first->answered);
  member->release();
  settle(io);
  EXPECT_TRUE(first->let_in) << "the flood's attempt still gets its turn";
  first->release();
  settle(io);
  EXPECT_TRUE(more.front()->let_in);
  more.front()->release();
  settle(io);
  expect_empty(gate);
}

// However an attempt in the line ends, its place in the line and its count against its address
// come back, and a place it was handed goes to the next.
TEST(SignInGate, EveryWayOutOfTheLineGivesItsPlaceBack) {
  struct Case {
    const char* name;
    bool wait_before;                                               // waits for something else first
    bool handed_a_place;                                            // its turn came before it ended
    std::function<void(asio::io_context&, Attempt&)> end;           // how it ends
  };
  const std::vector<Case> cases = {
      {"cancelled while waiting", false, false, [](asio::io_context&, Attempt& a) { a.cancel_request(); }},
      {"cancelled before it reaches the gate", true, false,
       [](asio::io_context&, Attempt& a) { a.cancel_request(); }},
      {"cancelled just as its turn came", false, true, [](asio::io_context&, Attempt& a) { a.cancel_request(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    SignInGate gate(small_gate(1, 0));
    auto first = start(io, gate, "10.0.0.1");
    settle(io);
    ASSERT_TRUE(first->let_in);
    auto second = start(io, gate, "10.0.0.2", c.wait_before);
    settle(io);
    if (c.wait_before) {
      c.end(io, *second);
      settle(io);
      EXPECT_FALSE(second->answered);
    } else {
      EXPECT_EQ(gate.state().waiting, 1u);
      if (c.handed_a_place) first->release();  // the place goes to second; it has not resumed yet
      c.end(io, *second);
      settle(io);
    }
    EXPECT_TRUE(second->ended);
    first->release();
    settle(io);
    expect_empty(gate);
    // Neither address is held back by what ended.
    auto again = start(io, gate, "10.0.0.2");
    settle(io);
    EXPECT_TRUE(again->let_in);
    again->release();
    settle(io);
    expect_empty(gate);
  }
}

TEST(SignInGate, AnAttemptDestroyedWhileItWaitsGivesItsPlaceBack) {
  for (bool handed_a_place : {false, true}) {
    SCOPED_TRACE(handed_a_place ? "after its turn came" : "while in the line");
    SignInGate gate(small_gate(1, 0));
    asio::io_context io;
    auto first = start(io, gate, "10.0.0.1");
    settle(io);
    ASSERT_TRUE(first->let_in);
    {
      // The second attempt's event loop goes away with the attempt still suspended in the gate.
      asio::io_context gone;
      auto second = start(gone, gate, "10.0.0.2");
      settle(gone);
      EXPECT_EQ(gate.state().waiting, 1u);
      if (handed_a_place) {
        first->release();
        settle(io);
        EXPECT_EQ(gate.state().running, 1u) << "handed to the second";
      }
    }
    first->release();
    settle(io);
    expect_empty(gate);
  }
}

TEST(SignInGate, PushedOutOfAFullLineAndRefusedAttemptsLeaveNothingBehind) {
  asio::io_context io;
  SignInGateOptions o = small_gate(1, 0);
  o.max_waiting = 2;
  SignInGate gate(o);
  for (int i = 0; i < 3; ++i) gate.failed("10.0.0.1");
  auto running = start(io, gate, "10.0.0.9");
  auto flood1 = start(io, gate, "10.0.0.1");
  auto flood2 = start(io, gate, "10.0.0.1");
  auto flood3 = start(io, gate, "10.0.0.1");  // its address has two on the way already
  settle(io);
  EXPECT_TRUE(flood3->answered && !flood3->let_in);
  auto member = start(io, gate, "192.0.2.1");  // pushes the last of the flood out of the full line
  settle(io);
  EXPECT_TRUE(flood2->answered && !flood2->let_in);
  EXPECT_FALSE(member->answered);
  running->release();
  settle(io);
  EXPECT_TRUE(member->let_in);
  member->release();
  settle(io);
  EXPECT_TRUE(flood1->let_in);
  flood1->release();
  settle(io);
  expect_empty(gate);
}

TEST(SignInGate, AnAddressTheDatabaseBlockedIsRefusedWithoutWaiting) {
  asio::io_context io;
  SignInGate gate(small_gate(2, 1));
  gate.blocked("10.0.0.1", 90);
  auto blocked = start(io, gate, "10.0.0.1");
  settle(io);
  EXPECT_TRUE(blocked->answered);
  EXPECT_FALSE(blocked->let_in);
  EXPECT_GE(blocked->blocked_for, 89);
  EXPECT_LE(blocked->blocked_for, 90);
  expect_empty(gate);
}

}  // namespace
}  // namespace handlers
