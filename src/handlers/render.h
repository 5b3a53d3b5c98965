#pragma once
// Page rendering: every page is the base file "ui/base.html" with one page file included into it
// as {{>PAGE}}, both read from the working directory. A parsed pair is kept in a process-wide
// cache and reused while both files are unchanged; every request still looks at the files (their
// device, inode, size and change times, or their content while a recent edit may not show in
// those), so an edit on disk shows with the next request exactly as if it had been read anew.
//
// Both files are ctemplate templates with HTML auto-escaping always on: the loader supplies the
// HTML context itself, whatever pragma a file carries, and refuses the ":none" modifier and
// delimiter changes, so no value of the record can inject markup. The names a page sees are
// the kTpl_ constants of render.cpp, set in one place (its fill()).

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "handlers/template_data.h"
#include "http/response.h"

namespace ctemplate {
class TemplateCache;
}

namespace handlers {

// The two parsed files of one page. The parsed templates are immutable and shared with the
// cache and with other requests; they stay alive while any request holds them, also after an
// edit has replaced them in the cache. Cheap to copy and move.
struct PageSet {
  std::shared_ptr<ctemplate::TemplateCache> templates;  // null until parsed; frozen once set
  std::string page_file;                                // "ui/index.html"
};

// Largest template file read; a bigger one is a parse failure, not a memory hazard.
inline constexpr size_t max_template_bytes = 1 << 20;

// The parsed "ui/base.html" and "ui/<page_file>": the cached pair when neither file has changed
// since it was parsed, else the files read and parsed again (and cached when they parse).
// page_file is a bare file name such as "index.html" ("ui/index.html" is accepted too). Fails
// when a file cannot be read (the text names the file and the system's reason: "open
// ui/index.html: no such file or directory"), is too large, or does not parse (the text names
// the file and ctemplate's complaint); a failure is never cached, so it shows again at every
// call until the file is fixed. Safe to call from any number of threads at once; no lock is
// held while a file is read or parsed.
base::Result<PageSet> parse_page_set(std::string_view page_file);

// Expands the page set with data and writes the whole page into w with w.write(), setting no
// status and no header (the server derives "text/html; charset=utf-8" from the document).
// Writes nothing and returns the error when expansion fails or gives an empty page.
// REQUIRES: pages came from a successful parse_page_set.
base::Error execute(http::Response& w, const PageSet& pages, const TemplateData& data);

// parse_page_set into out. On failure: the error reply 500 "Internal Server Error" when nothing
// has been written to w yet, one process log line with the error, and false. The process goes
// on serving.
bool parse_or_fail(http::Response& w, std::string_view page_file, PageSet& out);

// execute, with the failure handling of parse_or_fail.
void execute_or_fail(http::Response& w, const PageSet& pages, const TemplateData& data);

// t in UTC through strftime's format, for a page; empty for the zero time (nothing to show).
std::string utc_text(std::chrono::system_clock::time_point t, const char* format);

}  // namespace handlers
