#pragma once
#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "base/task.h"
#include "http/request.h"
#include "http/response.h"

namespace http {

// A handler writes the response for a request. It runs on the I/O thread that read the request
// and suspends (co_await) while it waits for anything; a handler with nothing to wait for does
// its work and co_returns. The server keeps w and r alive until the handler has finished; a
// request whose client went away is cancelled (terminal) through the coroutine's cancellation
// slot. Wrappers take a handler and give a handler.
//
// A handler that never waits for some requests (a file from the cache) may also answer them
// within a plain call (answer_now): the server then spends no coroutine frame, no executor turn
// and no cancellation slot on them. Both forms give the same answer.
//
// A handler object is kept by whoever calls it (router, server) for as long as it may be called,
// so a coroutine lambda may refer to its own captures.
class Handler {
 public:
  using Run = std::function<base::Task<void>(Response& w, Request& r)>;
  using Now = std::function<void(Response& w, Request& r)>;
  using Ready = std::function<bool(const Request& r)>;

  Handler() = default;
  Handler(std::nullptr_t) {}  // NOLINT: no handler, as an empty std::function
  // Any callable that gives a task: a handler that answers as a coroutine only.
  template <class F>
    requires(!std::same_as<std::remove_cvref_t<F>, Handler> &&
             std::is_invocable_r_v<base::Task<void>, F&, Response&, Request&>)
  Handler(F f) : run_(std::move(f)) {}  // NOLINT: a lambda is a handler

  // A handler that never waits: now(w, r) answers within the call, and the coroutine form runs
  // it too.
  static Handler at_once(Now now);
  // A handler that answers the requests ready(r) names within the call (now), and every
  // request as a coroutine (run). REQUIRES: now and run answer those requests alike; ready
  // only looks.
  static Handler sometimes_at_once(Run run, Now now, Ready ready);

  base::Task<void> operator()(Response& w, Request& r) const { return run_(w, r); }
  explicit operator bool() const { return static_cast<bool>(run_); }

  // Whether answer_now answers r within the call. Looks at r only.
  bool answers_now(const Request& r) const { return now_ && (!ready_ || ready_(r)); }
  // Whether some requests may be answered within the call.
  bool may_answer_now() const { return static_cast<bool>(now_); }
  // Whether every request is answered within the call.
  bool always_now() const { return now_ && !ready_; }
  // Answers r within the call; what the handler throws comes out of this call.
  // REQUIRES: answers_now(r).
  void answer_now(Response& w, Request& r) const { now_(w, r); }

 private:
  Run run_;
  Now now_;
  Ready ready_;
};

// next with work of its own around it that never waits: before(w, r) runs first and returns
// false when it has answered by itself (next does not run then); after(w, r) runs once next
// has answered, not when it threw. The result answers within the call whenever next does.
template <class Before, class After>
Handler around(Handler next, Before before, After after) {
  auto inner = std::make_shared<const Handler>(std::move(next));
  Handler::Run run = [inner, before, after](Response& w, Request& r) -> base::Task<void> {
    if (!before(w, r)) co_return;
    co_await (*inner)(w, r);
    after(w, r);
  };
  if (!inner->may_answer_now()) return run;
  Handler::Now now = [inner, before, after](Response& w, Request& r) {
    if (!before(w, r)) return;
    inner->answer_now(w, r);
    after(w, r);
  };
  if (inner->always_now()) return Handler::at_once(std::move(now));
  return Handler::sometimes_at_once(std::move(run), std::move(now),
                                    [inner](const Request& r) { return inner->answers_now(r); });
}

// Work that runs ahead of next and never answers by itself.
template <class Before>
Handler before(Handler next, Before work) {
  return around(
      std::move(next),
      [work](Response& w, Request& r) {
        work(w, r);
        return true;
      },
      [](Response&, Request&) {});
}

// Work that runs once next has answered (not when it threw).
template <class After>
Handler after(Handler next, After work) {
  return around(std::move(next), [](Response&, Request&) { return true; }, std::move(work));
}

}  // namespace http
