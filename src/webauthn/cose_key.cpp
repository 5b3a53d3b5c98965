/*
 * Turns COSE_Key maps into OpenSSL public keys and checks signatures with them. parse_cose_key
 * reads the key type and algorithm, accepts only three matching pairs, and hands the map to one
 * builder per type. EC2 and RSA keys are assembled from OSSL_PARAM arrays through from_data, which
 * also runs OpenSSL's public-key check; Ed25519 keys come from their raw 32 bytes.
 * verify_signature then chooses the digest from the key's algorithm. Smart-pointer deleters free
 * each OpenSSL object on every return path.
 */
#include "webauthn/cose_key.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

namespace webauthn {

const base::Error ErrBadSignature = base::Error::make("the signature does not verify");

namespace {

// COSE_Key labels and values.
constexpr int64_t kKty = 1;
constexpr int64_t kAlg = 3;
// Label -1 is the curve for EC2 and OKP keys but the modulus n for RSA, and -2 is x or the
// exponent e, so one constant serves both.
constexpr int64_t kCrvOrN = -1;
constexpr int64_t kXOrE = -2;
constexpr int64_t kY = -3;
constexpr int64_t kKtyOKP = 1;
constexpr int64_t kKtyEC2 = 2;
constexpr int64_t kKtyRSA = 3;
constexpr int64_t kCrvP256 = 1;
constexpr int64_t kCrvEd25519 = 6;

// RSA moduli accepted, in bytes: 2048 to 4096 bits.
constexpr size_t kMinRsaBytes = 256;
// These bounds count bytes of the encoding, so any leading zero bytes of n count toward its size.
constexpr size_t kMaxRsaBytes = 512;

base::Error bad_key(const char* why) { return base::Error::make(std::string("COSE key: ") + why); }

// Shared ownership released with EVP_PKEY_free, as PublicKey holds it.
std::shared_ptr<EVP_PKEY> own(EVP_PKEY* key) { return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free); }

// Returns nullptr when the label is absent or its value is not a byte string.
const std::string* bytes_at(const CborValue& map, int64_t label) {
  const CborValue* v = map.find(label);
  return v && v->kind == CborValue::Kind::bytes ? &v->bytes : nullptr;
}

struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct BldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamsFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};

// A public key of type name ("EC", "RSA") made from params; checked to be a valid public key.
base::Result<std::shared_ptr<EVP_PKEY>> from_data(const char* name, OSSL_PARAM* params) {
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, name, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) <= 0 || !raw)
    return bad_key("OpenSSL refuses the key");
  auto key = own(raw);
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  // Only a check result of exactly 1 passes; for EC keys this refuses points that are not on the
  // curve.
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return bad_key("not a valid public key");
  return base::Result<std::shared_ptr<EVP_PKEY>>{std::move(key), {}};
}

base::Result<std::shared_ptr<EVP_PKEY>> ec2_key(const CborValue& map) {
  const CborValue* crv = map.find(kCrvOrN);
  if (!crv || crv->kind != CborValue::Kind::integer || crv->integer != kCrvP256) return bad_key("curve is not P-256");
  const std::string* x = bytes_at(map, kXOrE);
  const std::string* y = bytes_at(map, kY);
  // Both coordinates must be present and exactly 32 bytes, so only the uncompressed form is
  // accepted.
  if (!x || !y || x->size() != 32 || y->size() != 32) return bad_key("P-256 coordinates must be 32 bytes each");
  // 0x04 || x || y is the 65-byte uncompressed SEC1 point that OpenSSL reads.
  std::string point = "\x04" + *x + *y;
  // The params point into point's buffer, so from_data must run while point is still in scope.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("prime256v1"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
      OSSL_PARAM_construct_end()};
  return from_data("EC", params);
}

base::Result<std::shared_ptr<EVP_PKEY>> okp_key(const CborValue& map) {
  const CborValue* crv = map.find(kCrvOrN);
  if (!crv || crv->kind != CborValue::Kind::integer || crv->integer != kCrvEd25519) return bad_key("curve is not Ed25519");
  const std::string* x = bytes_at(map, kXOrE);
  if (!x || x->size() != 32) return bad_key("an Ed25519 key is 32 bytes");
  // Ed25519 keys are taken as raw bytes, and from_data's public check is not run on them.
  EVP_PKEY* raw = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(x->data()), x->size());
  if (!raw) return bad_key("OpenSSL refuses the key");
  return base::Result<std::shared_ptr<EVP_PKEY>>{own(raw), {}};
}

