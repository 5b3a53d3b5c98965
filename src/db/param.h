#pragma once
// One statement parameter, sent as text apart from the statement. Numbers go as decimal digits
// and the server infers each parameter's type from the statement.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace db {

class Param {
 public:
  // A text value. The viewed characters must outlive the statement call.
  Param(std::string_view text) : text_(text) {}
  Param(const std::string& text) : text_(text) {}
  Param(const char* text) : text_(text) {}
  Param(int32_t value) : number_(std::to_string(value)), is_number_(true) {}
  Param(int64_t value) : number_(std::to_string(value)), is_number_(true) {}
  // SQL NULL.
  Param(std::nullptr_t) : is_null_(true) {}

  bool is_null() const { return is_null_; }
  // The value's text; empty for NULL.
  std::string_view text() const { return is_number_ ? std::string_view(number_) : text_; }

 private:
  std::string_view text_;
  std::string number_;
  bool is_number_ = false;
  bool is_null_ = false;
};

// The parameter list of a statement: db::args(id, name). Inside a co_await expression GCC 12
// rejects a braced list ("array used as initializer"), so awaited calls write
//   co_await pool->query_row(sql, db::args(id, name));
// rather than `{id, name}` (which is fine outside co_await).
template <typename... A>
std::vector<Param> args(A&&... values) {
  std::vector<Param> out;
  out.reserve(sizeof...(A));
  (out.emplace_back(std::forward<A>(values)), ...);
  return out;
}

}  // namespace db
