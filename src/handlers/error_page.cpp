/*
 * Renders the error page for a status into a response. error_page empties what the handler had put
 * in the body, takes the words from error_words and renders error.html. Only when parsing or
 * rendering fails is the failure logged, and built_in_page is written with the same words.
 */
#include "handlers/error_page.h"

#include <string>

#include "base/log.h"
#include "handlers/render.h"
#include "handlers/site_name.h"
#include "http/reply.h"

namespace handlers {

ErrorWords error_words(int status) {
  switch (status) {
    case 400: return {"Bad request", "The request could not be understood."};
    case 403: return {"Not allowed", "This request is not allowed."};
    case 404: return {"Page not found", "There is no page at this address. It may have moved, or the link may be mistyped."};
    case 405: return {"Method not allowed", "This address does not take this kind of request."};
    case 408: return {"Request timed out", "The request took too long to arrive. Please try again."};
    case 413: return {"Request too large", "The request was larger than this site accepts."};
    case 429: return {"Too many requests", "Too many requests came from your address. Please wait a little and try again."};
    // The three gateway and overload statuses share one message.
    case 502:
    case 503:
    case 504:
      return {"The site is having trouble", "The site is having trouble right now. Please try again in a few moments."};
    default: break;
  }
  // Statuses with no case of their own fall back by range: 501 gets "Something went wrong", 418
  // gets "This did not work".
  if (status >= 500) return {"Something went wrong", "Something went wrong on our side. Please try again later."};
  return {"This did not work", "The request could not be answered."};
}

namespace {

// The page when the page files cannot be rendered: the same words, without the site's look.
std::string built_in_page(const ErrorWords& words) {
  // Each text is HTML-escaped before it goes into the page; the escaped heading serves both the
  // title and the h1.
  std::string heading = http::html_escape(words.heading);
  return "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
         heading + " · " + http::html_escape(site_name()) + "</title>\n</head>\n<body>\n<main>\n<h1>" + heading + "</h1>\n<p>" +
         http::html_escape(words.message) + "</p>\n<p><a href=\"/\">Back to the home page</a></p>\n</main>\n</body>\n</html>\n";
}

}  // namespace

void error_page(http::Response& w, int status) {
  ErrorWords words = error_words(status);
  w.write_header(status);
  // Body, file and Content-Length are all dropped, so nothing the handler prepared is sent with
  // the error page and no stale length is announced.
  w.body.clear();
  w.file.reset();
  w.headers.remove("Content-Length");
  w.headers.set("Content-Type", "text/html; charset=utf-8");
  TemplateData data;
  data.heading = words.heading;
  data.message = words.message;
  base::Result<PageSet> pages = parse_page_set("error.html");
  base::Error err = pages.err ? pages.err : execute(w, pages.value, data);
  if (!err) return;
  base::log::line("The error page is shown without the site's look: " + err.text());
  w.body = built_in_page(words);
}

}  // namespace handlers
