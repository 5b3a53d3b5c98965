#pragma once
// The server side of TLS: one OpenSSL context made at start-up from a certificate chain and a
// private key, offering HTTP/2 and HTTP/1.1 by ALPN.

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace server {

using TlsContext = std::shared_ptr<SSL_CTX>;

// Reads the PEM certificate chain (leaf first) and the PEM private key, once, and makes a
// server context: TLS 1.2 and later, forward-secret AEAD suites, ALPN "h2" then "http/1.1".
// Errors as the platform words them: "open /etc/x/privkey.pem: no such file or directory",
// "tls: failed to find any PEM data in certificate input",
// "tls: private key does not match public key".
base::Result<TlsContext> make_tls_context(const std::string& cert_file, const std::string& key_file);

// The protocol agreed by ALPN on an established connection: "h2", "http/1.1", or "" when the
// client offered none we speak.
std::string_view alpn_protocol(const SSL* ssl);

}  // namespace server
