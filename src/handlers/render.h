#pragma once
// Page rendering: every page is the base file "ui/base.html" with one page file included into it
// as {{>PAGE}}, both read from the working directory and parsed anew at each request, so an edit
// on disk shows with the next request and no template state is shared between requests.
//
// Both files are ctemplate templates with HTML auto-escaping always on: the loader supplies the
// HTML context itself, whatever pragma a file carries, and refuses the ":none" modifier and
// delimiter changes, so no value of the record can inject markup. docs/templates.md lists the
// names a page sees.

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "handlers/templatedata.h"
#include "http/response.h"

namespace ctemplate {
class TemplateCache;
}

namespace handlers {

// The two parsed files of one page. Owned by one request; cheap to move.
struct PageSet {
  std::shared_ptr<ctemplate::TemplateCache> templates;  // null until parsed
  std::string page_file;                                // "ui/index.html"
};

// Largest template file read; a bigger one is a parse failure, not a memory hazard.
inline constexpr size_t max_template_bytes = 1 << 20;

// Reads "ui/base.html" and "ui/<page_file>" and parses them. page_file is a bare file name such
// as "index.html" ("ui/index.html" is accepted too). Fails when a file cannot be read (the text
// names the file and the system's reason: "open ui/index.html: no such file or directory"), is
// too large, or does not parse (the text names the file and ctemplate's complaint).
base::Result<PageSet> parse_page_set(std::string_view page_file);

// Expands the page set with data and writes the whole page into w with w.write(), setting no
// status and no header (the server derives "text/html; charset=utf-8" from the document).
// Writes nothing and returns the error when expansion fails or gives an empty page.
// REQUIRES: pages came from a successful parse_page_set.
base::Error execute(http::Response& w, const PageSet& pages, const templatedata& data);

// parse_page_set into out. On failure: the error reply 500 "Internal Server Error" when nothing
// has been written to w yet, one process log line with the error, and false. The process goes
// on serving.
bool parse_or_fail(http::Response& w, std::string_view page_file, PageSet& out);

// execute, with the failure handling of parse_or_fail.
void execute_or_fail(http::Response& w, const PageSet& pages, const templatedata& data);

// Both steps for handlers that have nothing to do between them. Returns false on failure, after
// the failure handling of parse_or_fail.
bool render(http::Response& w, std::string_view page_file, const templatedata& data);

}  // namespace handlers
