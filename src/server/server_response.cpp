#include "server/server_response.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/read_at.h"
#include "http/sniff.h"
#include "http/status.h"

namespace server {

namespace {

constexpr size_t kSniffBytes = 512;

bool has_body_status(int status) { return !(status < 200 || status == 204 || status == 304); }

// Header fields that describe the connection or the framing, which the server alone decides.
bool server_only_field(std::string_view name) {
  static constexpr std::string_view names[] = {"Connection",       "Keep-Alive", "Transfer-Encoding",
                                               "Proxy-Connection", "Upgrade",    "TE",
                                               "Trailer"};
  for (std::string_view n : names)
    if (http::iequals(n, name)) return true;
  return false;
}

bool mentions_close(std::string_view value) {
  // "Connection" holds a comma-separated token list.
  size_t start = 0;
  while (start <= value.size()) {
    size_t end = value.find(',', start);
    if (end == std::string_view::npos) end = value.size();
    std::string_view token = value.substr(start, end - start);
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
    if (http::iequals(token, "close")) return true;
    start = end + 1;
  }
  return false;
}

// In place: a response's fields are checked and cleaned where they are, not copied.
void sanitise_headers(http::Response& w) {
  w.headers.edit([&w](http::Header& h) {
    if (http::iequals(h.name, "Connection") && mentions_close(h.value)) w.close = true;
    if (server_only_field(h.name) || !is_token(h.name)) return false;
    // Looked for with memchr first: values are long (a policy) and nearly always clean.
    const char* v = h.value.data();
    const size_t n = h.value.size();
    if (std::memchr(v, '\r', n) || std::memchr(v, '\n', n) || std::memchr(v, '\0', n)) {
      for (char& c : h.value)
        if (c == '\r' || c == '\n' || c == '\0') c = ' ';
    }
    return true;
  });
}

// The first bytes of the body, for sniffing.
std::string body_head(const http::Response& w) {
  if (!w.file) return w.body.substr(0, kSniffBytes);
  std::string head(static_cast<size_t>(std::min<uint64_t>(kSniffBytes, w.file->length)), '\0');
  ssize_t n = base::read_at(*w.file->fd, head.data(), head.size(), w.file->offset);
  head.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return head;
}

}  // namespace

namespace {

// The characters of an HTTP token (RFC 9110, 5.6.2), looked up rather than tested one by one:
// every field of every answer goes through is_token.
constexpr std::array<bool, 256> token_chars() {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[static_cast<size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<size_t>(c)] = true;
  for (int c = '0'; c <= '9'; ++c) t[static_cast<size_t>(c)] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr std::array<bool, 256> kTokenChars = token_chars();

}  // namespace

bool is_token(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!kTokenChars[c]) return false;
  return true;
}

std::string reason_phrase(int code) {
  std::string_view text = http::status_text(code);
  return text.empty() ? "status code " + std::to_string(code) : std::string(text);
}

uint64_t body_length(const http::Response& w) { return w.file ? w.file->length : w.body.size(); }

void finish_response(http::Response& w, const http::Request& r) {
  if (w.status == 0) w.status = 200;
  // Informational answers cannot end a request; codes past three digits do not exist.
  if (w.status < 100 || w.status > 999) w.status = 500;
  if (w.status < 200) w.status = 200;
  if (w.file) w.body.clear();  // a file range is the whole body
  sanitise_headers(w);

  const bool head = r.method == "HEAD";
  if (!has_body_status(w.status)) {
    w.body.clear();
    w.file.reset();
    if (w.status != 304) w.headers.remove("Content-Length");
  } else {
    uint64_t length = body_length(w);
    if (length > 0 && !w.headers.has("Content-Type"))
      w.headers.set("Content-Type", http::detect_content_type(body_head(w)));
    // HEAD: a handler that knows the length says so (the file server does); else what it wrote.
    if (!(head && w.headers.has("Content-Length")))
      w.headers.set("Content-Length", std::to_string(length));
    if (head) {
      w.body.clear();
      w.file.reset();
    }
  }
  if (!w.headers.has("Date")) w.headers.set("Date", http_date_now());
}

const std::string& http_date_now() {
  thread_local time_t cached_second = -1;
  thread_local std::string text;
  time_t now = time(nullptr);
  if (now != cached_second) {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm tm;
    gmtime_r(&now, &tm);
    char buf[40];
    snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
             months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    text = buf;
    cached_second = now;
  }
  return text;
}

}  // namespace server
