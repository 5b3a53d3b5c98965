/*
 * Runs small plain-HTTP servers, each on a thread of its own, and builds the handler that sends
 * plain requests on to HTTPS. start binds before the thread is made, so a listen error goes back
 * to the caller; the destructor stops the server before joining.
 */
#include "app/side_listener.h"

#include "base/log.h"

namespace app {

base::Result<std::unique_ptr<SideListener>> SideListener::start(const std::string& address,
                                                                 http::Handler handler) {
  server::ServerOptions options;
  options.address = address;
  options.io_threads = 1;
  // Small answers only: short limits.
  options.max_body_bytes = 64 * 1024;
  options.header_timeout = std::chrono::seconds(10);
  options.idle_timeout = std::chrono::seconds(30);
  auto server = std::make_unique<server::Server>(options, std::move(handler));
  if (base::Error err = server->listen()) return {nullptr, err};
  auto side = std::make_unique<SideListener>(std::move(server));
  // The thread keeps a raw pointer, which holds because the destructor stops and joins it before
  // server_ is destroyed.
  server::Server* s = side->server_.get();
  side->thread_ = std::thread([s] {
    if (base::Error err = s->run()) base::log::line(err.text());
  });
  return {std::move(side), {}};
}

SideListener::~SideListener() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

http::Handler https_redirect(const std::string& baseurl) {
  std::string_view rest = baseurl;
  if (size_t scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  std::string authority(rest.substr(0, rest.find_first_of("/?#")));
  // User information has no place in a redirect target.
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  std::string base = "https://" + authority;
  return [base](http::Response& w, http::Request& r) -> base::Task<void> {
    std::string location = base;
    // The path and query as received (escaped); an absolute-form target gives its parts.
    if (!r.target.empty() && r.target[0] == '/') {
      location += r.target;
    } else {
      location += r.raw_path.empty() ? r.path : r.raw_path;
      if (!r.query.empty()) location += "?" + r.query;
    }
    // 308 keeps the request's method and body on the redirected request.
    w.status = 308;
    w.headers.set("Location", location);
    w.headers.set("Content-Type", "text/plain; charset=utf-8");
    w.body = "308 Permanent Redirect\n";
    co_return;
  };
}

}  // namespace app
