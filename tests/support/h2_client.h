#pragma once
// A TLS client for tests that need exact control of what is sent: raw HTTP/1.1 bytes over TLS,
// or HTTP/2 frames one by one (request headers encoded with nghttp2's HPACK encoder).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class TlsClient {
 public:
  // Connects to 127.0.0.1:port and completes the handshake offering alpn ("h2", "http/1.1").
  TlsClient(uint16_t port, const std::string& alpn) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    std::string wire(1, static_cast<char>(alpn.size()));
    wire += alpn;
    SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned>(wire.size()));
    SSL_set_fd(ssl_, fd_);
    ok_ = SSL_connect(ssl_) == 1;
    ERR_clear_error();
  }
  ~TlsClient() { close(); }
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  bool ok() const { return ok_; }

  // Closes the connection at once (no close_notify).
  void close() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
    ssl_ = nullptr;
    ctx_ = nullptr;
    fd_ = -1;
  }

  bool send(const std::string& bytes) {
    if (!ssl_) return false;
    size_t sent = 0;
    while (sent < bytes.size()) {
      int n = SSL_write(ssl_, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
      if (n <= 0) {
        ERR_clear_error();
        return false;
      }
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // Up to max bytes that arrive within timeout_ms; empty at the end, on an error or a timeout.
  std::string receive(int timeout_ms, size_t max = 65536) {
    if (!ssl_) return "";
    if (SSL_pending(ssl_) == 0) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) <= 0) return "";
    }
    std::string buf(max, '\0');
    int n = SSL_read(ssl_, buf.data(), static_cast<int>(max));
    if (n <= 0) {
      ERR_clear_error();
      closed_ = true;
      return "";
    }
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

  // Whether the server ended the connection (waiting up to timeout_ms).
  bool closed() const { return closed_; }

 protected:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
  bool closed_ = false;
};

struct H2Frame {
  uint8_t type = 0;
  uint8_t flags = 0;
  int32_t stream = 0;
  std::string payload;
};

class H2Client : public TlsClient {
 public:
  explicit H2Client(uint16_t port) : TlsClient(port, "h2") {
    nghttp2_hd_deflate_new(&deflater_, 4096);
    if (ok_) ok_ = send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") && frame(NGHTTP2_SETTINGS, 0, 0, "");
  }
  ~H2Client() { nghttp2_hd_deflate_del(deflater_); }

  // Sends one frame.
  bool frame(uint8_t type, uint8_t flags, int32_t stream, const std::string& payload) {
    return send(encode(type, flags, stream, payload));
  }

  // One frame's bytes, for sending several in one write.
  static std::string encode(uint8_t type, uint8_t flags, int32_t stream, const std::string& payload) {
    std::string f;
    f.push_back(static_cast<char>(payload.size() >> 16));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size()));
    f.push_back(static_cast<char>(type));
    f.push_back(static_cast<char>(flags));
    for (int shift : {24, 16, 8, 0}) f.push_back(static_cast<char>((stream >> shift) & 0xff));
    return f + payload;
  }

  // The HPACK block of a request for path, with extra fields after the pseudo-headers.
  std::string header_block(const std::string& method, const std::string& path,
                           const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", method}, {":scheme", "https"}, {":authority", "localhost"}, {":path", path}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    std::vector<nghttp2_nv> nv;
    for (auto& [name, value] : fields) {
      nv.push_back({reinterpret_cast<uint8_t*>(name.data()),
                    reinterpret_cast<uint8_t*>(value.data()), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE});
    }
    std::string out(nghttp2_hd_deflate_bound(deflater_, nv.data(), nv.size()), '\0');
    ssize_t n = nghttp2_hd_deflate_hd(deflater_, reinterpret_cast<uint8_t*>(out.data()),
                                      out.size(), nv.data(), nv.size());
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }

  // A GET (the stream ends with its headers) on stream id.
  bool get(int32_t id, const std::string& path) {
    return frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, id,
                 header_block("GET", path));
  }

  // A form POST to path on stream id and its reset (CANCEL) right after the body, as the bytes
  // of one write: the stream a flooding client sends and abandons.
  std::string reset_form_post(int32_t id, const std::string& path, const std::string& form) {
    std::string block = header_block(
        "POST", path,
        {{"content-type", "application/x-www-form-urlencoded"},
         {"content-length", std::to_string(form.size())}});
    return encode(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, id, block) +
           encode(NGHTTP2_DATA, NGHTTP2_FLAG_END_STREAM, id, form) +
           encode(NGHTTP2_RST_STREAM, 0, id, be32(NGHTTP2_CANCEL));
  }

  // RST_STREAM with error code.
  bool reset(int32_t id, uint32_t code) { return frame(NGHTTP2_RST_STREAM, 0, id, be32(code)); }

  // The next frame from the server, or nothing when none comes within timeout_ms.
  std::optional<H2Frame> next_frame(int timeout_ms = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (in_.size() >= 9) {
        size_t length = (static_cast<uint8_t>(in_[0]) << 16) | (static_cast<uint8_t>(in_[1]) << 8) |
                        static_cast<uint8_t>(in_[2]);
        if (in_.size() >= 9 + length) {
          H2Frame f;
          f.type = static_cast<uint8_t>(in_[3]);
          f.flags = static_cast<uint8_t>(in_[4]);
          f.stream = static_cast<int32_t>(
              ((static_cast<uint8_t>(in_[5]) & 0x7f) << 24) | (static_cast<uint8_t>(in_[6]) << 16) |
              (static_cast<uint8_t>(in_[7]) << 8) | static_cast<uint8_t>(in_[8]));
          f.payload = in_.substr(9, length);
          in_.erase(0, 9 + length);
          return f;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) return std::nullopt;
      std::string more = receive(static_cast<int>(left));
      if (more.empty()) return std::nullopt;
      in_ += more;
    }
  }

  // Reads frames until one of type on stream arrives (nothing if none within timeout_ms, or the
  // connection ends first).
  std::optional<H2Frame> wait_for(uint8_t type, int32_t stream, int timeout_ms = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) return std::nullopt;
      std::optional<H2Frame> f = next_frame(static_cast<int>(left));
      if (!f) return std::nullopt;
      if (f->type == type && f->stream == stream) return f;
    }
  }

  static std::string be32(uint32_t v) {
    std::string s;
    for (int shift : {24, 16, 8, 0}) s.push_back(static_cast<char>((v >> shift) & 0xff));
    return s;
  }

 private:
  nghttp2_hd_deflater* deflater_ = nullptr;
  std::string in_;
};

// A flooding client whose writes give up after a while instead of blocking the thread when the
// server stops reading.
class FloodClient : public H2Client {
 public:
  explicit FloodClient(uint16_t port) : H2Client(port) {
    timeval limit{0, 500'000};
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }

  // Drops whatever the server sent so far.
  void drain() {
    while (!receive(0).empty()) {
    }
  }
};

}  // namespace testsupport
