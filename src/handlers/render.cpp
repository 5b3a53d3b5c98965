/*
 * Expands parsed page sets with ctemplate into the response, and formats UTC times for pages.
 * execute builds a dictionary from TemplateData, expands the whole page into a string, and writes
 * it only when expansion succeeds and the page is not empty. parse_or_fail and execute_or_fail
 * route every error through report_failure: a 500 if nothing was written yet, plus one log line.
 */
#include "handlers/render.h"

#include <ctime>

#include <ctemplate/template.h>
#include <ctemplate/template_cache.h>
#include <ctemplate/template_dictionary.h>

#include "base/log.h"
#include "handlers/cerr_capture.h"
#include "handlers/page_data.h"
#include "http/reply.h"

namespace handlers {
namespace {

// The failure handling shared by the *_or_fail forms: the page cannot be shown, but the server
// goes on serving.
void report_failure(http::Response& w, const base::Error& err) {
  // A 500 can be sent only while nothing has been written; in every case the error is logged.
  if (!w.written()) http::error_reply(w, "Internal Server Error", 500);
  base::log::line(err.text());
}

}  // namespace

base::Error execute(http::Response& w, const PageSet& pages, const TemplateData& data) {
  // Names the base and page files, so every error says which page failed.
  std::string what = "execute " + std::string(template_dir).append(base_file) + " with " + pages.page_file;
  if (!pages.templates) return base::Error::make(what + ": the page set was not parsed");

  ctemplate::TemplateDictionary dict(base_key);
  fill_page_data(dict, data, pages.page_file);

  std::string out;
  CerrCapture capture;
  // Expands only templates already loaded into the set, into out rather than w, so a failed
  // expansion leaves the response untouched. On failure, capture's complaint, when not empty,
  // becomes the error's detail.
  bool ok = pages.templates->ExpandNoLoad(base_key, ctemplate::DO_NOT_STRIP, &dict, nullptr, &out);
  if (!ok) {
    std::string complaint = capture.complaint();
    return base::Error::make(what + ": " + (complaint.empty() ? "expansion failed" : complaint));
  }
  if (out.empty()) return base::Error::make(what + ": the page is empty");
  w.write(out);
  return {};
}

bool parse_or_fail(http::Response& w, std::string_view page_file, PageSet& out) {
  base::Result<PageSet> parsed = parse_page_set(page_file);
  if (parsed.err) {
    report_failure(w, parsed.err);
    return false;
  }
  out = std::move(parsed.value);
  return true;
}

void execute_or_fail(http::Response& w, const PageSet& pages, const TemplateData& data) {
  if (base::Error err = execute(w, pages, data)) report_failure(w, err);
}

std::string utc_text(std::chrono::system_clock::time_point t, const char* format) {
  // The zero time point (the epoch) stands for no time and gives an empty string.
  if (t == std::chrono::system_clock::time_point{}) return {};
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm_utc;
  if (gmtime_r(&secs, &tm_utc) == nullptr) return {};
  char buf[64];
  // strftime returns 0 when the result would not fit in the 64 bytes, giving an empty string.
  size_t n = strftime(buf, sizeof buf, format, &tm_utc);
  return std::string(buf, n);
}

}  // namespace handlers
