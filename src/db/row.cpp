/*
 * Reads libpq result rows into typed destinations. scan_row first checks that the row has as many
 * columns as there are destinations. It then has read_column convert each column's text value in
 * column order, stopping at the first failure. Row only ever reads row 0 of its result. Rows moves
 * a cursor, next_, either over the rows of one multi-row result (whole_) or over a vector of
 * single-row results (rows_). Every error names the column by its field name or, failing that, its
 * 1-based position.
 */
#include "db/row.h"

#include <libpq-fe.h>

#include <limits>
#include <string>

#include "db/convert.h"

namespace db {

namespace {

// PostgreSQL's type OIDs, compared with PQftype: a Bool destination needs a bool column, and only
// bytea columns are hex-decoded into Bytes.
constexpr Oid kBoolOid = 16;
constexpr Oid kByteaOid = 17;

// Builds "db: column <name>: <why>". When PQfname gives null, the 1-based position stands in for
// the name, so col 2 prints as "3".
base::Error column_error(const pg_result* res, int col, std::string_view why) {
  std::string text = "db: column ";
  const char* name = PQfname(res, col);
  text += name ? name : std::to_string(col + 1);
  text += ": ";
  text += why;
  return base::Error::make(std::move(text));
}

// The value's length comes from PQgetlength, so the view keeps every byte of the value rather than
// stopping at a zero byte.
base::Error read_column(const pg_result* res, int row, int col, const Dest& dest) {
  const bool null = PQgetisnull(res, row, col);
  const std::string_view text(PQgetvalue(res, row, col),
                              static_cast<size_t>(PQgetlength(res, row, col)));
  const Oid type = PQftype(res, col);
  // NULL is refused for every kind except Bytes, which then reads as empty.
  if (null && dest.kind() != Dest::Kind::Bytes) {
    return column_error(res, col, "NULL cannot be read into this destination");
  }
  switch (dest.kind()) {
    case Dest::Kind::Int32: {
      // The int32_t bounds go to parse_integer, and its error ends the read before anything is
      // stored in the destination.
      auto [v, err] = parse_integer(text, std::numeric_limits<int32_t>::min(),
                                    std::numeric_limits<int32_t>::max());
      if (err) return column_error(res, col, err.text());
      *static_cast<int32_t*>(dest.ptr()) = static_cast<int32_t>(v);
      return {};
    }
    case Dest::Kind::Int64: {
      auto [v, err] = parse_integer(text, std::numeric_limits<int64_t>::min(),
                                    std::numeric_limits<int64_t>::max());
      if (err) return column_error(res, col, err.text());
      *static_cast<int64_t*>(dest.ptr()) = v;
      return {};
    }
    case Dest::Kind::Text:
      static_cast<std::string*>(dest.ptr())->assign(text);
      return {};
    // Bytes takes NULL as empty, hex-decodes a bytea column, and copies any other column's text as
    // it is.
    case Dest::Kind::Bytes: {
      auto* out = static_cast<std::string*>(dest.ptr());
      if (null) {
        out->clear();
      } else if (type == kByteaOid) {
        auto [bytes, err] = decode_bytea_hex(text);
        if (err) return column_error(res, col, err.text());
        *out = std::move(bytes);
      } else {
        out->assign(text);
      }
      return {};
    }
    case Dest::Kind::Bool:
      // Both checks must pass: a text column holding "t" still fails as "not a boolean".
      if (type != kBoolOid || (text != "t" && text != "f")) {
        return column_error(res, col, "not a boolean");
      }
      *static_cast<bool*>(dest.ptr()) = text == "t";
      return {};
    case Dest::Kind::Time: {
      auto [t, err] = parse_timestamp(text);
      if (err) return column_error(res, col, err.text());
      *static_cast<std::chrono::system_clock::time_point*>(dest.ptr()) = t;
      return {};
    }
  }
  // Reached only when kind() holds a value outside the listed enumerators.
  return column_error(res, col, "unknown destination");
}

}  // namespace

base::Error detail::scan_row(const pg_result* res, int row, std::span<const Dest> dests) {
  const int columns = PQnfields(res);
  // A count mismatch, such as 3 columns with 2 destinations, fails before any destination is
  // written.
  if (static_cast<size_t>(columns) != dests.size()) {
    return base::Error::make("db: the row has " + std::to_string(columns) + " columns but " +
                             std::to_string(dests.size()) + " destinations were given");
  }
  for (int col = 0; col < columns; ++col) {
    if (base::Error e = read_column(res, row, col, dests[static_cast<size_t>(col)])) return e;
  }
  return {};
}

base::Error Row::scan_dests(std::span<const Dest> dests) const {
  if (err_) return err_;
  // A missing result and a zero-row result both give ErrNoRows. Rows after the first are never
  // read.
  if (!res_ || PQntuples(res_.get()) == 0) return ErrNoRows;
  return detail::scan_row(res_.get(), 0, dests);
}

size_t Rows::size() const {
  // With whole_ set, every row lives in that one result. Otherwise each rows_ entry holds one row.
  return whole_ ? static_cast<size_t>(PQntuples(whole_.get())) : rows_.size();
}

bool Rows::next() {
  // At the end, next_ is left unchanged, so it never exceeds size(). After the first true return,
  // next_ is 1 and the current row has index 0.
  if (err_ || next_ >= size()) return false;
  ++next_;
  return true;
}

base::Error Rows::scan_dests(std::span<const Dest> dests) const {
  if (err_) return err_;
  // next_ == 0 means next() has not yet returned true.
  if (next_ == 0 || next_ > size()) {
    return base::Error::make("db: row read without a current row");
  }
  if (whole_) return detail::scan_row(whole_.get(), static_cast<int>(next_ - 1), dests);
  // Each rows_ entry holds a single row, so its row index is always 0.
  return detail::scan_row(rows_[next_ - 1].get(), 0, dests);
}

}  // namespace db
