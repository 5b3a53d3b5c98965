#include "ops/observe.h"

#include <exception>
#include <system_error>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace ops {

namespace {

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

}  // namespace

http::Handler observe_requests(RequestMetrics* metrics, const AccessLog* log,
                               const session::SessionStore* store, http::Handler next) {
  return [metrics, log, store, next = std::move(next)](http::Response& w,
                                                       http::Request& r) -> base::Task<void> {
    auto start = std::chrono::steady_clock::now();
    std::exception_ptr failure;
    try {
      co_await next(w, r);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure && cancelled(failure)) std::rethrow_exception(failure);
    AccessRecord a;
    a.status = failure ? 500 : (w.status == 0 ? 200 : w.status);
    a.bytes = failure ? 0 : body_bytes(w);
    a.took = std::chrono::steady_clock::now() - start;
    metrics->record(metrics->route_of(r.path), a.status, a.bytes, a.took);
    if (log) {
      if (store) {
        auto [session, err] = store->get_session(r, "id");
        a.signed_in = !err && session && session->values.find("id") != session->values.end();
      }
      log->write(r, a);
    }
    if (failure) std::rethrow_exception(failure);
  };
}

}  // namespace ops
