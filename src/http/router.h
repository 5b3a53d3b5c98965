#pragma once
// The router: exact and subtree ("/static/") patterns, longest match wins, unclean paths and
// subtree roots without their slash are redirected with 301.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/handler.h"
#include "http/path.h"

namespace http {

class Router {
 public:
  // Registers handler on pattern. A pattern ending in "/" matches every path that begins with
  // it; any other pattern matches only the identical path. Matching is case-sensitive and never
  // looks at the query, the method or the host. Gives an error for an empty pattern, one that
  // does not begin with "/", an empty handler, or a pattern already registered; the router is
  // unchanged then. Call only during start-up: serve() reads the table without locks.
  base::Error handle(std::string pattern, Handler handler);

  // Routes one request:
  //  - a path that is not in clean form (clean_path) gets a 301 redirect reply to the cleaned
  //    path with the query kept, and no handler runs (CONNECT requests are not cleaned);
  //  - a path with no pattern of its own whose path + "/" is a subtree pattern gets a 301 to
  //    path + "/" with the query kept;
  //  - otherwise the handler of the longest matching pattern runs;
  //  - no pattern matches: 404 "404 page not found" (never, once "/" is registered).
  // The router must outlive the returned task.
  base::Task<void> serve(Response& w, Request& r) const;
  // Whether serve would answer r without waiting: a redirect, a 404, or a route whose handler
  // answers it at once.
  bool answers_now(const Request& r) const;
  // serve within the call. REQUIRES: answers_now(r).
  void answer_now(Response& w, Request& r) const;

 private:
  struct Route {
    std::string pattern;
    Handler handler;
  };
  const Route* exact(std::string_view path) const;
  const Route* match(std::string_view path) const;
  bool redirect_to_slash(std::string_view path) const;
  // Answers a path that is not in clean form, or a subtree root without its slash, with a
  // redirect; false when the request goes on to a handler.
  bool redirected(Response& w, const Request& r) const;

  std::vector<Route> exact_;    // patterns without a trailing slash
  std::vector<Route> subtree_;  // patterns with one, longest first
};

// The router as a handler: serve, and answer_now for the requests it answers at once.
Handler serving(std::shared_ptr<const Router> router);

}  // namespace http
