#pragma once
// A parsed request, the same for HTTP/1.1 and HTTP/2. Handlers never see the wire protocol.

#include <any>
#include <memory>
#include <string>

#include "http/headers.h"

namespace http {

struct Request {
  std::string method;    // "GET", "POST", ...
  std::string target;    // the request-target as received: escaped path and optional "?query"
  std::string path;      // the path, percent-decoded
  std::string raw_path;  // the escaped path as received when it differs from the decoded one, else empty
  std::string query;     // the escaped query without "?", empty when there is none
  std::string host;      // the Host header (HTTP/1.1) or :authority (HTTP/2)
  Headers headers;
  std::string body;
  // The body was longer than the server's limit: body holds only what was read, and the
  // connection closes after the answer.
  bool body_too_large = false;
  int http_version = 11;  // 10, 11 or 20
  bool tls = false;
  std::string remote_addr;
  // What the application keeps about this request's connection across its requests (how many
  // of its slow tasks the connection has in flight, say). The engine makes one, empty, per
  // connection and never looks inside; every request of the connection shares it, all on one
  // thread. Null for a request no connection made (tests).
  std::shared_ptr<std::any> connection_record;

  // State the application attaches for the life of this request (the session cache).
  std::any context;
};

}  // namespace http
