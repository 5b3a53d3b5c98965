#pragma once
// Reading query results: a single-row handle (Row) and the complete rows of a multi-row query
// (Rows), both read into typed destinations in column order.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct pg_result;  // libpq's PGresult

namespace db {

class Pool;
namespace detail {
struct ResultDeleter {
  void operator()(pg_result* r) const;
};
using ResultPtr = std::unique_ptr<pg_result, ResultDeleter>;
}  // namespace detail

// The distinct error of a single-row read that found no row: "sql: no rows in result set".
extern const base::Error ErrNoRows;

// Why a statement failed, as far as the database server said: empty fields when the failure
// was the client's own (connection, conversion, no rows).
struct ServerError {
  std::string sqlstate;    // e.g. "23505" for a unique violation
  std::string constraint;  // the violated constraint's name, when there is one
};

// The SQLSTATE of a unique violation.
inline constexpr std::string_view kUniqueViolation = "23505";

// Marks a destination that takes the column as bytes: NULL reads as empty, bytea is decoded.
struct Bytes {
  std::string& out;
};

// One destination of a row read. Conversions: integers into int32_t/int64_t (out of range
// fails), text into std::string, any column into Bytes, boolean ('t'/'f') into bool, a
// timestamp into a time point. NULL fails except into Bytes.
class Dest {
 public:
  enum class Kind { Int32, Int64, Text, Bytes, Bool, Time };
  Dest(int32_t& v) : kind_(Kind::Int32), ptr_(&v) {}
  Dest(int64_t& v) : kind_(Kind::Int64), ptr_(&v) {}
  Dest(std::string& v) : kind_(Kind::Text), ptr_(&v) {}
  Dest(const Bytes& b) : kind_(Kind::Bytes), ptr_(&b.out) {}
  Dest(bool& v) : kind_(Kind::Bool), ptr_(&v) {}
  Dest(std::chrono::system_clock::time_point& v) : kind_(Kind::Time), ptr_(&v) {}

  Kind kind() const { return kind_; }
  void* ptr() const { return ptr_; }

 private:
  Kind kind_;
  void* ptr_;
};

namespace detail {
// Reads row `row` of res into dests, in column order, stopping at the first failure (so the
// destinations before it are filled).
base::Error scan_row(const pg_result* res, int row, std::span<const Dest> dests);
}  // namespace detail

// The result of a single-row query.
class Row {
 public:
  Row() = default;

  // The statement's error; empty when it ran.
  const base::Error& err() const { return err_; }
  const ServerError& server_error() const { return server_; }

  // Row read: the statement's error if there is one; else ErrNoRows if it gave no row; else
  // the error of converting the first row; else success with every destination filled.
  // Further rows are ignored.
  template <typename... D>
  base::Error scan(D&&... dests) const {
    const Dest ds[] = {Dest(dests)...};
    return scan_dests(ds);
  }

 private:
  friend class Pool;
  base::Error scan_dests(std::span<const Dest> dests) const;

  detail::ResultPtr res_;
  base::Error err_;
  ServerError server_;
};

// The rows of a multi-row query, read completely: no connection is held. Check err() before
// advancing.
class Rows {
 public:
  Rows() = default;
  Rows(Rows&& other) noexcept = default;
  Rows& operator=(Rows&& other) noexcept = default;

  // The query's error (statement refused or failed part-way, connection failed, too many
  // rows); there are no rows then.
  const base::Error& err() const { return err_; }
  const ServerError& server_error() const { return server_; }

  // Advance: whether another row is current now. False at the end.
  bool next();

  // Row read of the current row, in column order.
  template <typename... D>
  base::Error scan(D&&... dests) const {
    const Dest ds[] = {Dest(dests)...};
    return scan_dests(ds);
  }

  // The number of rows.
  size_t size() const;

 private:
  friend class Pool;
  base::Error scan_dests(std::span<const Dest> dests) const;

  std::vector<detail::ResultPtr> rows_;  // one single-row result per row
  detail::ResultPtr whole_;              // or every row in one result (a pipelined query)
  size_t next_ = 0;                      // index of the row after the current one
  base::Error err_;
  ServerError server_;
};

}  // namespace db
