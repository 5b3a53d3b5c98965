#pragma once
// An HTTP/1.x request parser on Beast's message grammar that fills our Request directly and
// enforces the server's bounds while it parses.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "http/request.h"

namespace server {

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
// together are bounded by max_header_bytes (Beast's header_limit error). A body is framed by
// Content-Length or by the chunked coding alone: a Transfer-Encoding that is anything but
// "chunked", or any Transfer-Encoding in HTTP/1.0, ends the header with Beast's
// bad_transfer_encoding error, as does a tab anywhere in a Transfer-Encoding field. A field
// continued by obs-fold (a line starting with a blank or a tab) ends it with bad_value. Read
// the body with async_read_body_some below. Use a new parser for each request.
class Http1Parser : public boost::beast::http::basic_parser<true> {
 public:
  Http1Parser(http::Request& request, const Http1Limits& limits);

  Rejection rejection() const { return rejection_; }
  // The version as the request line gave it: 10 for "HTTP/1.0", 11, 20...
  int version() const { return version_; }
  // Whether the request line has been read (it is, before the header fields are).
  bool request_line_done() const { return request_line_done_; }
  // Whether the body bytes in buffered may be handed to the parser now (the first five bytes
  // buffered are enough to decide). Beast 1.81 asserts when a chunked body opens with the last
  // chunk's line "0\r\n" on its own and that is then handed over with a single byte more; so
  // until the first chunk's size line is through, a start that could become just that is held
  // back until a fifth byte arrives. No body is held back that could be complete: the shortest
  // chunked body, "0\r\n\r\n", has five bytes.
  bool ready_for(std::string_view buffered) const;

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

  http::Request& request_;
  const Http1Limits limits_;
  Rejection rejection_ = Rejection::none;
  int version_ = 11;
  size_t fields_ = 0;
  bool request_line_done_ = false;
  bool header_done_ = false;
  bool chunk_seen_ = false;
};

namespace detail {

// The operation behind async_read_body_some.
template <class Stream, class DynamicBuffer>
class ReadBodySome {
 public:
  ReadBodySome(Stream& stream, DynamicBuffer& buffer, Http1Parser& parser)
      : stream_(stream), buffer_(buffer), parser_(parser) {}

  template <class Self>
  void operator()(Self& self, boost::beast::error_code ec = {}, size_t bytes = 0) {
    if (step_ == Step::parse) return self.complete(ec, bytes);
    if (step_ == Step::fill) {
      buffer_.commit(bytes);
      if (ec == boost::asio::error::eof) ec = boost::beast::http::error::partial_message;
      if (ec) return self.complete(ec, 0);
    }
    char start[5];
    size_t have = boost::asio::buffer_copy(boost::asio::buffer(start), buffer_.data());
    if (parser_.ready_for(std::string_view(start, have))) {
      step_ = Step::parse;
      return boost::beast::http::async_read_some(stream_, buffer_, parser_, std::move(self));
    }
    size_t room = boost::beast::read_size(buffer_, 512);
    if (room == 0) return self.complete(boost::beast::http::error::buffer_overflow, 0);
    step_ = Step::fill;
    stream_.async_read_some(buffer_.prepare(room), std::move(self));
  }

 private:
  enum class Step { start, fill, parse };
  Stream& stream_;
  DynamicBuffer& buffer_;
  Http1Parser& parser_;
  Step step_ = Step::start;
};

}  // namespace detail

// Reads from stream into buffer and parses body bytes of parser's request, as Beast's
// http::async_read_some does (completing with (error_code, bytes parsed)), but holds back the
// pieces of a chunked body that Beast 1.81 cannot take (see Http1Parser::ready_for). The end of
// the stream in the middle of the body is Beast's partial_message error.
template <class Stream, class DynamicBuffer, class Token>
auto async_read_body_some(Stream& stream, DynamicBuffer& buffer, Http1Parser& parser,
                          Token&& token) {
  return boost::asio::async_compose<Token, void(boost::beast::error_code, size_t)>(
      detail::ReadBodySome<Stream, DynamicBuffer>(stream, buffer, parser), token, stream);
}

}  // namespace server
