#pragma once
// The router: exact and subtree ("/static/") patterns, longest match wins, unclean paths and
// subtree roots without their slash are redirected with 301.

#include <string>
#include <string_view>
#include <vector>

#include "http/handler.h"

namespace http {

// The clean form of an absolute slash-separated path: "." dropped, ".." removes the segment
// before it, repeated slashes joined, a trailing slash kept; "" gives "/".
std::string clean_path(std::string_view path);

class Router {
 public:
  // Registers handler on pattern; a pattern ending in "/" matches every path below it.
  void handle(std::string pattern, Handler handler);
  void serve(Response& w, Request& r) const;

 private:
  struct Route {
    std::string pattern;
    Handler handler;
  };
  std::vector<Route> routes_;
};

}  // namespace http
