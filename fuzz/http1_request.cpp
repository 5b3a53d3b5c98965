// HTTP/1.1 requests, heads and bodies (chunked or not), pipelined on one connection, handed to
// the request parser in the pieces a client's writes would make.
//
// Input: the first byte is a separator; the rest, split at every separator, is the bytes each
// read of the connection brings, in order ("|POST / HTTP/1.1\r\n...|0\r\n|T" is three reads).
// The parser is fed as the connection feeds it: the head without eagerness, then the body
// through the same hold-back rule async_read_body_some follows, each "read" going on while the
// parser needs more.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "server/http1_parser.h"
#include "server/server_target.h"

namespace {

namespace bhttp = boost::beast::http;

class Connection {
 public:
  explicit Connection(std::vector<std::string_view> reads) : reads_(std::move(reads)) {}

  // Parses one request; false when the connection would end (an error or no more bytes).
  bool request() {
    http::Request request;
    server::Http1Limits limits;
    limits.max_header_bytes = 2048;
    limits.max_headers = 16;
    limits.max_target_bytes = 512;
    limits.max_body_bytes = 2048;
    server::Http1Parser parser(request, limits);

    // The head, as async_read_header reads it.
    while (!parser.is_header_done()) {
      if (!parse(parser)) return false;
    }
    // The connection takes the target apart next.
    std::optional<server::RequestTarget> target = server::parse_request_target(request.target);
    if (!target) return false;

    // The body, as the connection's loop of async_read_body_some reads it.
    parser.eager(true);
    while (!parser.is_done()) {
      for (;;) {
        char start[5];
        size_t have = boost::asio::buffer_copy(boost::asio::buffer(start),
                                               boost::asio::buffer(buffer_));
        if (parser.ready_for(std::string_view(start, have))) break;
        if (!read()) return false;
      }
      if (!parse(parser)) return false;
    }
    if (request.body.size() > limits.max_body_bytes) __builtin_trap();
    return parser.keep_alive();
  }

 private:
  // One http::async_read_some: reads when nothing is buffered, then hands the buffer to the
  // parser until it no longer needs more.
  bool parse(server::Http1Parser& parser) {
    if (buffer_.empty() && !read()) return false;
    for (;;) {
      boost::beast::error_code ec;
      size_t used = parser.put(boost::asio::buffer(buffer_), ec);
      buffer_.erase(0, used);
      if (ec != bhttp::error::need_more) return !ec;
      if (!read()) {
        if (parser.got_some()) parser.put_eof(ec);
        return false;
      }
    }
  }

  bool read() {
    if (next_ == reads_.size()) return false;
    buffer_.append(reads_[next_]);
    ++next_;
    return true;
  }

  std::vector<std::string_view> reads_;
  size_t next_ = 0;
  std::string buffer_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const char separator = static_cast<char>(data[0]);
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string_view> reads;
  for (;;) {
    size_t at = rest.find(separator);
    // A read brings at least one byte.
    if (at != 0 && !rest.empty()) reads.push_back(rest.substr(0, at));
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 1);
  }
  Connection connection(std::move(reads));
  for (int i = 0; i < 8 && connection.request(); ++i) {
  }
  return 0;
}
