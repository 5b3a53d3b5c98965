#include "server/tls_context.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/os_error.h"

namespace server {

namespace {

// A certificate chain or key file is a few kilobytes; anything this big is not one.
constexpr size_t kMaxPemBytes = 4 * 1024 * 1024;

base::Result<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Error::make("open " + path + ": " + base::os_error_text(errno));
  std::string data;
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return base::Error::make("read " + path + ": " + base::os_error_text(err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > kMaxPemBytes) {
      ::close(fd);
      return base::Error::make("read " + path + ": file too large");
    }
  }
  ::close(fd);
  return {std::move(data), {}};
}

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Bio memory_bio(const std::string& data) {
  return Bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())), &BIO_free);
}

int select_alpn(SSL*, const unsigned char** out, unsigned char* out_len, const unsigned char* in,
                unsigned int in_len, void*) {
  // Our preference order; the first one the client also offers wins.
  static const unsigned char ours[] = "\x02h2\x08http/1.1";
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, out_len, ours, sizeof ours - 1, in, in_len) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;  // go on without ALPN: HTTP/1.1
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

base::Error configure(SSL_CTX* ctx, const std::string& cert_pem, const std::string& key_pem) {
  Bio cert_bio = memory_bio(cert_pem);
  X509Ptr leaf(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr), &X509_free);
  if (!leaf) return base::Error::make("tls: failed to find any PEM data in certificate input");
  if (SSL_CTX_use_certificate(ctx, leaf.get()) != 1)
    return base::Error::make("tls: failed to parse certificate");
  for (;;) {
    X509Ptr next(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr), &X509_free);
    if (!next) break;
    if (SSL_CTX_add1_chain_cert(ctx, next.get()) != 1)
      return base::Error::make("tls: failed to parse certificate chain");
  }
  ERR_clear_error();  // the end of the chain leaves a "no start line" behind

  Bio key_bio = memory_bio(key_pem);
  KeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!key) {
    ERR_clear_error();
    return base::Error::make("tls: failed to find any PEM data in key input");
  }
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return base::Error::make("tls: private key does not match public key");
  }
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
    ERR_clear_error();
    return base::Error::make("tls: failed to use private key");
  }
  return {};
}

}  // namespace

base::Result<TlsContext> make_tls_context(const std::string& cert_file,
                                          const std::string& key_file) {
  auto [cert_pem, cert_err] = read_file(cert_file);
  if (cert_err) return cert_err;
  auto [key_pem, key_err] = read_file(key_file);
  if (key_err) return key_err;

  TlsContext ctx(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
  if (!ctx) return base::Error::make("tls: cannot make a TLS context");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // No renegotiation (a client could make the server work hard); clients that drop the
  // connection without close_notify are ordinary, not errors.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                                     SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_COMPRESSION);
  // TLS 1.2 suites HTTP/2 accepts: ephemeral key exchange, AEAD only.
  SSL_CTX_set_cipher_list(ctx.get(),
                          "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                          "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                          "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305");
  // Idle connections give their read and write buffers back; writes may be partial and retried
  // from a moved buffer, as asynchronous writes do.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                  SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Read whole socket buffers, not a record header and then its body: half the system calls.
  SSL_CTX_set_read_ahead(ctx.get(), 1);
  SSL_CTX_set_alpn_select_cb(ctx.get(), &select_alpn, nullptr);
  if (base::Error err = configure(ctx.get(), cert_pem, key_pem)) return err;
  return {ctx, {}};
}

std::string_view alpn_protocol(const SSL* ssl) {
  const unsigned char* data = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl, &data, &len);
  return std::string_view(reinterpret_cast<const char*>(data), data ? len : 0);
}

}  // namespace server
