#include "payment/json.h"

// The compiled part of header-only Boost.JSON, once for the whole program.
#include <boost/json/src.hpp>

namespace payment {

base::Result<boost::json::value> parse_json(std::string_view text) {
  base::Result<boost::json::value> r;
  boost::json::parse_options options;
  options.max_depth = kMaxJsonDepth;
  try {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(text, ec, {}, options);
    if (ec) {
      r.err = base::Error::make(ec.message());
      return r;
    }
    r.value = std::move(v);
  } catch (const std::exception& e) {
    // Only allocation failures reach here: the error_code overload reports the rest.
    r.err = base::Error::make(e.what());
  }
  return r;
}

const boost::json::value* member(const boost::json::object& object, std::string_view name) {
  return object.if_contains(name);
}

std::string text_of(const boost::json::object& object, std::string_view name) {
  const boost::json::value* v = member(object, name);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

}  // namespace payment
