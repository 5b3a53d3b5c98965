#pragma once
// The way in to a password check, in front of the database and the work pool that hashes passwords. A few checks run
// at once; the others wait in a short line ordered by how busy their client address has been
// lately (attempts that did not sign in, wrong passwords counting twice, and attempts on the way
// already), so a member from a quiet address goes ahead of a flood from addresses that try again
// and again. Of the places, a few are kept for fresh addresses (no such attempt lately, nothing
// on the way): a flood's addresses never take them once they have tried, so a member from a
// fresh address does not wait for the flood's checks either.
//
// An address with a few attempts on the way may not queue more; an address the database found
// over its limit is refused here until its window ends, without a statement. The line is bounded
// in length and in waiting time: past either, an attempt is refused at once, and a newcomer with
// fewer failures pushes out the last in line. Ranks are read when a place frees, so the first
// attempt of an address that then floods the gate loses its freshness while it waits.
//
// Every place is given back, whatever ends the attempt: the Pass when it is dropped, and an
// attempt cancelled (its client went away) or destroyed while it waits in the line leaves the
// line and gives back what it was handed meanwhile.
//
// One gate is made at start-up and shared by every event loop; its state is behind one mutex.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "base/task.h"

namespace handlers {

struct SignInGateOptions {
  size_t running = 4;                         // checks at once
  size_t kept_for_fresh = 1;                  // of those, places only a fresh address may take
  size_t max_waiting = 64;                    // attempts in the line
  unsigned per_address = 2;                   // attempts of one address on the way, past which it may not wait
  std::chrono::milliseconds max_wait{2500};   // the longest wait in the line
  std::chrono::seconds memory{900};           // how long attempts of an address are remembered
  size_t max_addresses = 100000;              // addresses remembered at once
};

// What the gate holds at one moment (for tests and the log).
struct SignInGateState {
  size_t running = 0;  // places taken
  size_t waiting = 0;  // attempts in the line
  size_t on_the_way = 0;  // attempts counted against their addresses, running or waiting
};

class SignInGate {
 public:
  explicit SignInGate(SignInGateOptions options);
  SignInGate(const SignInGate&) = delete;
  SignInGate& operator=(const SignInGate&) = delete;

  // One running check, given back when it ends.
  class Pass {
   public:
    Pass() = default;
    Pass(Pass&& other) noexcept
        : gate_(other.gate_), address_(std::move(other.address_)), counted_(other.counted_) {
      other.gate_ = nullptr;
    }
    Pass& operator=(Pass&& other) noexcept;
    ~Pass();
    explicit operator bool() const { return gate_ != nullptr; }

   private:
    friend class SignInGate;
    Pass(SignInGate* gate, std::string address, bool counted)
        : gate_(gate), address_(std::move(address)), counted_(counted) {}
    SignInGate* gate_ = nullptr;
    std::string address_;
    bool counted_ = false;  // the attempt counts against its address's entry
  };

  struct Admission {
    Pass pass;                 // empty when refused
    int64_t blocked_for = 0;  // seconds, when refused because the address is over its limit
  };

  // Waits for a place for an attempt from address (http::client_address). Refused at once, or
  // after max_wait, when there is none.
  base::Task<Admission> enter(std::string address);

  // A wrong password from address: its later attempts queue behind fresher addresses.
  void failed(const std::string& address);
  // A sign-in from address succeeded: its attempt does not count against it.
  void signed_in(const std::string& address);
  // The database found address over its limit for the next seconds.
  void blocked(const std::string& address, int64_t seconds);

  SignInGateState state();

 private:
  using Clock = std::chrono::steady_clock;
  struct Waiter;
  class Ticket;
  struct Address {
    unsigned in_gate = 0;   // attempts waiting or running
    unsigned tries = 0;     // recent attempts, less those that signed in
    unsigned failures = 0;  // recent wrong passwords
    Clock::time_point forget_at{};  // when tries and failures start again from nothing
    Clock::time_point blocked_until{};
  };
  struct Earlier {
    bool operator()(const std::shared_ptr<Waiter>& a, const std::shared_ptr<Waiter>& b) const;
  };

  // REQUIRES: mu_ held. The entry for address, made if there is room; null when there is not.
  Address* find(const std::string& address, Clock::time_point now, bool make);
  // REQUIRES: mu_ held. An attempt of address no longer on the way.
  void uncount(const std::string& address, bool counted);
  // A running check ends.
  void leave(const std::string& address, bool counted);
  // A waiter whose coroutine stops waiting without taking its Pass (cancelled or destroyed).
  void abandon(const std::shared_ptr<Waiter>& waiter);
  // REQUIRES: mu_ held. The rank of a waiter now: the failures, attempts and attempts on the way
  // of its address besides its own; 0: fresh.
  unsigned rank_now(const Waiter& w) const;
  // REQUIRES: mu_ held. Whether an attempt of this rank may take a free place now.
  bool place_for(unsigned rank) const;
  // REQUIRES: mu_ held. Hands free places to the first in line.
  void admit_waiting();

  const SignInGateOptions options_;
  std::mutex mu_;
  size_t running_ = 0;
  size_t on_the_way_ = 0;
  uint64_t next_seq_ = 0;
  std::set<std::shared_ptr<Waiter>, Earlier> line_;
  std::unordered_map<std::string, Address> addresses_;
};

}  // namespace handlers
