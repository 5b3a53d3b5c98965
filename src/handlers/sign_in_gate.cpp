#include "handlers/sign_in_gate.h"

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace handlers {

namespace asio = boost::asio;

struct SignInGate::Waiter {
  Waiter(asio::any_io_executor ex, uint64_t order, std::string client, bool counts)
      : timer(std::move(ex)), seq(order), address(std::move(client)), counted(counts) {}
  asio::steady_timer timer;  // woken (cancelled) on the waiter's own event loop when its turn comes
  const uint64_t seq;        // the order of coming
  const std::string address;
  const bool counted;
  bool admitted = false;  // under the gate's mutex
};

// Held by a waiting attempt's coroutine: unless the attempt takes its Pass (or its refusal), the
// waiter leaves the line when the coroutine unwinds (cancelled) or is destroyed unresumed, and a
// place it was handed meanwhile goes to the next in line.
class SignInGate::Ticket {
 public:
  explicit Ticket(SignInGate* gate) : gate_(gate) {}
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;
  ~Ticket() {
    if (waiter_) gate_->abandon(waiter_);
  }
  void hold(std::shared_ptr<Waiter> waiter) { waiter_ = std::move(waiter); }
  const std::shared_ptr<Waiter>& waiter() const { return waiter_; }

  // The attempt's turn came (a Pass), or its wait ended without one (leaves the line).
  Admission finish() {
    std::shared_ptr<Waiter> w = std::move(waiter_);
    std::lock_guard lock(gate_->mu_);
    if (w->admitted) return Admission{Pass(gate_, w->address, w->counted), 0};
    gate_->line_.erase(w);  // nothing when pushed out already
    gate_->uncount(w->address, w->counted);
    gate_->admit_waiting();
    return Admission{};
  }

 private:
  SignInGate* gate_;
  std::shared_ptr<Waiter> waiter_;
};

bool SignInGate::Earlier::operator()(const std::shared_ptr<Waiter>& a, const std::shared_ptr<Waiter>& b) const {
  return a->seq < b->seq;
}

namespace {

// Counts of one address stop growing here (far past any limit).
constexpr unsigned kMostRemembered = 1000000;

SignInGateOptions checked(SignInGateOptions o) {
  if (o.running == 0) o.running = 1;
  // Addresses that have failed keep at least one place.
  o.kept_for_fresh = std::min(o.kept_for_fresh, o.running - 1);
  if (o.per_address == 0) o.per_address = 1;
  return o;
}

}  // namespace

SignInGate::SignInGate(SignInGateOptions options) : options_(checked(options)) {}

SignInGate::Pass& SignInGate::Pass::operator=(Pass&& other) noexcept {
  if (this != &other) {
    if (gate_) gate_->leave(address_, counted_);
    gate_ = other.gate_;
    address_ = std::move(other.address_);
    counted_ = other.counted_;
    other.gate_ = nullptr;
  }
  return *this;
}

SignInGate::Pass::~Pass() {
  if (gate_) gate_->leave(address_, counted_);
}

SignInGate::Address* SignInGate::find(const std::string& address, Clock::time_point now, bool make) {
  auto it = addresses_.find(address);
  if (it != addresses_.end()) {
    Address& a = it->second;
    if (a.forget_at <= now) a.tries = a.failures = 0;
    return &a;
  }
  if (!make) return nullptr;
  if (addresses_.size() >= options_.max_addresses) {
    // Forget the addresses with nothing left to remember; if none, this one goes untracked.
    for (auto at = addresses_.begin(); at != addresses_.end();) {
      const Address& a = at->second;
      if (a.in_gate == 0 && ((a.tries == 0 && a.failures == 0) || a.forget_at <= now) && a.blocked_until <= now)
        at = addresses_.erase(at);
      else
        ++at;
    }
    if (addresses_.size() >= options_.max_addresses) return nullptr;
  }
  return &addresses_[address];
}

bool SignInGate::place_for(unsigned rank) const {
  const size_t places = rank == 0 ? options_.running : options_.running - options_.kept_for_fresh;
  return running_ < places;
}

base::Task<SignInGate::Admission> SignInGate::enter(std::string address) {
  const Clock::time_point now = Clock::now();
  auto ex = co_await asio::this_coro::executor;
  Ticket ticket(this);
  {
    std::lock_guard lock(mu_);
    Address* a = find(address, now, true);
    // Attempts waiting or running from the same address count like those before: an address
    // that has several on the way goes behind one that has none. Wrong passwords count twice.
    const unsigned rank = a ? a->tries + a->failures + a->in_gate : 0;
    if (a) {
      if (a->tries == 0 && a->failures == 0) a->forget_at = now + options_.memory;
      if (a->tries < kMostRemembered) ++a->tries;
    }
    if (a && a->blocked_until > now) {
      auto left = std::chrono::ceil<std::chrono::seconds>(a->blocked_until - now).count();
      co_return Admission{Pass{}, std::max<int64_t>(1, left)};
    }
    const bool counted = a != nullptr;
    // Whoever waits has no place for its rank (admit_waiting sees to that), so a place for this
    // one is a place nobody in line may take.
    if (place_for(rank)) {
      ++running_;
      ++on_the_way_;
      if (a) ++a->in_gate;
      co_return Admission{Pass(this, address, counted), 0};
    }
    // Only a few of one address's attempts may wait in the line.
    if (a && a->in_gate >= options_.per_address) co_return Admission{};
    auto waiter = std::make_shared<Waiter>(ex, next_seq_++, address, counted);
    if (line_.size() >= options_.max_waiting) {
      // The last in line (the busiest address, the latest of its rank) gives way to a newcomer
      // of a lower rank; it wakes to find itself neither admitted nor in line.
      auto last = line_.end();
      unsigned last_rank = 0;
      for (auto it = line_.begin(); it != line_.end(); ++it) {
        const unsigned r = rank_now(**it);
        if (last == line_.end() || r >= last_rank) {
          last = it;
          last_rank = r;
        }
      }
      if (rank >= last_rank) co_return Admission{};
      std::shared_ptr<Waiter> out = *last;
      line_.erase(last);
      asio::post(out->timer.get_executor(), [out] { out->timer.cancel(); });
    }
    line_.insert(waiter);
    ++on_the_way_;
    if (a) ++a->in_gate;
    ticket.hold(std::move(waiter));
  }
  // From here the ticket gives everything back if the wait throws (a cancelled request) or the
  // coroutine is destroyed while it waits.
  ticket.waiter()->timer.expires_after(options_.max_wait);
  boost::system::error_code ec;
  co_await ticket.waiter()->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return ticket.finish();
}

void SignInGate::uncount(const std::string& address, bool counted) {
  if (on_the_way_ > 0) --on_the_way_;
  if (!counted) return;
  if (Address* a = find(address, Clock::now(), false); a && a->in_gate > 0) --a->in_gate;
}

void SignInGate::leave(const std::string& address, bool counted) {
  std::lock_guard lock(mu_);
  if (running_ > 0) --running_;
  uncount(address, counted);
  admit_waiting();
}

void SignInGate::abandon(const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mu_);
  if (waiter->admitted) {
    if (running_ > 0) --running_;
  } else {
    line_.erase(waiter);
  }
  uncount(waiter->address, waiter->counted);
  admit_waiting();
}

