#pragma once
// A small HTTP client for tests (libcurl): one request, the whole answer back.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "http/headers.h"

namespace testsupport {

struct HttpReply {
  long status = 0;             // 0 when the request failed
  http::Headers headers;       // of the final answer
  std::string body;
  std::string error;           // libcurl's message when status is 0
  long http_version = 0;       // 11 or 20
  std::vector<std::string> set_cookies() const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool http2 = false;          // HTTP/2 over TLS (ALPN)
  bool insecure = true;        // do not verify the server's certificate
  long timeout_ms = 15000;
};

HttpReply fetch(const HttpRequest& req);
HttpReply get(const std::string& url, std::vector<std::pair<std::string, std::string>> headers = {});
HttpReply post_form(const std::string& url, const std::string& body,
                    std::vector<std::pair<std::string, std::string>> headers = {});

// Sends raw bytes to 127.0.0.1:port and reads until the server closes or timeout_ms passes.
std::string raw_exchange(uint16_t port, const std::string& bytes, long timeout_ms = 5000);

// The "name=value" pair of a Set-Cookie header, for sending back in a Cookie header.
std::string cookie_pair(const std::string& set_cookie);

}  // namespace testsupport
