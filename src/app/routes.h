#pragma once
// The route table of the site, and the wrappers every request of it passes through.

#include <string>
#include <vector>

#include "handlers/app.h"
#include "http/handler.h"

namespace app {

// The pages and forms by path. REQUIRES: app outlives the handler.
http::Handler routes(const handlers::App& app);

// The route labels of the metrics: every pattern of the route table, in the order given.
std::vector<std::string> route_patterns();

// routes(app) inside the wrappers of every answer (logging, security headers, styled error
// pages, no-store of personal pages, the cross-site check); production adds HSTS.
http::Handler site_handler(const handlers::App& app, bool production);

}  // namespace app
