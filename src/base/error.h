#pragma once
// The error type: a value returned beside a result. An empty Error means success.
// Named errors are made once at start-up and compared by identity, never by text.

#include <memory>
#include <string>
#include <utility>

namespace base {

class [[nodiscard]] Error {
 public:
  // Success.
  Error() = default;

  // A new, distinct error with the given text. Two errors made from the same text are
  // different errors: only copies of one Error compare equal.
  static Error make(std::string text) {
    Error e;
    e.text_ = std::make_shared<const std::string>(std::move(text));
    return e;
  }

  // True when this holds an error.
  explicit operator bool() const { return text_ != nullptr; }
  bool ok() const { return text_ == nullptr; }

  // The error's text; empty for success.
  const std::string& text() const {
    static const std::string empty;
    return text_ ? *text_ : empty;
  }

  // The same error (it still compares equal to this one) carrying what caused it, e.g. the
  // database's own message behind a named error of the store. Only logs show the cause.
  Error because(std::string cause) const {
    Error e = *this;
    e.cause_ = std::make_shared<const std::string>(std::move(cause));
    return e;
  }
  // The cause given with because(); empty when there is none.
  const std::string& cause() const {
    static const std::string empty;
    return cause_ ? *cause_ : empty;
  }
  // The text followed by the cause, for a log line: "duplicate email: <cause>".
  std::string describe() const { return cause_ ? text() + ": " + *cause_ : text(); }

  // Identity: the same error value (or both success).
  friend bool operator==(const Error& a, const Error& b) { return a.text_ == b.text_; }

 private:
  std::shared_ptr<const std::string> text_;
  std::shared_ptr<const std::string> cause_;
};

// A result with its error, for functions that give both. An error converts to a result
// holding it (and a default value), so passing one on is `return err;`.
template <typename T>
struct [[nodiscard]] Result {
  Result() = default;
  Result(T v, Error e) : value(std::move(v)), err(std::move(e)) {}
  Result(Error e) : err(std::move(e)) {}  // NOLINT(google-explicit-constructor): the point

  T value{};
  Error err;
};

}  // namespace base
