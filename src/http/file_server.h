#pragma once
// Static files: directory listings, index.html, Last-Modified and conditional requests, byte
// ranges (several at once too), content type from the extension or else the first bytes.

#include <cstddef>
#include <cstdint>
#include <string>

#include "http/file_cache.h"
#include "http/handler.h"
#include "http/mime.h"

namespace http {

// More ranges than this in one request, or a multipart answer larger than
// kMaxMultipartBytes, and the Range header is ignored: the whole file is sent with 200.
inline constexpr size_t kMaxRanges = 100;
inline constexpr uint64_t kMaxMultipartBytes = 16 * 1024 * 1024;

// A handler serving the tree below root (the working directory when empty); the request path
// names the file. The path is put behind a "/" and cleaned, so ".." never leaves root. Answers:
//  - a path ending in "/index.html": 301 "Location: ./" (plus "?query"), no body;
//  - missing (or not a regular file or directory): 404 "404 page not found"; not readable:
//    403 "403 Forbidden"; any other failure to open: 500 "500 Internal Server Error";
//  - a directory named without a trailing slash: 301 to its last segment + "/"; a file named
//    with one: 301 to "../" + its name (relative targets, query kept, no body);
//  - a directory: its index.html, else an HTML listing sorted by name (500 "Error reading
//    directory" and a log line when it cannot be read);
//  - a file: its content with Last-Modified, Accept-Ranges and a content type (extension, else
//    sniffed), after the conditional headers (If-Match, If-Unmodified-Since, If-None-Match,
//    If-Modified-Since, If-Range) and honouring byte ranges (206, multipart/byteranges for
//    several, 416 when none can be satisfied). The content goes in Response::file, so the
//    server streams it; a multipart answer is built in Response::body, and so is the content
//    of a small file served before and unchanged since (see FileCache).
// Every method is answered alike; the server leaves the body out for HEAD.
Handler file_server(std::string root);
// The same with the clock of its FileCache (for tests).
Handler file_server(std::string root, FileCache::Clock clock);

// Serves one file by name, as the file server serves a file, but without the redirects of
// canonical names (for "/favicon.ico"). A request path with a ".." segment gets 400
// "invalid URL path": a caller may have built filename from it.
void serve_file(Response& w, const Request& r, const std::string& filename);

// A handler that removes prefix from the request path, and from the raw path when the request
// has one, and calls next with the shortened request; the caller's request is given back
// unchanged afterwards. 404 "404 page not found" when either does not start with prefix. An
// empty prefix gives next itself.
Handler strip_prefix(std::string prefix, Handler next);

}  // namespace http
