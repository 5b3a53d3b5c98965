/*
 * Makes a self-signed EC P-256 certificate and key with OpenSSL and writes both as PEM files into
 * a new temporary folder. Failures are reported in TlsCert.error instead of being thrown. Fields
 * are filled in order, so once the folder exists dir is set even if a later step fails, and
 * remove_tls_cert can still delete it.
 */
#include "support/tls_cert.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace testsupport {

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// The context names cert as both issuer and subject, as a self-signed certificate needs, and uses
// no config database. An unparsable value returns false. The extension is freed after adding
// because X509_add_ext stores its own copy.
bool add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Writes the key when key is true, otherwise the certificate; the key is written with no cipher,
// so unencrypted. The fclose result counts too, so a failed flush reports false.
bool write_pem(const std::string& path, bool key, EVP_PKEY* pkey, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  bool ok = key ? PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr) == 1
                : PEM_write_X509(f, cert) == 1;
  return std::fclose(f) == 0 && ok;
}

}  // namespace

TlsCert make_tls_cert() {
  TlsCert out;
  char dir_template[] = "/tmp/tls-cert-XXXXXX";
  if (!mkdtemp(dir_template)) {
    out.error = "mkdtemp failed";
    return out;
  }
  out.dir = dir_template;
  out.cert_file = out.dir + "/cert.pem";
  out.key_file = out.dir + "/key.pem";

  // The deleters free the key and certificate on every return path.
  KeyPtr key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  CertPtr cert(X509_new(), &X509_free);
  if (!key || !cert) {
    out.error = "cannot make a key";
    return out;
  }
  // Version is zero-based, so 2 means X.509 v3, which the extensions require.
  X509_set_version(cert.get(), 2);
  // Masking with 0x7fffffff keeps the serial non-negative.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(std::rand() & 0x7fffffff));
  // Valid from 3600 s before now until 24 * 3600 s after, which is one day ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer equals subject, which makes the certificate self-signed.
  X509_set_issuer_name(cert.get(), name);
  if (!add_extension(cert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1") ||
      !add_extension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    out.error = "cannot sign the certificate";
    return out;
  }
  if (!write_pem(out.cert_file, false, nullptr, cert.get()) ||
      !write_pem(out.key_file, true, key.get(), nullptr)) {
    // dir is still set, and a file may already have been written.
    out.error = "cannot write " + out.dir;
  }
  return out;
}

void remove_tls_cert(const TlsCert& cert) {
  // An empty dir means mkdtemp failed, so there is nothing to remove.
  if (cert.dir.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(cert.dir, ignored);
}

}  // namespace testsupport
