/*
 * Wraps a handler so that each finished request is timed, counted in RequestMetrics and optionally
 * logged. The asynchronous path catches any exception and rethrows a cancellation without
 * recording it. Any other exception is recorded as a 500 and then rethrown. When the inner handler
 * may answer at once, a synchronous path records the same way around answer_now. Both paths use
 * record_request to turn an outcome into a status, byte count and duration.
 */
#include "ops/observe.h"

#include <exception>
#include <memory>
#include <system_error>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace ops {

namespace {

// Rethrows e only to test its type: a Boost system error carrying operation_aborted is the only
// case treated as cancelled.
bool cancelled(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

uint64_t body_bytes(const http::Response& w) {
  return w.file ? w.file->length : w.body.size();
}

// Records one request that ended (failure: what its handler threw, if anything).
void record_request(RequestMetrics* metrics, const AccessLog* log, const session::SessionStore* store,
                    const http::Response& w, http::Request& r, std::chrono::steady_clock::time_point start,
                    const std::exception_ptr& failure) {
  AccessRecord a;
  // A status left at 0 counts as 200. A request whose handler threw counts as 500 with no bytes.
  a.status = failure ? 500 : (w.status == 0 ? 200 : w.status);
  a.bytes = failure ? 0 : body_bytes(w);
  a.took = std::chrono::steady_clock::now() - start;
  metrics->record(metrics->route_of(r.path), a.status, a.bytes, a.took);
  if (log) {
    // The session is decoded only when a log line will be written, because only the log uses
    // signed_in.
    if (store) {
      auto [session, err] = store->get_session(r, "id");
      a.signed_in = !err && session && session->values.find("id") != session->values.end();
    }
    log->write(r, a);
  }
}

}  // namespace

http::Handler observe_requests(RequestMetrics* metrics, const AccessLog* log,
                               const session::SessionStore* store, http::Handler next) {
  auto inner = std::make_shared<const http::Handler>(std::move(next));
  http::Handler::Run run = [metrics, log, store, inner](http::Response& w, http::Request& r) -> base::Task<void> {
    auto start = std::chrono::steady_clock::now();
    std::exception_ptr failure;
    try {
      co_await (*inner)(w, r);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure && cancelled(failure)) std::rethrow_exception(failure);
    record_request(metrics, log, store, w, r, start, failure);
    if (failure) std::rethrow_exception(failure);
  };
  if (!inner->may_answer_now()) return run;
  // Nothing is cancelled within a call.
  http::Handler::Now now = [metrics, log, store, inner](http::Response& w, http::Request& r) {
    auto start = std::chrono::steady_clock::now();
    try {
      inner->answer_now(w, r);
    } catch (...) {
      record_request(metrics, log, store, w, r, start, std::current_exception());
      throw;
    }
    record_request(metrics, log, store, w, r, start, nullptr);
  };
  return http::Handler::sometimes_at_once(std::move(run), std::move(now),
                                          [inner](const http::Request& r) { return inner->answers_now(r); });
}

}  // namespace ops
