#include "handlers/sign_in_gate.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace handlers {

namespace asio = boost::asio;

struct SignInGate::Waiter {
  Waiter(asio::any_io_executor ex, unsigned failures_seen, uint64_t place, std::string from)
      : timer(std::move(ex)), failures(failures_seen), seq(place), address(std::move(from)) {}
  asio::steady_timer timer;  // woken (cancelled) on the waiter's own event loop when its turn comes
  const unsigned failures;
  const uint64_t seq;
  const std::string address;
  bool admitted = false;  // under the gate's mutex
};

bool SignInGate::Earlier::operator()(const std::shared_ptr<Waiter>& a, const std::shared_ptr<Waiter>& b) const {
  if (a->failures != b->failures) return a->failures < b->failures;
  return a->seq < b->seq;
}

namespace {

SignInGateOptions checked(SignInGateOptions o) {
  if (o.running == 0) o.running = 1;
  if (o.per_address == 0) o.per_address = 1;
  return o;
}

}  // namespace

SignInGate::SignInGate(SignInGateOptions options) : options_(checked(options)) {}

SignInGate::Pass& SignInGate::Pass::operator=(Pass&& other) noexcept {
  if (this != &other) {
    if (gate_) gate_->leave(address_);
    gate_ = other.gate_;
    address_ = std::move(other.address_);
    other.gate_ = nullptr;
  }
  return *this;
}

SignInGate::Pass::~Pass() {
  if (gate_) gate_->leave(address_);
}

SignInGate::Address* SignInGate::find(const std::string& address, Clock::time_point now, bool make) {
  auto it = addresses_.find(address);
  if (it != addresses_.end()) {
    Address& a = it->second;
    if (a.failures > 0 && a.forget_at <= now) a.failures = 0;
    return &a;
  }
  if (!make) return nullptr;
  if (addresses_.size() >= options_.max_addresses) {
    // Forget the addresses with nothing left to remember; if none, this one goes untracked.
    for (auto at = addresses_.begin(); at != addresses_.end();) {
      const Address& a = at->second;
      if (a.in_gate == 0 && (a.failures == 0 || a.forget_at <= now) && a.blocked_until <= now)
        at = addresses_.erase(at);
      else
        ++at;
    }
    if (addresses_.size() >= options_.max_addresses) return nullptr;
  }
  return &addresses_[address];
}

base::Task<SignInGate::Admission> SignInGate::enter(std::string address) {
  const Clock::time_point now = Clock::now();
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mu_);
    Address* a = find(address, now, true);
    if (a && a->blocked_until > now) {
      auto left = std::chrono::ceil<std::chrono::seconds>(a->blocked_until - now).count();
      co_return Admission{Pass{}, std::max<int64_t>(1, left)};
    }
    if (running_ < options_.running && line_.empty()) {
      ++running_;
      if (a) ++a->in_gate;
      co_return Admission{Pass(this, address), 0};
    }
    // Only a few of one address's attempts may wait in the line.
    if (a && a->in_gate >= options_.per_address) co_return Admission{};
    // Attempts waiting or running from the same address count like failures: an address that
    // has several on the way goes behind one that has none.
    waiter = std::make_shared<Waiter>(ex, a ? a->failures + a->in_gate : 0, next_seq_++, address);
    if (line_.size() >= options_.max_waiting) {
      auto last = std::prev(line_.end());
      if (!Earlier{}(waiter, *last)) co_return Admission{};
      // The last in line gives way; it wakes to find itself neither admitted nor in line.
      std::shared_ptr<Waiter> out = *last;
      line_.erase(last);
      asio::post(out->timer.get_executor(), [out] { out->timer.cancel(); });
    }
    line_.insert(waiter);
    if (a) ++a->in_gate;
  }
  waiter->timer.expires_after(options_.max_wait);
  boost::system::error_code ec;
  co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  std::lock_guard lock(mu_);
  if (waiter->admitted) co_return Admission{Pass(this, address), 0};
  line_.erase(waiter);
  if (Address* a = find(address, Clock::now(), false); a && a->in_gate > 0) --a->in_gate;
  co_return Admission{};
}

void SignInGate::leave(const std::string& address) {
  std::lock_guard lock(mu_);
  if (running_ > 0) --running_;
  if (Address* a = find(address, Clock::now(), false); a && a->in_gate > 0) --a->in_gate;
  admit_waiting();
}

void SignInGate::admit_waiting() {
  while (running_ < options_.running && !line_.empty()) {
    std::shared_ptr<Waiter> next = *line_.begin();
    line_.erase(line_.begin());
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
  if (a->failures == 0) a->forget_at = now + options_.memory;
  if (a->failures < 1000000) ++a->failures;
}

void SignInGate::blocked(const std::string& address, int64_t seconds) {
  if (seconds <= 0) return;
  const Clock::time_point now = Clock::now();
  std::lock_guard lock(mu_);
  if (Address* a = find(address, now, true)) a->blocked_until = now + std::chrono::seconds(seconds);
}

}  // namespace handlers
