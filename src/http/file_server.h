#pragma once
// Static files: directory listings, index.html, Last-Modified and conditional requests, byte
// ranges (several at once too), content type from the extension or else the first bytes.

#include <string>
#include <string_view>

#include "http/handler.h"

namespace http {

// A handler serving the tree below root; the request path names the file.
Handler file_server(std::string root);

// Serves one file by name, as the file server serves a file (for "/favicon.ico").
void serve_file(Response& w, const Request& r, const std::string& filename);

// A handler that removes prefix from the request path (and raw path) before calling next;
// 404 "404 page not found" when the path does not start with it.
Handler strip_prefix(std::string prefix, Handler next);

// The content type for a file name's extension ("text/css; charset=utf-8"), empty if unknown.
std::string content_type_by_extension(std::string_view filename);

}  // namespace http
