/*
 * Splits the urlencoded body and the query into ordered name/value lists and answers lookups on
 * them. parse_form checks the method and media type, then sends the body and then the query
 * through parse_fields with one shared field budget, so a body that uses up the budget leaves none
 * for the query. parse_fields stops at the first bad field and records the status and error in the
 * result. The lookups scan body pairs before query pairs.
 */
#include "http/form.h"

#include "http/url.h"

namespace http {

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Compares only the media type before any ';', with blanks and tabs trimmed and ASCII letters
// lowered, so " APPLICATION/x-www-form-urlencoded; charset=utf-8" matches.
bool is_urlencoded(std::string_view content_type) {
  std::string_view media = content_type.substr(0, content_type.find(';'));
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  constexpr std::string_view kType = "application/x-www-form-urlencoded";
  if (media.size() != kType.size()) return false;
  for (size_t i = 0; i < media.size(); ++i) {
    char c = media[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != kType[i]) return false;
  }
  return true;
}

// Reads "k=v&k2=v2" into out, counting fields against budget.
void parse_fields(std::string_view text, Fields& out, size_t& budget, FormResult& result) {
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view field = text.substr(0, amp);
    // With no '&' left, text becomes empty and the loop ends after this field: "a=1&&b=2" gives
    // "a=1", then an empty field, then "b=2".
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    // Empty fields are skipped before the budget is touched, so they cost nothing.
    if (field.empty()) continue;
    if (field.find(';') != std::string_view::npos) {
      result.status = FormStatus::bad_request;
      result.err = base::Error::make("invalid semicolon separator in query");
      return;
    }
    // Checked before taking a field: with a budget of 1000, the 1001st non-empty field fails, and
    // the fields already in out stay.
    if (budget == 0) {
      result.status = FormStatus::too_large;
      result.err = base::Error::make("http: too many form fields");
      return;
    }
    --budget;
    // Only the first '=' splits, so "a=b=c" gives key "a" and value "b=c".
    size_t eq = field.find('=');
    std::optional<std::string> key = unescape(field.substr(0, eq), true);
    std::optional<std::string> value;
    if (eq == std::string_view::npos) {
      value.emplace();
    } else {
      value = unescape(field.substr(eq + 1), true);
    }
    if (!key || !value) {
      result.status = FormStatus::bad_request;
      result.err = base::Error::make("invalid URL escape in form field");
      return;
    }
    out.emplace_back(std::move(*key), std::move(*value));
  }
}

}  // namespace

std::string Form::body_get(std::string_view name) const {
  for (const auto& [k, v] : body)
    if (k == name) return v;
  return {};
}

std::string Form::get(std::string_view name) const {
  for (const auto& [k, v] : body)
    if (k == name) return v;
  for (const auto& [k, v] : query)
    if (k == name) return v;
  return {};
}

std::vector<std::string> Form::all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : body)
    if (k == name) out.push_back(v);
  for (const auto& [k, v] : query)
    if (k == name) out.push_back(v);
  return out;
}

FormResult parse_form(const Request& r, size_t max_body_bytes) {
  FormResult result;
  size_t budget = kMaxFormFields;
  const bool has_body = r.method == "POST" || r.method == "PUT" || r.method == "PATCH";
  if (has_body && is_urlencoded(r.headers.value("Content-Type"))) {
    // Checked before parsing, so an oversized body contributes no fields at all.
    if (r.body_too_large || r.body.size() > max_body_bytes) {
      result.status = FormStatus::too_large;
      result.err = base::Error::make("http: POST too large");
      return result;
    }
    parse_fields(r.body, result.form.body, budget, result);
    // A body failure returns at once, so the query is not parsed and cannot overwrite the error.
    if (result.status != FormStatus::ok) return result;
  }
  // The query is read for every method, with whatever budget the body left.
  parse_fields(r.query, result.form.query, budget, result);
  return result;
}

}  // namespace http
