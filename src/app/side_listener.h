#pragma once
// Plain listeners beside the site's own (the admin listener, the redirect to HTTPS): each
// serves its handler with one I/O thread of its own until it is destroyed.

#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "http/handler.h"
#include "server/server.h"

namespace app {

class SideListener {
 public:
  // Listens on address ("host:port", ":80") and serves handler on a new thread. Errors are the
  // listener's ("listen tcp :80: bind: permission denied").
  static base::Result<std::unique_ptr<SideListener>> start(const std::string& address, http::Handler handler);
  // Stops serving and joins the thread.
  ~SideListener();
  SideListener(const SideListener&) = delete;
  SideListener& operator=(const SideListener&) = delete;

  explicit SideListener(std::unique_ptr<server::Server> server) : server_(std::move(server)) {}

 private:
  std::unique_ptr<server::Server> server_;
  std::thread thread_;
};

// The answer of the plain-HTTP listener in production: 308 to "https://" + the host (and port,
// if it names one) of baseurl + the request's path and query as received; nothing else.
http::Handler https_redirect(const std::string& baseurl);

}  // namespace app
