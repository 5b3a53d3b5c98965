/*
 * Keys a SecretBox from the SECRETS_KEY bytes with HKDF-SHA256, then seals and opens values with
 * AES-256-GCM, binding each to an account id as associated data. from_setting must come first: a
 * default box has no key, and seal, open and derive then return ErrNoSecretsKey. The raw setting
 * is kept beside the derived key so that derive can make more keys under other labels. A sealed
 * value carries its version byte and nonce in front and its tag at the end, so open splits it by
 * fixed sizes alone.
 */
#include "second_factor/secret_box.h"

#include <memory>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include "base/crypto.h"

namespace second_factor {

const base::Error ErrNoSecretsKey = base::Error::make("SECRETS_KEY is not set");
const base::Error ErrSealBroken = base::Error::make("a sealed secret does not open");

namespace {

// HKDF info for the sealing key. Another label gives another key, under which earlier sealed
// values would not open.
constexpr std::string_view kInfo = "members second factor secrets v1";
// First byte of every sealed value; open refuses any other.
constexpr char kVersion = 0x01;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

// Lets a string's bytes be passed where OpenSSL takes unsigned char pointers, without a copy.
const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

std::string hkdf_sha256(std::string_view ikm, std::string_view info, size_t n) {
  // The context takes its own reference to the KDF method, so kdf is released as soon as the
  // context exists.
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return {};
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (!ctx) return {};
  std::string digest = "SHA256";
  // Copies are made because OSSL_PARAM takes writable pointers, which a string_view does not give.
  std::string key(ikm), label(info);
  // No salt parameter is given, so HKDF runs without a salt. A size of 0 for the digest name makes
  // OpenSSL take that name's length with strlen.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest.data(), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, key.data(), key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, label.data(), label.size()),
      OSSL_PARAM_construct_end(),
  };
  std::string out(n, '\0');
  int ok = EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), n, params);
  EVP_KDF_CTX_free(ctx);
  // Every failure gives an empty string, which callers detect by checking the length.
  if (ok != 1) return {};
  return out;
}

base::Result<SecretBox> SecretBox::from_setting(std::string_view secrets_key) {
  // The minimum is counted in bytes of the setting as given.
  if (secrets_key.size() < kMinSecretsKeyBytes)
    return base::Error::make("SECRETS_KEY must be at least " + std::to_string(kMinSecretsKeyBytes) + " bytes");
  SecretBox box;
  box.key_ = hkdf_sha256(secrets_key, kInfo, 32);
  if (box.key_.size() != 32) return base::Error::make("SECRETS_KEY: the key derivation failed");
  // ikm_ is stored only after the derivation succeeds, so a failed call returns no partly keyed
  // box.
  box.ikm_ = std::string(secrets_key);
  return base::Result<SecretBox>{std::move(box), {}};
}

base::Result<std::string> SecretBox::derive(std::string_view label) const {
  if (!has_key()) return ErrNoSecretsKey;
  // Uses the raw setting with the caller's label. Any label other than kInfo gives a key unrelated
  // to the sealing key, while kInfo itself would return key_.
  std::string out = hkdf_sha256(ikm_, label, 32);
  if (out.size() != 32) return base::Error::make("the key derivation failed");
  return base::Result<std::string>{std::move(out), {}};
}

base::Result<std::string> SecretBox::seal(std::string_view plaintext, int32_t account_id) const {
  if (!has_key()) return ErrNoSecretsKey;
  // Each seal draws a fresh 12-byte random nonce, because GCM must never reuse a nonce under one
  // key.
  std::string nonce = base::random_bytes(kNonceBytes);
  if (nonce.size() != kNonceBytes) return base::Error::make("no random bytes for a nonce");
  // Example: account 42 gives the associated data "42"; open must be given the same id.
  std::string aad = std::to_string(account_id);
  Cipher ctx(EVP_CIPHER_CTX_new());
  std::string out;
  out.reserve(1 + kNonceBytes + plaintext.size() + kTagBytes);
  out += kVersion;
  out += nonce;
  // GCM encrypts as a stream, so the ciphertext has the plaintext's length and the final step
  // writes nothing. A 20-byte plaintext seals to 1 + 12 + 20 + 16 = 49 bytes.
  std::string body(plaintext.size(), '\0');
  int len = 0;
  unsigned char tag[kTagBytes];
  // The cipher is chosen first without a key so the nonce length can be set before key and nonce
  // are supplied. The Update with a null output feeds the associated data. Any failing step gives
  // the one error.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key_), bytes(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(body.data()), &len, bytes(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), nullptr, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, tag) != 1)
    return base::Error::make("AES-256-GCM sealing failed");
  out += body;
  out.append(reinterpret_cast<const char*>(tag), kTagBytes);
  return base::Result<std::string>{std::move(out), {}};
}

base::Result<std::string> SecretBox::open(std::string_view sealed, int32_t account_id) const {
  if (!has_key()) return ErrNoSecretsKey;
  // Anything under 29 bytes cannot be a sealed value; exactly 29 bytes holds an empty plaintext.
  if (sealed.size() < 1 + kNonceBytes + kTagBytes || sealed[0] != kVersion) return ErrSealBroken;
  std::string_view nonce = sealed.substr(1, kNonceBytes);
  std::string_view body = sealed.substr(1 + kNonceBytes, sealed.size() - 1 - kNonceBytes - kTagBytes);
  // Copied because setting the expected tag takes a writable pointer.
  std::string tag(sealed.substr(sealed.size() - kTagBytes));
  std::string aad = std::to_string(account_id);
  Cipher ctx(EVP_CIPHER_CTX_new());
  std::string out(body.size(), '\0');
  int len = 0;
  // The expected tag must be set before DecryptFinal, where GCM checks it. A changed byte, another
  // account id or another key all fail there, and the bytes already written to out are dropped
  // with it.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key_), bytes(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, bytes(body),
                        static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), nullptr, &len) != 1)
    return ErrSealBroken;
  return base::Result<std::string>{std::move(out), {}};
}

}  // namespace second_factor
