/*
 * Dispatches requests to handlers registered by path pattern. handle() fills two tables, exact_
 * and subtree_ (kept longest first), and match() tries an exact pattern before the longest
 * containing subtree. serve() and answer_now() both run redirected() first, so an unclean path or
 * a subtree root without its slash gets a 301 before any handler runs. answers_now() repeats those
 * checks without writing anything and must stay in step with them.
 */
#include "http/router.h"

#include <algorithm>

#include "http/reply.h"
#include "http/url.h"

namespace http {

namespace {

// The path is escaped because Request::path is decoded; the query is appended as it is, being
// already escaped.
std::string location(std::string_view path, std::string_view query) {
  std::string url = escape_path(path);
  if (!query.empty()) {
    url.push_back('?');
    url.append(query);
  }
  return url;
}

}  // namespace

base::Error Router::handle(std::string pattern, Handler handler) {
  if (pattern.empty() || pattern[0] != '/')
    return base::Error::make("http: invalid pattern \"" + pattern + "\"");
  if (!handler) return base::Error::make("http: nil handler for \"" + pattern + "\"");
  auto same = [&](const Route& r) { return r.pattern == pattern; };
  // A pattern is refused when either table holds it, so "/a" and "/a/" can both be registered but
  // neither twice.
  if (std::any_of(exact_.begin(), exact_.end(), same) ||
      std::any_of(subtree_.begin(), subtree_.end(), same))
    return base::Error::make("http: multiple registrations for " + pattern);
  if (pattern.back() == '/') {
    subtree_.push_back(Route{std::move(pattern), std::move(handler)});
    // Stable, so subtrees of equal length keep their registration order; match relies on the
    // longest-first order.
    std::stable_sort(subtree_.begin(), subtree_.end(), [](const Route& a, const Route& b) {
      return a.pattern.size() > b.pattern.size();
    });
  } else {
    exact_.push_back(Route{std::move(pattern), std::move(handler)});
  }
  return {};
}

const Router::Route* Router::exact(std::string_view path) const {
  for (const Route& route : exact_)
    if (route.pattern == path) return &route;
  // A path equal to a subtree pattern, such as "/static/", is that pattern's exact match too.
  for (const Route& route : subtree_)
    if (route.pattern == path) return &route;
  return nullptr;
}

const Router::Route* Router::match(std::string_view path) const {
  if (const Route* route = exact(path)) return route;
  // Longest first, so the first subtree that contains the path is the best one.
  for (const Route& route : subtree_)
    if (path.starts_with(route.pattern)) return &route;
  return nullptr;
}

bool Router::redirect_to_slash(std::string_view path) const {
  // Example: with "/static/" registered and no "/static", the path "/static" gives true;
  // "/static/" or a path with its own pattern gives false.
  if (path.empty() || path.back() == '/' || exact(path) != nullptr) return false;
  for (const Route& route : subtree_)
    if (route.pattern.size() == path.size() + 1 && route.pattern.starts_with(path)) return true;
  return false;
}

base::Task<void> Router::serve(Response& w, Request& r) const {
  const Route* route = nullptr;
  // route stays null after a redirect or a 404, so no handler runs then.
  if (!redirected(w, r)) {
    route = match(r.path);
    if (route == nullptr) not_found_reply(w);
  }
  if (route != nullptr) co_await route->handler(w, r);
}

bool Router::answers_now(const Request& r) const {
  // The checks of redirected and match, without answering.
  if (r.method != "CONNECT" && !is_clean_path(r.path)) return true;
  if (redirect_to_slash(r.path)) return true;
  const Route* route = match(r.path);
  return route == nullptr || route->handler.answers_now(r);
}

void Router::answer_now(Response& w, Request& r) const {
  if (redirected(w, r)) return;
  const Route* route = match(r.path);
  if (route == nullptr) return not_found_reply(w);
  route->handler.answer_now(w, r);
}

Handler serving(std::shared_ptr<const Router> router) {
  return Handler::sometimes_at_once(
      [router](Response& w, Request& r) { return router->serve(w, r); },
      [router](Response& w, Request& r) { router->answer_now(w, r); },
      [router](const Request& r) { return router->answers_now(r); });
}

bool Router::redirected(Response& w, const Request& r) const {
  // CONNECT names a host and port, not a path: it is matched as it came.
  if (r.method != "CONNECT") {
    // Cleaning first lets one redirect cover both cases: "/a/../static" cleans to "/static" and
    // goes straight to "/static/".
    std::string path = clean_path(r.path);
    if (redirect_to_slash(path)) {
      redirect_reply(w, r, location(path + "/", r.query), 301);
      return true;
    }
    if (path != r.path) {
      redirect_reply(w, r, location(path, r.query), 301);
      return true;
    }
  } else if (redirect_to_slash(r.path)) {
    redirect_reply(w, r, location(r.path + "/", r.query), 301);
    return true;
  }
  return false;
}

}  // namespace http
