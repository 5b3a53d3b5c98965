#include "http/reply.h"

#include "base/strings.h"
#include "http/path.h"
#include "http/status.h"
#include "http/url.h"

namespace http {

namespace {

bool is_ctl(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }


bool valid_escapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || base::hex_digit_value(s[i + 1]) < 0 || base::hex_digit_value(s[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

// Whether target is a well-formed URL reference with neither scheme nor host, the only kind a
// redirect resolves against the request path. Anything else is passed on untouched.
bool is_local_reference(std::string_view target) {
  for (unsigned char c : target)
    if (is_ctl(c)) return false;
  std::string_view fragment;
  if (size_t hash = target.find('#'); hash != std::string_view::npos) {
    fragment = target.substr(hash + 1);
    target = target.substr(0, hash);
  }
  // A scheme is a letter followed by letters, digits, "+", "-" or "." and then ":".
  for (size_t i = 0; i < target.size(); ++i) {
    char c = target[i];
    if (is_letter(c)) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    // Either a scheme, or (at the very start) a malformed reference.
    if (c == ':') return false;
    break;
  }
  std::string_view rest = target.substr(0, target.find('?'));
  if (rest.empty() || rest[0] != '/') {
    // "a:b" would read as a scheme; a relative path may not hold ":" in its first segment.
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) return false;
  }
  if (rest.starts_with("//") && !rest.starts_with("///")) {
    std::string_view authority = rest.substr(2);
    authority = authority.substr(0, authority.find('/'));
    if (!authority.empty()) return false;
  }
  return valid_escapes(rest) && valid_escapes(fragment);
}

std::string resolve(const Request& r, std::string_view target) {
  std::string url;
  if (target.empty() || target[0] != '/') {
    std::string_view old_path = r.path.empty() ? std::string_view("/") : std::string_view(r.path);
    // The request path is decoded; escape its directory so the result stays one URL.
    url = escape_path(dir_name(old_path));
  }
  url.append(target);
  std::string query;
  if (size_t q = url.find('?'); q != std::string::npos) {
    query = url.substr(q);
    url.resize(q);
  }
  const bool trailing = !url.empty() && url.back() == '/';
  url = clean(url);
  if (trailing && url.back() != '/') url.push_back('/');
  url.append(query);
  return url;
}

// Location may carry neither raw controls (they could split the header) nor raw non-ASCII.
std::string header_safe(std::string_view url) {
  std::string out = hex_escape_non_ascii(url);
  std::string safe;
  safe.reserve(out.size());
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : out) {
    if (is_ctl(c)) {
      safe.push_back('%');
      safe.push_back(kHex[c >> 4]);
      safe.push_back(kHex[c & 15]);
    } else {
      safe.push_back(static_cast<char>(c));
    }
  }
  return safe;
}

}  // namespace

void error_reply(Response& w, std::string_view message, int code) {
  w.headers.remove("Content-Length");
  w.headers.set("Content-Type", "text/plain; charset=utf-8");
  w.headers.set("X-Content-Type-Options", "nosniff");
  w.write_header(code);
  std::string body(message);
  body.push_back('\n');
  w.write(body);
}

void not_found_reply(Response& w) { error_reply(w, "404 page not found", 404); }

void redirect_reply(Response& w, const Request& r, std::string_view target, int code) {
  std::string url = is_local_reference(target) ? resolve(r, target) : std::string(target);
  const bool had_content_type = w.headers.has("Content-Type");
  w.headers.set("Location", header_safe(url));
  if (!had_content_type && (r.method == "GET" || r.method == "HEAD"))
    w.headers.set("Content-Type", "text/html; charset=utf-8");
  w.write_header(code);
  // Old user agents may not follow a redirect by themselves; give them a link.
  if (!had_content_type && r.method == "GET") {
    std::string body = "<a href=\"";
    body += html_escape(url);
    body += "\">";
    body += status_text(code);
    body += "</a>.\n";
    w.write(body);
  }
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace http
