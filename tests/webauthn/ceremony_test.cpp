// Registration and assertion checks: the responses Chromium's virtual authenticator sent in the
// end-to-end run (tests/webauthn/chromium_es256.json, recorded by tests/node/passkeys_journey.js),
// the same with one thing tampered at a time, and assertions signed here with EdDSA and RS256
// keys (the virtual authenticator makes ES256 keys only).

#include "webauthn/ceremony.h"

#include <cbor.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <boost/json.hpp>
#include <fstream>
#include <functional>
#include <sstream>

#include "payment/json.h"
#include "webauthn/base64url.h"
#include "webauthn/cose_key.h"
#include "webauthn/json_forms.h"

namespace {

using webauthn::b64url_decode;

// Holds what load() reads from the recorded run: the relying party from its base address, the raw
// creation challenge, and both parsed browser responses.
struct Recording {
  webauthn::RelyingParty rp;
  std::string creation_challenge;
  webauthn::RegistrationResponse registration;
  webauthn::AuthenticationResponse authentication;
  std::string assertion_challenge;
};

// Only the JSON parse is checked here. Each later step takes .value directly.
Recording load() {
  std::ifstream in(std::string(MEMBERS_SOURCE_DIR) + "/tests/webauthn/chromium_es256.json");
  std::stringstream text;
  text << in.rdbuf();
  auto json = payment::parse_json(text.str());
  EXPECT_TRUE(json.err.ok()) << json.err.text();
  const auto& o = json.value.as_object();
  Recording r;
  r.rp = webauthn::relying_party_from_baseurl(std::string(o.at("base").as_string())).value;
  r.creation_challenge = b64url_decode(std::string(o.at("creationOptions").at("challenge").as_string())).value;
  r.registration = webauthn::parse_registration_response(boost::json::serialize(o.at("registration"))).value;
  r.authentication = webauthn::parse_authentication_response(boost::json::serialize(o.at("authentication"))).value;
  // The assertion challenge is read back from the recorded assertion's own client data, so the
  // assertion tests expect exactly the challenge the browser echoed.
  r.assertion_challenge = webauthn::parse_client_data(r.authentication.client_data_json).value.challenge;
  return r;
}

class Recorded : public ::testing::Test {
 protected:
  // Every Recorded test starts from a successful registration of the recorded response, so the
  // assertion tests can use the stored key and sign count it yields. The third Expected field is
  // false here and true for the assertions.
  void SetUp() override {
    rec_ = load();
    auto registered = webauthn::verify_registration({rec_.rp, rec_.creation_challenge, false},
                                                    rec_.registration.client_data_json,
                                                    rec_.registration.attestation_object, webauthn::kOfferedAlgorithms);
    // An ASSERT in SetUp skips the test body, so no test runs against an empty credential.
    ASSERT_TRUE(registered.err.ok()) << registered.err.describe();
    credential_ = registered.value;
  }
  Recording rec_;
  webauthn::NewCredential credential_;
};

TEST_F(Recorded, RegistrationGivesTheCredentialToStore) {
  EXPECT_EQ(credential_.credential_id, rec_.registration.id);
  EXPECT_EQ(credential_.alg, webauthn::kAlgES256);
  EXPECT_EQ(credential_.format, "none");
  EXPECT_TRUE(credential_.user_verified);
  // The transports come from the parsed response, not from verify_registration.
  EXPECT_EQ(rec_.registration.transports, std::vector<std::string>{"internal"});
  // The stored public key must parse back as a COSE key, because later assertions are verified
  // against it.
  EXPECT_TRUE(webauthn::parse_cose_key(credential_.public_key).err.ok());
}

TEST_F(Recorded, AssertionVerifiesWithTheRegisteredKey) {
  auto checked = webauthn::verify_assertion({rec_.rp, rec_.assertion_challenge, true},
                                            {credential_.public_key, credential_.sign_count},
                                            rec_.authentication.client_data_json,
                                            rec_.authentication.authenticator_data, rec_.authentication.signature);
  ASSERT_TRUE(checked.err.ok()) << checked.err.describe();
  // The returned count is the one the authenticator signed, which moved past the count stored at
  // registration.
  EXPECT_GT(checked.value.sign_count, credential_.sign_count);
  EXPECT_TRUE(checked.value.user_verified);
  EXPECT_EQ(rec_.authentication.id, credential_.credential_id);
}

// One thing changed at a time; each is refused with its error.
TEST_F(Recorded, TamperedAssertionsAreRefused) {
  // Each case edits one of the five inputs in place. want is compared only when it is not empty.
  struct Case {
    const char* what;
    std::function<void(webauthn::Expected&, webauthn::StoredCredential&, std::string& client, std::string& data,
                       std::string& signature)>
        change;
    base::Error want;  // empty: any error
  };
  // Authenticator data starts with the 32-byte rp id hash, then a flags byte at index 32 (0x01
  // user present, 0x04 user verified), then a 4-byte big-endian counter at indexes 33 to 36, so
  // index 36 is its low byte and a resize to 36 cuts the counter short. A space before the closing
  // brace keeps the client data valid JSON with the same fields, so only its hash, and with it the
  // signature, changes. A stored count of 1000 sits above the recorded count.
  const Case cases[] = {
      {"a flipped signature bit", [](auto&, auto&, auto&, auto&, std::string& s) { s[10] ^= 1; }, webauthn::ErrBadSignature},
      {"a raised counter in the signed data", [](auto&, auto&, auto&, std::string& d, auto&) { d[36] ^= 0x40; },
       webauthn::ErrBadSignature},
      {"another challenge expected", [](webauthn::Expected& e, auto&, auto&, auto&, auto&) { e.challenge[0] ^= 1; },
       webauthn::ErrClientData},
      {"another origin expected",
       [](webauthn::Expected& e, auto&, auto&, auto&, auto&) { e.rp.origin = "https://members.example"; },
       webauthn::ErrClientData},
      {"another relying party id", [](webauthn::Expected& e, auto&, auto&, auto&, auto&) { e.rp.id = "members.example"; },
       webauthn::ErrRpIdHash},
      {"client data of a registration",
       [](auto&, auto&, std::string& c, auto&, auto&) { c.replace(c.find("webauthn.get"), 12, "webauthn.new"); },
       webauthn::ErrClientData},
      {"client data with a changed byte the checks do not read",
       [](auto&, auto&, std::string& c, auto&, auto&) { c.insert(c.size() - 1, " "); }, webauthn::ErrBadSignature},
      {"user presence cleared", [](auto&, auto&, auto&, std::string& d, auto&) { d[32] &= ~0x01; }, webauthn::ErrUserFlags},
      {"user verification cleared where required",
       [](auto&, auto&, auto&, std::string& d, auto&) { d[32] &= ~0x04; }, webauthn::ErrUserFlags},
      {"a counter that did not move on",
       [](auto&, webauthn::StoredCredential& s, auto&, auto&, auto&) { s.sign_count = 1000; },
       webauthn::ErrSignCountWentBack},
      {"another key", [](auto&, webauthn::StoredCredential& s, auto&, auto&, auto&) { s.public_key[20] ^= 1; }, {}},
      {"a truncated authenticator data", [](auto&, auto&, auto&, std::string& d, auto&) { d.resize(36); }, {}},
  };
  // Every case starts from fresh copies of the recorded inputs, so no change carries over into the
  // next case.
  for (const Case& c : cases) {
    webauthn::Expected expected{rec_.rp, rec_.assertion_challenge, true};
    webauthn::StoredCredential stored{credential_.public_key, credential_.sign_count};
    std::string client = rec_.authentication.client_data_json;
    std::string data = rec_.authentication.authenticator_data;
    std::string signature = rec_.authentication.signature;
    c.change(expected, stored, client, data, signature);
    auto checked = webauthn::verify_assertion(expected, stored, client, data, signature);
    EXPECT_FALSE(checked.err.ok()) << c.what;
    // An empty want only asks for some error. This covers changes that may be refused by more than
    // one check, such as a corrupted key, which can fail to parse or fail the signature.
    if (c.want) {
      EXPECT_EQ(checked.err, c.want) << c.what << ": " << checked.err.describe();
    }
  }
}

TEST_F(Recorded, TamperedRegistrationsAreRefused) {
  struct Case {
    const char* what;
    std::function<void(webauthn::Expected&, std::string& client, std::string& object, std::vector<int64_t>& algs)> change;
    base::Error want;
  };
  // The challenge and origin edits break the client data check, and the rp id edit breaks the hash
  // at the start of the authenticator data. Offering only EdDSA leaves the recorded ES256 key
  // unoffered, and dropping the last byte leaves the CBOR object incomplete.
  const Case cases[] = {
      {"another challenge", [](webauthn::Expected& e, auto&, auto&, auto&) { e.challenge[3] ^= 1; }, webauthn::ErrClientData},
      {"another origin", [](webauthn::Expected& e, auto&, auto&, auto&) { e.rp.origin = "http://localhost"; },
       webauthn::ErrClientData},
      {"another relying party id", [](webauthn::Expected& e, auto&, auto&, auto&) { e.rp.id = "example.com"; },
       webauthn::ErrRpIdHash},
      {"an assertion's client data",
       [](auto&, std::string& c, auto&, auto&) { c.replace(c.find("webauthn.create"), 15, "webauthn.get\",\"x"); },
       webauthn::ErrClientData},
      {"an algorithm not offered", [](auto&, auto&, auto&, std::vector<int64_t>& a) { a = {webauthn::kAlgEdDSA}; }, {}},
      {"a cut attestation object", [](auto&, auto&, std::string& o, auto&) { o.resize(o.size() - 1); }, {}},
  };
  for (const Case& c : cases) {
    webauthn::Expected expected{rec_.rp, rec_.creation_challenge, false};
    std::string client = rec_.registration.client_data_json;
    std::string object = rec_.registration.attestation_object;
    // This is a copy, so the EdDSA case never alters the shared constant.
    std::vector<int64_t> algs = webauthn::kOfferedAlgorithms;
    c.change(expected, client, object, algs);
    auto checked = webauthn::verify_registration(expected, client, object, algs);
    EXPECT_FALSE(checked.err.ok()) << c.what;
    if (c.want) {
      EXPECT_EQ(checked.err, c.want) << c.what << ": " << checked.err.describe();
    }
  }
}

// Keys made here, their COSE form written with libcbor, assertions signed with them.
struct CborFree {
  // Releasing the map also releases every key and value moved into it.
  void operator()(cbor_item_t* i) const { cbor_decref(&i); }
};

// Builds a definite-length CBOR map with integer labels, in the given order. Integer values become
// CBOR integers and strings become byte strings, which is how COSE carries coordinates, moduli and
// exponents.
std::string cose(std::vector<std::pair<int64_t, std::variant<int64_t, std::string>>> entries) {
  std::unique_ptr<cbor_item_t, CborFree> map(cbor_new_definite_map(entries.size()));
  for (auto& [label, value] : entries) {
    // CBOR stores a negative n as the unsigned value -1 - n, so -257 is written as 256 and -1 as
    // 0. Both branches hold only values that fit in 32 bits.
    auto number = [](int64_t n) {
      return n >= 0 ? cbor_build_uint32(static_cast<uint32_t>(n)) : cbor_build_negint32(static_cast<uint32_t>(-1 - n));
    };
    cbor_item_t* v = std::holds_alternative<int64_t>(value)
                         ? number(std::get<int64_t>(value))
                         : cbor_build_bytestring(reinterpret_cast<const unsigned char*>(std::get<std::string>(value).data()),
                                                 std::get<std::string>(value).size());
    cbor_item_t* k = number(label);
    // cbor_move hands the map the only reference to each item, so the items are freed with the
    // map.
    EXPECT_TRUE(cbor_map_add(map.get(), {cbor_move(k), cbor_move(v)}));
  }
  unsigned char* buffer = nullptr;
  size_t size = 0;
  // The return value is the number of bytes written, which can be less than the allocated size.
  // The buffer belongs to the caller, who must free it.
  size_t n = cbor_serialize_alloc(map.get(), &buffer, &size);
  std::string out(reinterpret_cast<char*>(buffer), n);
  free(buffer);
  return out;
}

// Returns the key parameter as unsigned big-endian bytes without leading zeros, so the result can
// be shorter than the field size.
std::string param(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key, name, &bn);
  std::string out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

// Signs in one pass. With a null digest, as for Ed25519, the key's own scheme handles the whole
// message. The first call only gets the largest signature length; the second writes the signature
// and sets n to its real length, which can be shorter for an ECDSA DER signature, hence the
// resize.
std::string sign(EVP_PKEY* key, const EVP_MD* md, const std::string& data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t n = 0;
  EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, md, nullptr, key), 1);
  EXPECT_EQ(EVP_DigestSign(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(data.data()), data.size()), 1);
  std::string out(n, '\0');
  EXPECT_EQ(EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                           reinterpret_cast<const unsigned char*>(data.data()), data.size()),
            1);
  out.resize(n);
  EVP_MD_CTX_free(ctx);
  return out;
}

