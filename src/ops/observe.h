#pragma once
// The outermost wrapper of the public handler: every answered request is counted for the
// metrics and, when there is one, written to the access log.

#include "ops/access_log.h"
#include "http/handler.h"
#include "ops/request_metrics.h"
#include "session/store.h"

namespace ops {

// Calls next, then records the request's route, status, body bytes and duration in metrics and
// (when log is not null) a line in log; signed in means the "id" cookie decodes (store) to a
// session naming an account. A request whose handler was cancelled (the client went away) is
// not recorded; one whose handler threw counts as a 500. REQUIRES: metrics, log and store
// outlive the handler.
http::Handler observe_requests(RequestMetrics* metrics, const AccessLog* log,
                               const session::SessionStore* store, http::Handler next);

}  // namespace ops
