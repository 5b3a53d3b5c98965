/*
 * Serves the front page from index.html. A GET fills it with the visitor's account data, the
 * one-time flash message and, for a signed-in member only, the payments notice. A POST gets the
 * bare page with empty data, and favicon serves the icon file.
 */
#include "handlers/failure.h"
#include "handlers/flash.h"
#include "handlers/pages.h"
#include "handlers/payments_state.h"
#include "handlers/render.h"
#include "http/file_server.h"
#include "http/reply.h"

namespace handlers {

base::Task<void> home(const App& app, http::Response& w, http::Request& r) {
  // Only the exact path "/" is the home page; any other path routed here gets a 404.
  if (r.path != "/") {
    http::error_reply(w, "404 page not found", 404);
    co_return;
  }
  auto who = co_await signed_in_member(app, w, r);
  if (who.err) co_return answer_failure(w, "Reading the signed-in account", who.err);
  PageSet page;
  if (!parse_or_fail(w, "index.html", page)) co_return;

  if (r.method == "GET") {
    TemplateData data = member_page_data(who.value);
    // Taking the flash here deletes its cookie with this answer, so a reload shows no message.
    data.flash = take_flash(app, w, r);
    if (who.value.id != 0) data.payments_notice = payments_notice(app);
    execute_or_fail(w, page, data);
  } else if (r.method == "POST") {
    execute_or_fail(w, page, TemplateData{});
  }
}

base::Task<void> favicon(const App&, http::Response& w, http::Request& r) {
  http::serve_file(w, r, "favicon.ico");
  co_return;
}

}  // namespace handlers