TEST(GeneratedKeys, EveryOfferedAlgorithmVerifies) {
  webauthn::RelyingParty rp = webauthn::relying_party_from_baseurl("https://members.example").value;
  std::string challenge(32, 'c');
  std::string client = R"({"type":"webauthn.get","challenge":")" + webauthn::b64url(challenge) +
                       R"(","origin":"https://members.example","crossOrigin":false})";
  // SHA-256 of the rp id, then flags 0x05 (user present and user verified), then a big-endian
  // counter of 7, one above the stored 6 used below.
  std::string data = webauthn::sha256("members.example") + "\x05" + std::string("\x00\x00\x00\x07", 4);
  // An assertion signs the authenticator data followed by the SHA-256 of the client data JSON.
  std::string signed_bytes = data + webauthn::sha256(client);

  struct Case {
    const char* name;
    EVP_PKEY* key;
    const EVP_MD* md;
    std::function<std::string(EVP_PKEY*)> cose_of;
  };
  auto ed = [](EVP_PKEY* k) {
    std::string raw(32, '\0');
    size_t n = raw.size();
    EVP_PKEY_get_raw_public_key(k, reinterpret_cast<unsigned char*>(raw.data()), &n);
    // COSE OKP key: kty 1, alg -8 (EdDSA), crv 6 (Ed25519), and under label -2 the 32-byte raw
    // public key.
    return cose({{1, int64_t{1}}, {3, int64_t{-8}}, {-1, int64_t{6}}, {-2, raw}});
  };
  // COSE RSA key: kty 3, alg -257 (RS256), modulus n under -1 and exponent e under -2.
  auto rsa = [](EVP_PKEY* k) {
    return cose({{1, int64_t{3}}, {3, int64_t{-257}}, {-1, param(k, OSSL_PKEY_PARAM_RSA_N)},
                 {-2, param(k, OSSL_PKEY_PARAM_RSA_E)}});
  };
  auto ec = [](EVP_PKEY* k) {
    std::string x = param(k, OSSL_PKEY_PARAM_EC_PUB_X), y = param(k, OSSL_PKEY_PARAM_EC_PUB_Y);
    // This restores the leading zeros that param drops. For example, a 31-byte x gets one zero
    // byte in front, so each coordinate is exactly the 32 bytes P-256 needs.
    x.insert(0, 32 - x.size(), '\0');
    y.insert(0, 32 - y.size(), '\0');
    // COSE EC2 key: kty 2, alg -7 (ES256), crv 1 (P-256), then x and y.
    return cose({{1, int64_t{2}}, {3, int64_t{-7}}, {-1, int64_t{1}}, {-2, x}, {-3, y}});
  };
  Case cases[] = {
      {"EdDSA", EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), nullptr, ed},
      {"RS256", EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}), EVP_sha256(), rsa},
      {"ES256", EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_sha256(), ec},
  };
  for (Case& c : cases) {
    ASSERT_NE(c.key, nullptr) << c.name;
    std::string key = c.cose_of(c.key);
    std::string signature = sign(c.key, c.md, signed_bytes);
    // A stored count of 6 against the signed 7 passes the counter check, so the result carries 7.
    auto checked = webauthn::verify_assertion({rp, challenge, true}, {key, 6}, client, data, signature);
    EXPECT_TRUE(checked.err.ok()) << c.name << ": " << checked.err.describe();
    EXPECT_EQ(checked.value.sign_count, 7u) << c.name;
    // With every other input unchanged, one flipped bit in the middle of the signature must fail
    // on the signature alone.
    signature[signature.size() / 2] ^= 1;
    EXPECT_EQ(webauthn::verify_assertion({rp, challenge, true}, {key, 6}, client, data, signature).err,
              webauthn::ErrBadSignature)
        << c.name;
    EVP_PKEY_free(c.key);
  }
}

