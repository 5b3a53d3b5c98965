#include "handlers/member_view.h"
#include "handlers/pages.h"
#include "handlers/render.h"
#include "http/file_server.h"
#include "http/reply.h"

namespace handlers {

void home(const App& app, http::Response& w, http::Request& r) {
  if (r.path != "/") {
    http::error_reply(w, "404 page not found", 404);
    return;
  }
  MemberView member = member_view(app, w, r);
  PageSet page;
  if (!parse_or_fail(w, "index.html", page)) return;

  if (r.method == "GET") {
    execute_or_fail(w, page, member_page_data(std::move(member)));
  } else if (r.method == "POST") {
    execute_or_fail(w, page, templatedata{});
  }
}

void favicon(const App&, http::Response& w, http::Request& r) {
  http::serve_file(w, r, "favicon.ico");
}

}  // namespace handlers
