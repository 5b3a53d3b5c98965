#pragma once
// A self-signed certificate for tests of TLS servers: made with the OpenSSL API into a new
// temporary folder, for "localhost" and 127.0.0.1.
//
//   auto cert = testsupport::make_tls_cert();
//   ASSERT_TRUE(cert.ok()) << cert.error;
//   options.cert_file = cert.cert_file;  options.key_file = cert.key_file;

#include <string>

namespace testsupport {

struct TlsCert {
  std::string dir;        // the temporary folder holding both files
  std::string cert_file;  // PEM certificate
  std::string key_file;   // PEM private key (EC P-256, unencrypted)
  std::string error;      // why it could not be made; empty on success
  bool ok() const { return error.empty(); }
};

// Makes a new key and a certificate for it, valid from an hour ago for a day. Each call gives
// a new key, so the key of one call does not match the certificate of another.
TlsCert make_tls_cert();

// Removes the folder of cert and everything in it.
void remove_tls_cert(const TlsCert& cert);

}  // namespace testsupport