TEST(CoseKeys, RefuseWhatIsNotOneOfTheThree) {
  std::string x32(32, '\x01');
  struct Case {
    const char* what;
    std::string bytes;
  };
  // Each case breaks one rule: EdDSA with the EC2 key type, crv 2 (P-384) under ES256, a
  // well-formed ES256 P-256 key whose only fault can be the point's values, 2-byte coordinates,
  // crv 4 (X25519) under EdDSA, a 128-byte (1024-bit) modulus, alg -37 with a 256-byte modulus, no
  // label 3, and a bare CBOR integer where a map should be.
  const Case refused[] = {
      {"EC2 with EdDSA", cose({{1, int64_t{2}}, {3, int64_t{-8}}, {-1, int64_t{1}}, {-2, x32}, {-3, x32}})},
      {"P-384", cose({{1, int64_t{2}}, {3, int64_t{-7}}, {-1, int64_t{2}}, {-2, x32}, {-3, x32}})},
      {"a point off the curve", cose({{1, int64_t{2}}, {3, int64_t{-7}}, {-1, int64_t{1}}, {-2, x32}, {-3, x32}})},
      {"short coordinates", cose({{1, int64_t{2}}, {3, int64_t{-7}}, {-1, int64_t{1}}, {-2, "ab"}, {-3, "cd"}})},
      {"X25519", cose({{1, int64_t{1}}, {3, int64_t{-8}}, {-1, int64_t{4}}, {-2, x32}})},
      {"a 1024-bit RSA key", cose({{1, int64_t{3}}, {3, int64_t{-257}}, {-1, std::string(128, '\xff')}, {-2, "\x01\x00\x01"}})},
      {"RSA-PSS", cose({{1, int64_t{3}}, {3, int64_t{-37}}, {-1, std::string(256, '\xff')}, {-2, "\x01\x00\x01"}})},
      {"no algorithm", cose({{1, int64_t{1}}, {-1, int64_t{6}}, {-2, x32}})},
      {"not a map", std::string("\x01", 1)},
  };
  for (const Case& c : refused) EXPECT_FALSE(webauthn::parse_cose_key(c.bytes).err.ok()) << c.what;
}

}  // namespace
