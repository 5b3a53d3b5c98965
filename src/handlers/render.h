#pragma once
// Page rendering: a parsed page set (page_cache.h) filled with a page's data (page_data.h) and
// written into the response. The names a page sees are those of template_names.h, set in one
// place (page_data.cpp).

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "handlers/page_cache.h"
#include "handlers/template_data.h"
#include "http/response.h"

namespace handlers {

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
