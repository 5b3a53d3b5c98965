#pragma once
// An HTTP/1.x request parser on Beast's message grammar that fills our Request directly and
// enforces the server's bounds while it parses.

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/beast/http/basic_parser.hpp>

#include "http/request.h"

namespace http {

struct Http1Limits {
  size_t max_header_bytes = 64 * 1024;
  size_t max_headers = 100;
  size_t max_target_bytes = 8 * 1024;
  size_t max_body_bytes = 1024 * 1024;
};

// Why the parser stopped before the end of a request (the error it reports is then one of
// Beast's: bad_target, header_limit, body_limit).
enum class Rejection { none, target_too_long, too_many_headers, body_too_large };

// Parses one request into request: method, target, header fields (trailer fields of a chunked
// body are counted but dropped) and up to max_body_bytes of body. The request line and header
// together are bounded by max_header_bytes (Beast's header_limit error). Use a new parser for
// each request.
class Http1Parser : public boost::beast::http::basic_parser<true> {
 public:
  Http1Parser(Request& request, const Http1Limits& limits);

  Rejection rejection() const { return rejection_; }
  // The version as the request line gave it: 10 for "HTTP/1.0", 11, 20...
  int version() const { return version_; }
  // Whether the request line has been read (it is, before the header fields are).
  bool request_line_done() const { return request_line_done_; }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target,
                       int version, error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                         error_code& ec) override;
  size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) override;
  size_t on_chunk_body_impl(std::uint64_t remain, string_view body, error_code& ec) override;
  void on_finish_impl(error_code& ec) override;

  size_t take_body(string_view body, error_code& ec);

  Request& request_;
  const Http1Limits limits_;
  Rejection rejection_ = Rejection::none;
  int version_ = 11;
  size_t fields_ = 0;
  bool request_line_done_ = false;
  bool header_done_ = false;
};

}  // namespace http
