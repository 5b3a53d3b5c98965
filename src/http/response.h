#pragma once
// The response a handler writes: status, headers and a body held in memory or a file range.
// The server serialises it in the protocol the request came in on once the handler returns.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/headers.h"

namespace http {

// An open file to send from (the file server uses it so large files are streamed, not copied).
struct FileBody {
  std::shared_ptr<int> fd;  // closed when the last holder lets go
  uint64_t offset = 0;
  uint64_t length = 0;
};

struct Response {
  // 0 until the handler sets a status or writes a body; sent as 200 then.
  int status = 0;
  Headers headers;
  std::string body;
  std::optional<FileBody> file;
  // Close the connection after this response (HTTP/1.1), or end the stream's connection (HTTP/2).
  bool close = false;

  // Sets the status unless one was already set, as a wire write of the status line would.
  void write_header(int code) {
    if (status == 0) status = code;
  }
  // Appends to the body; the status becomes 200 if none was set.
  void write(std::string_view data) {
    if (status == 0) status = 200;
    body.append(data);
  }
  // Whether anything (status or body) has been produced yet.
  bool written() const { return status != 0 || !body.empty() || file.has_value(); }
};

// Builds a file body from an open descriptor the response takes over.
FileBody file_body(int fd, uint64_t offset, uint64_t length);

}  // namespace http
