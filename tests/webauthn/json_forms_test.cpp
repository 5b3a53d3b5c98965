// The JSON forms the browser reads and sends, and the site as WebAuthn names it.

#include "webauthn/json_forms.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "webauthn/base64url.h"

namespace {

namespace json = boost::json;

// Each case shows one rule: the host is lowercased, a default port (443 for https, 80 for http)
// and any path are dropped, a non-default port stays in the origin but never in the id, and an
// IPv6 address keeps its brackets in the origin but loses them in the id.
TEST(RelyingParty, ComesFromTheBaseAddress) {
  struct Case {
    const char* baseurl;
    const char* origin;
    const char* id;
  };
  const Case cases[] = {
      {"https://members.example", "https://members.example", "members.example"},
      {"https://Members.Example:443/", "https://members.example", "members.example"},
      {"https://members.example:8443/app", "https://members.example:8443", "members.example"},
      {"http://localhost:8080", "http://localhost:8080", "localhost"},
      {"http://localhost:80", "http://localhost", "localhost"},
      {"http://[::1]:9000", "http://[::1]:9000", "::1"},
  };
  for (const Case& c : cases) {
    auto rp = webauthn::relying_party_from_baseurl(c.baseurl);
    ASSERT_TRUE(rp.err.ok()) << c.baseurl;
    EXPECT_EQ(rp.value.origin, c.origin) << c.baseurl;
    EXPECT_EQ(rp.value.id, c.id) << c.baseurl;
  }
  // Refused in turn: a scheme other than http or https, no scheme at all, an empty host, user info
  // before the host, and a port that is not a number.
  for (const char* bad : {"ftp://members.example", "members.example", "https://", "https://u@members.example",
                          "https://members.example:8x"})
    EXPECT_FALSE(webauthn::relying_party_from_baseurl(bad).err.ok()) << bad;
}

TEST(JsonForms, CreationOptionsHaveTheShapeBrowsersParse) {
  webauthn::RelyingParty rp{"https://members.example", "members.example", "Members"};
  // The user id "42" and the excluded credential id are raw bytes that the JSON must carry as
  // base64url, as the checks below expect.
  webauthn::CreationOptions options{std::string(32, '\x07'), "42", "ada", "Ada Lovelace",
                                    {{"cred-1", {"internal", "hybrid"}}}};
  json::object o = json::parse(webauthn::creation_options_json(rp, options)).as_object();
  EXPECT_EQ(o.at("rp").at("id").as_string(), "members.example");
  EXPECT_EQ(o.at("user").at("id").as_string(), webauthn::b64url("42"));
  EXPECT_EQ(o.at("user").at("name").as_string(), "ada");
  EXPECT_EQ(o.at("user").at("displayName").as_string(), "Ada Lovelace");
  EXPECT_EQ(o.at("challenge").as_string(), webauthn::b64url(std::string(32, '\x07')));
  std::vector<int64_t> algs;
  for (const auto& p : o.at("pubKeyCredParams").as_array()) {
    EXPECT_EQ(p.at("type").as_string(), "public-key");
    algs.push_back(p.at("alg").as_int64());
  }
  // The order of the algorithms is checked as well as which ones are listed.
  EXPECT_EQ(algs, (std::vector<int64_t>{-7, -8, -257}));
  EXPECT_EQ(o.at("authenticatorSelection").at("residentKey").as_string(), "required");
  EXPECT_EQ(o.at("authenticatorSelection").at("userVerification").as_string(), "preferred");
  EXPECT_EQ(o.at("attestation").as_string(), "none");
  const auto& exclude = o.at("excludeCredentials").as_array().at(0);
  EXPECT_EQ(exclude.at("id").as_string(), webauthn::b64url("cred-1"));
  EXPECT_EQ(exclude.at("transports").as_array().size(), 2u);
}

TEST(JsonForms, RequestOptionsHaveTheShapeBrowsersParse) {
  webauthn::RelyingParty rp{"https://members.example", "members.example", "Members"};
  // A 32-byte challenge is 43 base64url characters without padding: 32 bytes are 256 bits, and 256
  // / 6 = 42.67 rounds up to 43.
  json::object o = json::parse(webauthn::request_options_json(rp, {std::string(32, 'c'), {}, "required"})).as_object();
  EXPECT_EQ(o.at("rpId").as_string(), "members.example");
  EXPECT_EQ(o.at("userVerification").as_string(), "required");
  EXPECT_TRUE(o.at("allowCredentials").as_array().empty());
  EXPECT_EQ(o.at("challenge").as_string().size(), 43u);
}

TEST(JsonForms, ResponsesAreReadStrictly) {
  const std::string id = webauthn::b64url("credential");
  // rawId is a separate argument so that a case can make it differ from id.
  auto response = [&](std::string raw_id, std::string rest) {
    return R"({"id":")" + id + R"(","rawId":")" + raw_id + R"(","type":"public-key","response":{)" + rest + "}}";
  };
  // userHandle "NDI" decodes to "42", as the check on user_handle below confirms.
  const std::string assertion = R"("clientDataJSON":"e30","authenticatorData":"YQ","signature":"c2ln","userHandle":"NDI")";
  auto good = webauthn::parse_authentication_response(response(id, assertion));
  ASSERT_TRUE(good.err.ok()) << good.err.text();
  EXPECT_EQ(good.value.id, "credential");
  EXPECT_EQ(good.value.user_handle, "42");
  auto reg = webauthn::parse_registration_response(
      response(id, R"("clientDataJSON":"e30","attestationObject":"oA","transports":["internal","teleport","internal"])"));
  ASSERT_TRUE(reg.err.ok()) << reg.err.text();
  EXPECT_EQ(reg.value.transports, std::vector<std::string>{"internal"});

  // In order: text that is not JSON, a rawId that differs from id, a missing signature, base64url
  // with '=' padding, the '+' of standard base64, a type other than public-key, and a valid
  // response padded with spaces past kMaxResponseJsonBytes, refused by size alone.
  const std::string refused[] = {
      "not json",
      response(webauthn::b64url("another"), assertion),
      response(id, R"("clientDataJSON":"e30","authenticatorData":"YQ")"),
      response(id, R"("clientDataJSON":"e30=","authenticatorData":"YQ","signature":"c2ln")"),
      response(id, R"("clientDataJSON":"e3+","authenticatorData":"YQ","signature":"c2ln")"),
      R"({"id":")" + id + R"(","rawId":")" + id + R"(","type":"password","response":{)" + assertion + "}}",
      response(id, assertion) + std::string(webauthn::kMaxResponseJsonBytes, ' '),
  };
  // Only the first 200 characters go into the message, because the oversized case is longer than
  // kMaxResponseJsonBytes.
  for (const std::string& text : refused)
    EXPECT_FALSE(webauthn::parse_authentication_response(text).err.ok()) << text.substr(0, 200);
}

}  // namespace
