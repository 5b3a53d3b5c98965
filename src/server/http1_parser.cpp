#include "server/http1_parser.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/beast/http/error.hpp>

namespace server {

namespace bhttp = boost::beast::http;

namespace {

// Whether the Transfer-Encoding fields, joined as one list, name the chunked coding and nothing
// else: the only coding this server decodes, and the only one that frames a request's body.
// Empty list elements and blanks around the commas are allowed, as in any list field; a tab is
// refused before this (see on_field_impl), so anything but blanks, commas and the one token is
// a reason to refuse.
bool only_chunked(const std::vector<std::string_view>& fields) {
  int chunked = 0;
  for (std::string_view field : fields) {
    while (!field.empty()) {
      size_t comma = field.find(',');
      std::string_view element = field.substr(0, comma);
      field.remove_prefix(comma == std::string_view::npos ? field.size() : comma + 1);
      size_t first = element.find_first_not_of(' ');
      if (first == std::string_view::npos) continue;
      element = element.substr(first, element.find_last_not_of(' ') + 1 - first);
      if (!http::iequals(element, "chunked")) return false;
      ++chunked;
    }
  }
  return chunked == 1;
}

// The raw line of a field, from just after its colon to its CR, when the field stands on one
// line; empty when it was continued by obs-fold (a next line that starts with a blank or a
// tab). Beast joins such lines into one value, taken from a buffer of its own or from the
// continuation line, so the value is found where a one-line field has it, or the field is
// folded. REQUIRES: name and value as Beast hands them to on_field_impl, while the bytes it
// parses are still in place: the name is in them, followed by the colon; after the value's line
// Beast has seen the CRLF and at least one byte more.
std::optional<std::string_view> one_line(std::string_view name, std::string_view value) {
  const char* start = name.data() + name.size() + 1;
  const char* p = start;
  while (*p == ' ' || *p == '\t') ++p;
  if (p != value.data()) return std::nullopt;
  p += value.size();
  while (*p == ' ' || *p == '\t') ++p;
  if (p[0] != '\r' || p[1] != '\n' || p[2] == ' ' || p[2] == '\t') return std::nullopt;
  return std::string_view(start, static_cast<size_t>(p - start));
}

}  // namespace

Http1Parser::Http1Parser(http::Request& request, const Http1Limits& limits)
    : request_(request), limits_(limits) {
  header_limit(static_cast<std::uint32_t>(
      std::min<size_t>(limits.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
  // The body bound is ours (take_body), so that a too-large body is still handed on as such.
  body_limit(boost::none);
}

bool Http1Parser::ready_for(std::string_view buffered) const {
  if (!chunked() || chunk_seen_ || is_done() || buffered.size() >= 5) return true;
  // After "0\r\n" and one byte more the assertion is one call away; any other start is safe,
  // since the bytes before the first chunk's size line are only ever added to.
  return !std::string_view("0\r\n").starts_with(buffered.substr(0, 3));
}

void Http1Parser::on_request_impl(bhttp::verb, string_view method, string_view target, int version,
                                  error_code& ec) {
  if (target.size() > limits_.max_target_bytes) {
    rejection_ = Rejection::target_too_long;
    ec = bhttp::error::bad_target;
    return;
  }
  request_.method = std::string(method);
  request_.target = std::string(target);
  version_ = version;
  request_line_done_ = true;
  // Beast bounds the request line and the fields each by the header limit; ours bounds them
  // together, so the fields get what the line left.
  size_t line = method.size() + 1 + target.size() + 1 + 8 + 2;
  size_t left = limits_.max_header_bytes > line ? limits_.max_header_bytes - line : 1;
  header_limit(static_cast<std::uint32_t>(std::min<size_t>(left, UINT32_MAX)));
}

void Http1Parser::on_response_impl(int, string_view, int, error_code& ec) {
  ec = bhttp::error::bad_method;  // never called for requests
}

void Http1Parser::on_field_impl(bhttp::field, string_view name, string_view value,
                                error_code& ec) {
  if (++fields_ > limits_.max_headers) {
    rejection_ = Rejection::too_many_headers;
    ec = bhttp::error::header_limit;
    return;
  }
  // Obs-fold is refused (RFC 9112 lets a server refuse it): servers and proxies on a path
  // disagree on what a folded field says. So is a tab anywhere in Transfer-Encoding, which
  // another reader may take as part of a coding's name rather than as a blank.
  std::optional<std::string_view> line = one_line(std::string_view(name.data(), name.size()),
                                                  std::string_view(value.data(), value.size()));
  if (!line) {
    ec = bhttp::error::bad_value;
    return;
  }
  if (http::iequals(std::string_view(name.data(), name.size()), "Transfer-Encoding") &&
      line->find('\t') != std::string_view::npos) {
    ec = bhttp::error::bad_transfer_encoding;
    return;
  }
  // Trailer fields of a chunked body: counted above, but no handler here reads them.
  if (header_done_) return;
  request_.headers.add(std::string_view(name.data(), name.size()),
                       std::string_view(value.data(), value.size()));
}

void Http1Parser::on_header_impl(error_code& ec) {
  header_done_ = true;
  // A body framed any other way than by its length or by chunks alone would be read by some
  // other server on the path to a different length than ours: refused, and the connection ends.
  std::vector<std::string_view> codings = request_.headers.values("Transfer-Encoding");
  if (!codings.empty() && (version_ < 11 || !only_chunked(codings)))
    ec = bhttp::error::bad_transfer_encoding;
}

void Http1Parser::on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                                    error_code& ec) {
  if (!content_length) return;
  if (*content_length > limits_.max_body_bytes) {
    // Not a byte of it is read: the handler learns the body was too large and the connection
    // closes after the answer.
    rejection_ = Rejection::body_too_large;
    ec = bhttp::error::body_limit;
    return;
  }
  // Room for what is announced, but not on a client's word alone for large bodies.
  request_.body.reserve(static_cast<size_t>(std::min<std::uint64_t>(*content_length, 64 * 1024)));
}

size_t Http1Parser::on_body_impl(string_view body, error_code& ec) { return take_body(body, ec); }

void Http1Parser::on_chunk_header_impl(std::uint64_t, string_view, error_code&) {
  chunk_seen_ = true;
}

size_t Http1Parser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
  return take_body(body, ec);
}

void Http1Parser::on_finish_impl(error_code&) {}

size_t Http1Parser::take_body(string_view body, error_code& ec) {
  size_t room = limits_.max_body_bytes - request_.body.size();
  if (body.size() > room) {
    request_.body.append(body.data(), room);
    rejection_ = Rejection::body_too_large;
    ec = bhttp::error::body_limit;
    return body.size();
  }
  request_.body.append(body.data(), body.size());
  return body.size();
}

}  // namespace server
