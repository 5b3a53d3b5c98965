// Passkeys over real HTTP: the JSON routes' guards (method, content type, cross-site posts,
// signed-out members), the options they answer, and the whole journey in headless Chromium with
// the DevTools virtual authenticator. The site's base address names "localhost": browsers take
// no IP address as a relying party id.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/ports.h"
#include "support/site.h"

namespace ts = testsupport;

namespace {

class Passkeys : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The port is taken before the server starts, because the same number goes into both the
    // listening address and the base address, and base() and post_json rebuild URLs and the Host
    // header from it.
    port_ = ts::free_port();
    site_ = new ts::Site({}, {"-addr=127.0.0.1:" + std::to_string(port_),
                              "-baseurl=http://localhost:" + std::to_string(port_)});
  }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }
  // The same origin as the -baseurl given at setup, which the browser scripts and the client data
  // below must name.
  static std::string base() { return "http://localhost:" + std::to_string(port_); }

  // A JSON post, with the headers a same-origin fetch of the site's script sends unless others
  // are given.
  static ts::HttpReply post_json(const std::string& path, const std::string& body, const std::string& cookie = "",
                                 std::vector<std::pair<std::string, std::string>> headers = {
                                     {"Content-Type", "application/json"}, {"Sec-Fetch-Site", "same-origin"}}) {
    ts::HttpRequest req;
    req.method = "POST";
    req.url = site_->url(path);
    req.body = body;
    // Caller headers come first; a caller who passes its own list replaces both defaults, not just
    // one of them.
    req.headers = std::move(headers);
    // Host always names localhost with the suite's port, matching the base address.
    req.headers.emplace_back("Host", "localhost:" + std::to_string(port_));
    if (!cookie.empty()) req.headers.emplace_back("Cookie", cookie);
    return ts::fetch(req);
  }

  static ts::Site* site_;
  static uint16_t port_;
};
ts::Site* Passkeys::site_ = nullptr;
uint16_t Passkeys::port_ = 0;

// True when needle occurs anywhere in haystack, including when needle is empty.
bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// The text of the string member name of a JSON text with no escapes in its strings (the
// options the site writes), or empty.
std::string string_member(const std::string& json, const std::string& name) {
  // Looks for "name":" with no space around the colon, so only compact output such as the site's
  // options is matched. When the closing quote is missing, npos - at is huge and substr returns
  // the rest of the text.
  std::string key = "\"" + name + "\":\"";
  size_t at = json.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  return json.substr(at, json.find('"', at) - at);
}

