/*
 * Wraps libcurl's easy interface so that each call runs one blocking request and keeps its whole
 * answer. fetch builds a handle from an HttpRequest and points the body and header callbacks
 * straight at the reply's fields. It reads the status and protocol version only after a successful
 * transfer. get and post_form just fill a request and hand it to fetch. raw_exchange skips libcurl
 * and TLS for byte-exact exchanges over plain loopback TCP.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

namespace testsupport {
namespace {

// call_once makes the first fetch, from whichever thread, initialise libcurl once, even when tests
// fetch from several threads at the same time.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Appends each chunk to the std::string given as WRITEDATA; returning the full size * n tells
// libcurl the chunk was taken, since any other count aborts the transfer.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* headers = static_cast<http::Headers*>(user);
  std::string line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    headers->clear();  // a new answer (after 100 Continue, say) starts a new header block
    return size * n;
  }
  // Lines without a colon, such as the blank line that ends a block, are skipped.
  size_t colon = line.find(':');
  if (colon == std::string::npos) return size * n;
  std::string name = line.substr(0, colon);
  // The value keeps everything after the first colon, so a value's own colons survive; the loops
  // below trim it, turning " text/html\r\n" into "text/html".
  std::string value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
    value.pop_back();
  headers->add(name, value);
  return size * n;
}

}  // namespace

// Gives each Set-Cookie value of the final answer as its own string, in the order Headers::values
// yields them.
std::vector<std::string> HttpReply::set_cookies() const {
  std::vector<std::string> out;
  for (auto v : headers.values("Set-Cookie")) out.emplace_back(v);
  return out;
}

HttpReply fetch(const HttpRequest& req) {
  global_init();
  HttpReply reply;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  // Keeps libcurl from using signals for its timeouts, which would reach the whole multithreaded
  // test process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, req.timeout_ms);
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);  // send ".." and "//" as written
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  // The callbacks fill reply in place, so a failed transfer still returns any body and headers
  // that arrived before the error.
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply.headers);
  if (req.insecure) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION,
                   req.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  // HEAD uses NOBODY so libcurl does not wait for a body, and a GET without a body keeps libcurl's
  // default. Anything else sends its method verbatim, and a body (or any POST, even an empty one)
  // goes out through POSTFIELDS with an explicit size.
  if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET" || !req.body.empty()) {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (!req.body.empty() || req.method == "POST") {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
  }
  curl_slist* list = nullptr;
  // An empty "Expect:" removes libcurl's Expect: 100-continue, so request bodies are sent at once
  // instead of after a wait.
  list = curl_slist_append(list, "Expect:");
  for (const auto& [k, v] : req.headers) list = curl_slist_append(list, (k + ": " + v).c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

  CURLcode rc = curl_easy_perform(c);
  // Status and version are read only on success, so status stays 0 on failure and error holds
  // libcurl's message.
  if (rc == CURLE_OK) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
    long v = 0;
    curl_easy_getinfo(c, CURLINFO_HTTP_VERSION, &v);
    // Anything but HTTP/2 is reported as 11.
    reply.http_version = (v == CURL_HTTP_VERSION_2_0) ? 20 : 11;
  } else {
    reply.error = curl_easy_strerror(rc);
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return reply;
}

HttpReply get(const std::string& url, std::vector<std::pair<std::string, std::string>> headers) {
  HttpRequest r;
  r.url = url;
  r.headers = std::move(headers);
  return fetch(r);
}

// Content-Type is appended after the caller's headers; it does not replace a Content-Type the
// caller already gave.
HttpReply post_form(const std::string& url, const std::string& body,
                    std::vector<std::pair<std::string, std::string>> headers) {
  HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.body = body;
  r.headers = std::move(headers);
  r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  return fetch(r);
}

// Sends every byte first, stopping quietly on a send error (MSG_NOSIGNAL turns a closed peer into
// an error, not SIGPIPE). It then collects replies until the server closes, a read fails, or the
// deadline passes.
std::string raw_exchange(uint16_t port, const std::string& bytes, long timeout_ms) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return {};
  }
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string out;
  // The deadline covers only the reading: with 5000 ms and first bytes at 4900 ms, 100 ms remain
  // for the rest.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// find gives npos when there is no ';', and substr(0, npos) keeps the whole string: "a=b; Path=/"
// gives "a=b", and "a=b" stays "a=b".
std::string cookie_pair(const std::string& set_cookie) {
  return set_cookie.substr(0, set_cookie.find(';'));
}

}  // namespace testsupport