base::Result<std::shared_ptr<EVP_PKEY>> rsa_key(const CborValue& map) {
  const std::string* n = bytes_at(map, kCrvOrN);
  const std::string* e = bytes_at(map, kXOrE);
  if (!n || !e) return bad_key("an RSA key needs n and e");
  if (n->size() < kMinRsaBytes || n->size() > kMaxRsaBytes) return bad_key("RSA modulus must be 2048 to 4096 bits");
  // e must be 1 to 8 bytes so it fits in 64 bits; an empty e is refused.
  if (e->empty() || e->size() > 8) return bad_key("RSA exponent out of range");
  // BN_bin2bn reads big-endian bytes. The BIGNUMs stay alive until the builder has produced the
  // params.
  auto bn = [](const std::string& b) {
    return std::unique_ptr<BIGNUM, BnFree>(
        BN_bin2bn(reinterpret_cast<const unsigned char*>(b.data()), static_cast<int>(b.size()), nullptr));
  };
  auto bn_n = bn(*n);
  auto bn_e = bn(*e);
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!bn_n || !bn_e || !bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()))
    return bad_key("OpenSSL refuses the key");
  std::unique_ptr<OSSL_PARAM, ParamsFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) return bad_key("OpenSSL refuses the key");
  return from_data("RSA", params.get());
}

}  // namespace

bool supported_algorithm(int64_t alg) { return alg == kAlgES256 || alg == kAlgEdDSA || alg == kAlgRS256; }

base::Result<PublicKey> parse_cose_key(const CborValue& map) {
  if (map.kind != CborValue::Kind::map) return bad_key("not a map");
  const CborValue* kty = map.find(kKty);
  const CborValue* alg = map.find(kAlg);
  if (!kty || kty->kind != CborValue::Kind::integer) return bad_key("no key type");
  if (!alg || alg->kind != CborValue::Kind::integer) return bad_key("no algorithm");
  base::Result<std::shared_ptr<EVP_PKEY>> key;
  // Type and algorithm must pair exactly: EC2 with -7, OKP with -8, RSA with -257. For example,
  // kty 2 with alg -8 is refused. Labels the builders do not read are ignored.
  if (kty->integer == kKtyEC2 && alg->integer == kAlgES256) {
    key = ec2_key(map);
  } else if (kty->integer == kKtyOKP && alg->integer == kAlgEdDSA) {
    key = okp_key(map);
  } else if (kty->integer == kKtyRSA && alg->integer == kAlgRS256) {
    key = rsa_key(map);
  } else {
    return bad_key("key type and algorithm not supported");
  }
  if (key.err) return key.err;
  return base::Result<PublicKey>{PublicKey{alg->integer, std::move(key.value)}, {}};
}

base::Result<PublicKey> parse_cose_key(std::string_view cbor_bytes) {
  // Bytes after the map make cbor_decode fail.
  auto map = cbor_decode(cbor_bytes);
  if (map.err) return map.err;
  return parse_cose_key(map.value);
}

base::Error verify_signature(const PublicKey& key, std::string_view data, std::string_view signature) {
  // A missing key or an empty signature fails before any OpenSSL call.
  if (!key.key || signature.empty()) return ErrBadSignature;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx) return ErrBadSignature;
  // Ed25519 takes no separate digest, so md is null and the one-shot EVP_DigestVerify hashes
  // internally. ES256 and RS256 both use SHA-256.
  const EVP_MD* md = key.alg == kAlgEdDSA ? nullptr : EVP_sha256();
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key.key.get()) != 1) return ErrBadSignature;
  int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size());
  // Only 1 means verified; 0 (a bad signature) and negative values (errors) both give
  // ErrBadSignature.
  return ok == 1 ? base::Error{} : ErrBadSignature;
}

}  // namespace webauthn
