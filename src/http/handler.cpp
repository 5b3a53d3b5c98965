/*
 * Builds handlers from callables; at_once runs now inside the coroutine form.
 */
#include "http/handler.h"

namespace http {

Handler Handler::at_once(Now now) {
  Handler h;
  // now is captured by copy, so both forms answer alike.
  h.run_ = [now](Response& w, Request& r) -> base::Task<void> {
    now(w, r);
    co_return;
  };
  h.now_ = std::move(now);
  return h;
}

Handler Handler::sometimes_at_once(Run run, Now now, Ready ready) {
  Handler h;
  h.run_ = std::move(run);
  h.now_ = std::move(now);
  h.ready_ = std::move(ready);
  return h;
}

}  // namespace http
