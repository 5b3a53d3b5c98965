#pragma once
// What happens between a handler and the wire, alike for HTTP/1.1 and HTTP/2: completing a
// response with the fields every answer carries.

#include <string>
#include <string_view>

#include "http/handler.h"

namespace server {

// Makes a handler's response ready to send: status 0 becomes 200 (and an impossible status
// 500); "Content-Length" is the body's length (for HEAD the length the handler set, else the
// body it wrote); "Date" is added; a body without "Content-Type" gets one sniffed from its first
// 512 bytes; HEAD, 1xx, 204 and 304 answers lose their body. Fields that only the server may set
// ("Connection", "Transfer-Encoding", ...) are removed ("Connection: close" sets w.close), fields
// with names that are not tokens are dropped, and CR, LF and NUL in values become blanks, so a
// handler cannot split the header.
void finish_response(http::Response& w, const http::Request& r);

// The body length of a finished response: its file range or its in-memory body.
uint64_t body_length(const http::Response& w);

// Now as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"), formatted once a second per thread.
const std::string& http_date_now();

// The reason phrase of a status code ("Not Found"), "status code 599" for one without.
std::string reason_phrase(int code);

// Whether name is an HTTP token, as header field names must be.
bool is_token(std::string_view name);

}  // namespace server