TEST_F(Passkeys, SignInOptionsAskForAnyDiscoverablePasskeyWithVerification) {
  auto r = post_json("/login/passkey/options", "{}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.value("Content-Type"), "application/json");
  EXPECT_EQ(r.headers.value("Cache-Control"), "no-store");
  EXPECT_EQ(string_member(r.body, "rpId"), "localhost") << r.body;
  EXPECT_EQ(string_member(r.body, "userVerification"), "required") << r.body;
  // Empty allowCredentials lets the browser offer any discoverable passkey for the relying party,
  // not one named in advance.
  EXPECT_TRUE(contains(r.body, "\"allowCredentials\":[]")) << r.body;
  // 32 bytes are ten whole groups of three (40 characters) plus two bytes left over (3
  // characters), giving 43 with no padding.
  EXPECT_EQ(string_member(r.body, "challenge").size(), 43u) << "32 bytes in unpadded base64url";
  // The challenge is stored with no account for sign-in, and its expiry lies between four and five
  // minutes from now, which leaves room for the time since it was issued.
  EXPECT_EQ(site_->sql("SELECT count(*) FROM webauthn_challenges WHERE purpose = 'sign_in' AND account_id IS NULL"
                       " AND expires_at BETWEEN now() + interval '4 minutes' AND now() + interval '5 minutes'"),
            "1\n");
}

// What the JSON routes refuse before any ceremony: each case with its answer.
TEST_F(Passkeys, JsonRoutesRefuseWhatTheSiteScriptCannotHaveSent) {
  // One refused request: what names the case in failure messages, and location is checked only
  // when it is not empty.
  struct Case {
    const char* what;
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    long status;
    std::string location;
  };
  const std::string evil = "https://evil.example";
  const std::vector<Case> cases = {
      {"a form post", "POST", "/login/passkey/options", {{"Content-Type", "application/x-www-form-urlencoded"}}, 415, ""},
      {"text/plain", "POST", "/login/passkey", {{"Content-Type", "text/plain"}}, 415, ""},
      {"another site's fetch", "POST", "/login/passkey",
       {{"Content-Type", "application/json"}, {"Sec-Fetch-Site", "cross-site"}}, 403, ""},
      {"another origin", "POST", "/login/passkey/options", {{"Content-Type", "application/json"}, {"Origin", evil}}, 403, ""},
      {"a signed-out member", "POST", "/account/passkeys/options", {{"Content-Type", "application/json"}}, 303, "/login"},
      {"GET of the sign-in answer", "GET", "/login/passkey", {}, 303, "/login"},
      {"GET of the registration", "GET", "/account/passkeys", {}, 303, "/account"},
      {"PUT", "PUT", "/login/passkey/options", {{"Content-Type", "application/json"}}, 405, ""},
  };
  for (const Case& c : cases) {
    ts::HttpRequest req;
    req.method = c.method;
    req.url = site_->url(c.path);
    // GET requests carry no body; every other method sends an empty JSON object, so a refusal
    // cannot come from a body that fails to parse.
    req.body = c.method == "GET" ? "" : "{}";
    // None of these rows sends Sec-Fetch-Site unless it is the case under test, unlike post_json,
    // which adds same-origin by default.
    req.headers = c.headers;
    auto r = ts::fetch(req);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (!c.location.empty()) {
      EXPECT_EQ(r.headers.value("Location"), c.location) << c.what;
    }
  }
}

// A response that does not check out signs nobody in, whatever is wrong with it.
TEST_F(Passkeys, BadAuthenticationResponsesAreRefused) {
  auto options = post_json("/login/passkey/options", "{}");
  ASSERT_EQ(options.status, 200);
  // A real challenge from the site, so the forged answer below fails later than the challenge
  // lookup.
  std::string challenge = string_member(options.body, "challenge");
  // Client data as a browser would write it for a get ceremony: the right type, the issued
  // challenge and the site's origin. Only the credential and signature are false.
  const std::string client = R"({"type":"webauthn.get","challenge":")" + challenge + R"(","origin":")" + base() + R"("})";
  // base64url of the client data, without padding.
  auto b64 = [](const std::string& s) {
    // The URL-safe alphabet: '-' and '_' take the place of '+' and '/'.
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    size_t i = 0;
    // Each whole group of three bytes becomes four characters of six bits each, read from bit 18
    // down to bit 0.
    for (; i + 2 < s.size(); i += 3) {
      uint32_t n = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8) | uint8_t(s[i + 2]);
      for (int k = 18; k >= 0; k -= 6) out += a[(n >> k) & 63];
    }
    // One byte left over gives two characters and two bytes give three, with no '=' padding. For
    // example, the 37 bytes below give 12 groups (48 characters) plus 2, which makes 50.
    if (i + 1 == s.size()) {
      uint32_t n = uint8_t(s[i]) << 16;
      out += a[(n >> 18) & 63];
      out += a[(n >> 12) & 63];
    } else if (i + 2 == s.size()) {
      uint32_t n = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8);
      for (int k = 18; k >= 6; k -= 6) out += a[(n >> k) & 63];
    }
    return out;
  };
  const std::string unknown_id = b64("no such credential");
  const std::string body = R"({"id":")" + unknown_id + R"(","rawId":")" + unknown_id +
                           R"(","type":"public-key","response":{"clientDataJSON":")" + b64(client) +
                           R"(","authenticatorData":")" + b64(std::string(37, 'a')) + R"(","signature":")" +
                           b64("sig") + R"("}})";
  // Refused in four ways: text that is not JSON, an empty object, and the forged answer twice, the
  // second time after its challenge has already been used.
  for (const std::string& sent : {std::string("not json"), std::string("{}"), body, body}) {
    auto r = post_json("/login/passkey", sent);
    EXPECT_EQ(r.status, 400) << sent << ": " << r.body;
    EXPECT_TRUE(contains(r.body, "could not be used to sign in")) << r.body;
    // A refused answer sets no cookie, so no session begins.
    EXPECT_TRUE(r.set_cookies().empty());
  }
  // Turns the base64url challenge back into bytes inside the database: '-' and '_' become '+' and
  // '/', and the 43 characters are padded to 44 with '='.
  EXPECT_EQ(site_->sql("SELECT count(*) FROM webauthn_challenges WHERE challenge = decode(rpad(translate('" +
                       challenge + "', '-_', '+/'), 44, '='), 'base64')"),
            "0\n")
      << "the challenge was spent by the first answer that named it";
}