unsigned SignInGate::rank_now(const Waiter& w) const {
  if (!w.counted) return 0;
  auto it = addresses_.find(w.address);
  if (it == addresses_.end()) return 0;
  const Address& a = it->second;
  // The waiter's own attempt is one of the address's tries and one of its attempts on the way.
  const unsigned score = a.tries + a.failures + a.in_gate;
  return score > 2 ? score - 2 : 0;
}

void SignInGate::admit_waiting() {
  // The lowest rank first (fresh addresses before busy ones), the earliest of a rank first. A
  // rank is taken now, not when the attempt came: an address whose first attempt waits while
  // more of its attempts pour in is no longer fresh by the time a place frees.
  while (!line_.empty()) {
    auto first = line_.end();
    unsigned first_rank = 0;
    for (auto it = line_.begin(); it != line_.end(); ++it) {
      const unsigned r = rank_now(**it);
      if (first == line_.end() || r < first_rank) {
        first = it;
        first_rank = r;
      }
    }
    // When the first has no place, nobody has.
    if (!place_for(first_rank)) break;
    std::shared_ptr<Waiter> next = *first;
    line_.erase(first);
    next->admitted = true;
    ++running_;
    asio::post(next->timer.get_executor(), [next] { next->timer.cancel(); });
  }
}

void SignInGate::failed(const std::string& address) {
  const Clock::time_point now = Clock::now();
  std::lock_guard lock(mu_);
  Address* a = find(address, now, true);
  if (!a) return;
  if (a->tries == 0 && a->failures == 0) a->forget_at = now + options_.memory;
  if (a->failures < kMostRemembered) ++a->failures;
}

void SignInGate::signed_in(const std::string& address) {
  std::lock_guard lock(mu_);
  if (Address* a = find(address, Clock::now(), false); a && a->tries > 0) --a->tries;
}

void SignInGate::blocked(const std::string& address, int64_t seconds) {
  if (seconds <= 0) return;
  const Clock::time_point now = Clock::now();
  std::lock_guard lock(mu_);
  if (Address* a = find(address, now, true)) a->blocked_until = now + std::chrono::seconds(seconds);
}

SignInGateState SignInGate::state() {
  std::lock_guard lock(mu_);
  return SignInGateState{running_, line_.size(), on_the_way_};
}

}  // namespace handlers