TEST_F(Passkeys, BrowserJourney) {
  std::string shots = std::string(MEMBERS_BINARY_DIR) + "/screenshots/passkeys";
  std::string record = std::string(MEMBERS_BINARY_DIR) + "/passkeys-recording";
  // Runs the browser journey script against this suite's server. It gets the screenshot folder and
  // the recording folder, and its error output is merged into its standard output.
  std::string cmd = "cd '" + ts::source_dir() + "/tests/node' && node passkeys_journey.js '" + base() + "' '" + shots +
                    "' '" + record + "' 2>&1";
  // std::system returns 0 only when the shell command ends with status 0, so any failure in the
  // script fails this check.
  int status = std::system(cmd.c_str());
  EXPECT_EQ(status, 0) << cmd;
  // Six states times three variants: eighteen screenshots are expected.
  for (std::string name : {"passkeys-01-none", "passkeys-02a-recovery-codes", "passkeys-02-added", "passkeys-03-sign-in",
                           "passkeys-04-remove-refused", "passkeys-05-refused"})
    for (std::string variant : {"-light", "-dark", "-phone"})
      EXPECT_TRUE(std::filesystem::exists(shots + "/" + name + variant + ".png")) << name << variant;
  EXPECT_TRUE(site_->server().wait_for_log(" added (none attestation)")) << site_->server().log();
  EXPECT_TRUE(site_->server().wait_for_log("the signature counter went back")) << site_->server().log();
  // Both zero counts assume the journey ended by removing every passkey it added; recovery codes
  // are expected to go when the last passkey is removed.
  EXPECT_EQ(site_->sql("SELECT count(*) FROM passkeys"), "0\n") << "the journey removed its passkeys";
  EXPECT_TRUE(site_->server().wait_for_log(" got its first recovery codes")) << site_->server().log();
  EXPECT_EQ(site_->sql("SELECT count(*) FROM recovery_codes"), "0\n") << "the codes went with the last passkey";
}

// axe-core finds no accessibility violation in the passkey states, light or dark.
TEST_F(Passkeys, EveryPasskeyStateIsAccessible) {
  std::string shots = std::string(MEMBERS_BINARY_DIR) + "/screenshots/accessibility-passkeys";
  // The accessibility script also gets the mail folder of the site's SMTP double, and its last
  // argument picks the passkey states.
  std::string cmd = "cd '" + ts::source_dir() + "/tests/node' && node accessibility.js '" + base() + "' '" + shots +
                    "' '" + site_->smtp().mail_dir() + "' passkeys 2>&1";
  int status = std::system(cmd.c_str());
  EXPECT_EQ(status, 0) << cmd;
  // Only the dark screenshot of each of the eight states is checked here.
  for (std::string name : {"login-passkey-button", "recovery-codes-first-passkey", "account-passkey-added", "account-passkey-open",
                           "account-passkey-rename-error", "account-passkey-remove-error", "account-passkey-removed",
                           "login-passkey-refused"})
    EXPECT_TRUE(std::filesystem::exists(shots + "/" + name + "-dark.png")) << name;
}

}  // namespace
