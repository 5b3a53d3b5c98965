/*
 * Tests webhook verification and event decoding: construct_event takes the raw body, the signature
 * header, the signing secret and the current time, and returns a result whose err is empty on
 * success and whose value holds the decoded event. Expected signatures come from sign(), which
 * uses OpenSSL's HMAC directly, so the verifier is checked against an independent computation. A
 * second path has a node script produce the header. The event's data object is kept as JSON and
 * parsed later by separate functions such as parse_checkout_session, whose shape checks are tested
 * at the end.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <boost/json/serialize.hpp>

#include "payment/client.h"
#include "payment/json.h"
#include "payment/objects.h"
#include "payment/webhook.h"

namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// One fixed signing secret shared by all cases; a "wrong" signature is made by appending a
// character to it, so it is still well-formed hex.
const std::string kSecret =
    "whsec_0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Signing time in seconds since the epoch.
constexpr int64_t kT = 1'700'000'000;
// The same instant as a time_point, so a case with age 0 verifies exactly at its signing time.
const system_clock::time_point kNow = system_clock::time_point(seconds(kT));

// The signed bytes must match exactly, so even one appended space must fail verification. Its
// api_version is the one construct_event accepts without options.
const std::string kBody =
    R"({"id":"evt_1","object":"event","api_version":"2024-04-10","created":1700000000,)"
    R"("livemode":false,"pending_webhooks":1,"request":{"id":null,"idempotency_key":null},)"
    R"("type":"checkout.session.completed","data":{"object":{"id":"cs_1","object":)"
    R"("checkout.session","customer":"cus_1","subscription":"sub_1"}}})";

// HMAC-SHA256 in lower-case hex, computed here rather than by the code under test.
std::string sign(int64_t t, const std::string& body, const std::string& secret = kSecret) {
  // The signed string is the decimal timestamp, a dot, then the body, e.g. "1700000000.{...}".
  std::string payload = std::to_string(t) + "." + body;
  // EVP_MAX_MD_SIZE fits any digest; SHA-256 sets len to 32.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), mac, &len);
  // Two lower-case hex digits per byte, so 32 bytes give 64 characters.
  std::string hex;
  // Room for two digits plus snprintf's terminating NUL.
  char buf[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", mac[i]);
    hex += buf;
  }
  return hex;
}

// Used to show the verifier compares hex without regard to case.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Error texts are compared whole, so any rewording of construct_event's messages breaks these
// tests.
const std::string kNoHeader = "webhook has no Stripe-Signature header";
const std::string kInvalid = "webhook has invalid Stripe-Signature header";
const std::string kNoValid = "webhook had no valid signature";
const std::string kStale = "timestamp wasn't within tolerance";

// From the expectations, items are comma-separated and each needs exactly one '='. A t value must
// be a decimal that fits in int64, and a later t overrides an earlier one. Keys are case-sensitive
// and not trimmed, and v1 values that are not valid hex of the right length are skipped. Any one
// matching v1 suffices. A malformed header is reported before the time check, and the time check
// runs before the signature check. Age is tolerated up to 300 s inclusive, future timestamps are
// accepted, and a missing t counts as stale.
TEST(ConstructEvent, SignatureHeaderCases) {
  const std::string good = sign(kT, kBody);
  const std::string t = "t=" + std::to_string(kT);
  // Passes every format check and fails only at the comparison, isolating the signature check.
  const std::string wrong = sign(kT, kBody, kSecret + "x");
  struct Case {
    std::string name;
    std::string header;
    // Verification runs at kNow + age, so 301 makes the signature one second past the 300 s limit
    // and -3600 puts the signing time an hour ahead.
    int64_t age = 0;   // seconds from the signing time to now
    std::string want;  // empty: accepted
    std::string body = kBody;
    std::string secret = kSecret;
  } cases[] = {
      {"no header", "", 0, kNoHeader},
      {"only t and v1", t + ",v1=" + good, 0, ""},
      {"v1 before t", "v1=" + good + "," + t, 0, ""},
      {"item without =", t + ",v1=" + good + ",v0", 0, kInvalid},
      {"item without = first", "junk," + t + ",v1=" + good, 0, kInvalid},
      {"item with two =", t + ",v1=" + good + "=", 0, kInvalid},
      {"t with two =", t + "=1,v1=" + good, 0, kInvalid},
      {"empty item", t + ",v1=" + good + ",", 0, kInvalid},
      {"t not a number", "t=abc,v1=" + good, 0, kInvalid},
      {"t empty", "t=,v1=" + good, 0, kInvalid},
      {"t with a blank", "t= " + std::to_string(kT) + ",v1=" + good, 0, kInvalid},
      {"t beyond 64 bits", "t=9223372036854775808,v1=" + good, 0, kInvalid},
      {"invalid header beats a bad time", "t=1,v1=" + wrong + ",x", 0, kInvalid},
      {"t with a plus sign", "t=+" + std::to_string(kT) + ",v1=" + good, 0, ""},
      {"t with leading zeros", "t=00" + std::to_string(kT) + ",v1=" + good, 0, ""},
      {"later t replaces earlier", "t=5," + t + ",v1=" + good, 0, ""},
      {"upper-case hex", t + ",v1=" + upper(good), 0, ""},
      {"other keys ignored", t + ",v0=" + wrong + ",x=y,v1=" + good, 0, ""},
      {"bad hex skipped", t + ",v1=zz,v1=" + good, 0, ""},
      {"odd hex skipped", t + ",v1=" + good + "0,v1=" + good, 0, ""},
      {"good v1 first", t + ",v1=" + good + ",v1=" + wrong + ",v1=" + wrong, 0, ""},
      {"good v1 middle", t + ",v1=" + wrong + ",v1=" + good + ",v1=" + wrong, 0, ""},
      {"good v1 last", t + ",v1=" + wrong + ",v1=" + wrong + ",v1=" + good, 0, ""},
      {"t and no v1", t, 0, kNoValid},
      {"only bad hex", t + ",v1=xyz", 0, kNoValid},
      {"v1 with a blank is another key", t + ", v1=" + good, 0, kNoValid},
      {"V1 is another key", t + ",V1=" + good, 0, kNoValid},
      {"v1 and no t", "v1=" + good, 0, kStale},
      {"stale time and wrong signature", "t=" + std::to_string(kT - 400) + ",v1=" + wrong, 0,
       kStale},
      {"300 s old passes", t + ",v1=" + good, 300, ""},
      {"301 s old fails", t + ",v1=" + good, 301, kStale},
      {"far past", "t=-9223372036854775808,v1=" + good, 0, kStale},
      {"future passes", t + ",v1=" + good, -3600, ""},
      {"far future passes", "t=9223372036854775807,v1=" + sign(INT64_MAX, kBody), 0, ""},
      {"wrong secret", t + ",v1=" + wrong, 0, kNoValid},
      {"short signature", t + ",v1=" + good.substr(0, 32), 0, kNoValid},
      {"body changed", t + ",v1=" + good, 0, kNoValid, kBody + " "},
      // Anyone can sign with the empty key.
      {"empty secret", t + ",v1=" + sign(kT, kBody, ""), 0, kNoValid, kBody, ""},
  };
  for (const auto& c : cases) {
    // Labels each failure with the case name, since all cases share one loop.
    SCOPED_TRACE(c.name);
    auto r = payment::construct_event(c.body, c.header, c.secret, kNow + seconds(c.age));
    // text() is empty on success, so the accepted case compares against an empty want.
    EXPECT_EQ(r.err.text(), c.want);
    if (c.want.empty()) {
      EXPECT_EQ(r.value.id, "evt_1");
      EXPECT_EQ(r.value.type, "checkout.session.completed");
    } else {
      // A rejected call must leave the event default, not partly filled.
      EXPECT_TRUE(r.value.type.empty());
    }
  }
}

TEST(ConstructEvent, DecodesTheEvent) {
  // A fresh, correctly signed header isolates the decoding from the signature checks.
  auto r = payment::construct_event(kBody, "t=" + std::to_string(kT) + ",v1=" + sign(kT, kBody),
                                    kSecret, kNow);
  // ASSERT stops here so the fields below are never read from a failed result.
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value.id, "evt_1");
  EXPECT_EQ(r.value.type, "checkout.session.completed");
  EXPECT_EQ(r.value.api_version, "2024-04-10");
  EXPECT_TRUE(r.value.has_data);
  // data.object stays raw JSON in the event; the checkout session is parsed from it in a second
  // step.
  auto session = payment::parse_checkout_session(r.value.data_object);
  ASSERT_FALSE(session.err) << session.err.text();
  EXPECT_EQ(session.value.id, "cs_1");
  EXPECT_EQ(session.value.customer, "cus_1");
  EXPECT_EQ(session.value.subscription, "sub_1");
}

// Each body is signed with its own bytes, so only decoding or the version check can fail. From the
// cases, decoding runs before the version is compared. A missing or null data gives has_data
// false, while a data holding an "object" member, even null, gives true.
TEST(ConstructEvent, BodiesThatAreNotEventsOrOfAnotherVersionFail) {
  const std::string json_fail = "Failed to parse webhook body json: ";
  struct Case {
    std::string name;
    std::string body;
    // A failure's text must start with this prefix and add detail after it.
    std::string want_prefix;  // empty: accepted
    bool has_data = false;
    std::string object_json;
  } cases[] = {
      {"not JSON", "{\"type\":", json_fail},
      {"not an object", "[1,2]", json_fail},
      {"trailing text", R"({"api_version":"2024-04-10"} x)", json_fail},
      {"deep nesting", std::string(100000, '[') + std::string(100000, ']'), json_fail},
      {"data without object", R"({"api_version":"2024-04-10","data":{}})", json_fail},
      {"object of the wrong kind", R"({"api_version":"2024-04-10","data":{"object":"cs_1"}})",
       json_fail},
      {"object array", R"({"api_version":"2024-04-10","data":{"object":[]}})", json_fail},
      {"data of the wrong kind", R"({"api_version":"2024-04-10","data":5})", json_fail},
      {"type of the wrong kind", R"({"api_version":"2024-04-10","type":5})", json_fail},
      {"created of the wrong kind", R"({"api_version":"2024-04-10","created":"now"})", json_fail},
      {"livemode of the wrong kind", R"({"api_version":"2024-04-10","livemode":"no"})", json_fail},
      {"other version", R"({"api_version":"2023-10-16","type":"x"})",
       "Received event with API version 2023-10-16"},
      {"no version", R"({"type":"x"})", "Received event with API version "},
      {"null version", R"({"api_version":null})", "Received event with API version "},
      // The version is only looked at once the body decodes.
      {"bad body and other version", R"({"api_version":"2023-10-16","data":{}})", json_fail},
      {"no data", R"({"api_version":"2024-04-10","type":"x"})", "", false, ""},
      {"null data", R"({"api_version":"2024-04-10","data":null})", "", false, ""},
      {"null object", R"({"api_version":"2024-04-10","data":{"object":null}})", "", true, "null"},
      {"unknown members ignored",
       R"({"api_version":"2024-04-10","extra":[1,{"a":2}],"data":{"object":{"a":1},)"
       R"("previous_attributes":{"b":2}}})",
       "", true, R"({"a":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Signing c.body itself keeps the signature valid whatever the body is.
    auto r = payment::construct_event(c.body, "t=" + std::to_string(kT) + ",v1=" + sign(kT, c.body),
                                      kSecret, kNow);
    if (c.want_prefix.empty()) {
      ASSERT_FALSE(r.err) << r.err.text();
      EXPECT_EQ(r.value.has_data, c.has_data);
      // With no data there is nothing to serialize, so the expected JSON is empty; "null object"
      // expects the text null.
      EXPECT_EQ(r.value.has_data ? boost::json::serialize(r.value.data_object) : "", c.object_json);
    } else {
      ASSERT_TRUE(r.err);
      EXPECT_TRUE(r.err.text().starts_with(c.want_prefix)) << r.err.text();
      // Requires something after the prefix, such as the parser's reason or the received version.
      EXPECT_GT(r.err.text().size(), c.want_prefix.size()) << r.err.text();
    }
  }
}

// A version mismatch message must name the received version, the client name, the expected version
// and the webhook endpoint.
TEST(ConstructEvent, TheVersionMessageSaysWhatToDo) {
  std::string body = R"({"api_version":"2023-10-16"})";
  auto r = payment::construct_event(body, "t=" + std::to_string(kT) + ",v1=" + sign(kT, body),
                                    kSecret, kNow);
  const std::string& text = r.err.text();
  EXPECT_TRUE(text.starts_with("Received event with API version 2023-10-16")) << text;
  EXPECT_NE(text.find(std::string(payment::kClientName)), std::string::npos) << text;
  EXPECT_NE(text.find("2024-04-10"), std::string::npos) << text;
  EXPECT_NE(text.find("webhook endpoint"), std::string::npos) << text;

  // ignore_api_version_mismatch turns the mismatch into success, and the event keeps the version
  // it arrived with.
  payment::ConstructEventOptions lax;
  lax.ignore_api_version_mismatch = true;
  auto ok = payment::construct_event(body, "t=" + std::to_string(kT) + ",v1=" + sign(kT, body),
                                     kSecret, kNow, lax);
  EXPECT_FALSE(ok.err) << ok.err.text();
  EXPECT_EQ(ok.value.api_version, "2023-10-16");
}

// The payment service's own library signs; we verify.
TEST(ConstructEvent, AcceptsAHeaderMadeByTheServicesLibrary) {
  // The signing script lives under tests/node in the source tree given by MEMBERS_SOURCE_DIR.
  const std::string dir = std::string(MEMBERS_SOURCE_DIR) + "/tests/node";
  char path[] = "/tmp/webhook_payload_XXXXXX";
  // mkstemp replaces the X's to make a unique file; the descriptor is closed because the file is
  // written through ofstream.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // The newline makes this body differ from kBody, which the tampering check at the end relies on.
  const std::string body = kBody + "\n";  // the bytes exactly, trailing newline included
  std::ofstream(path, std::ios::binary) << body;
  // The real clock is used because the script signs with this timestamp and verification uses
  // system_clock::now(), keeping the age well inside the 300 s tolerance.
  int64_t now = std::chrono::duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  // The script gets the secret and timestamp as arguments and the body on standard input, and
  // prints the header as its first line.
  std::string cmd =
      "cd '" + dir + "' && node sign.js '" + kSecret + "' " + std::to_string(now) + " < " + path;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512] = {};
  // Reads at most one line; if the script prints nothing, header stays empty.
  std::string header = fgets(buf, sizeof buf, p) ? buf : "";
  // pclose waits for the script to exit, so the temporary file is removed only after it has been
  // read.
  int status = pclose(p);
  std::remove(path);
  ASSERT_EQ(status, 0) << "node tests/node/sign.js failed (is node_modules installed?)";
  while (!header.empty() && header.back() == '\n') header.pop_back();
  // Checking the header's shape first gives a clearer failure than construct_event would.
  ASSERT_TRUE(header.starts_with("t=" + std::to_string(now) + ",v1=")) << header;

  auto r = payment::construct_event(body, header, kSecret, system_clock::now());
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value.id, "evt_1");
  // Without the trailing newline, the same header no longer matches the body.
  auto tampered = payment::construct_event(kBody, header, kSecret, system_clock::now());
  EXPECT_EQ(tampered.err.text(), kNoValid);
}

// customer and subscription accept a string id, an expanded object carrying an id, null or
// absence; the last two give empty strings. Wrong types of id or known fields such as amount_total
// or livemode fail, as does any input that is not an object.
TEST(EventObjects, CheckoutSessionTakesIdsOrExpandedObjects) {
  struct Case {
    std::string json;
    bool ok;
    payment::CheckoutSession want;
  } cases[] = {
      {R"({"id":"cs_1","customer":"cus_1","subscription":"sub_1"})",
       true,
       {"cs_1", "cus_1", "sub_1"}},
      {R"({"id":"cs_1","customer":{"id":"cus_2","object":"customer"},)"
       R"("subscription":{"id":"sub_2","status":"active"}})",
       true,
       {"cs_1", "cus_2", "sub_2"}},
      {R"({"id":"cs_1","customer":null,"subscription":null,)"
       R"("amount_total":900,"mode":"subscription"})",
       true,
       {"cs_1", "", ""}},
      {R"({"id":"cs_1"})", true, {"cs_1", "", ""}},
      {R"({})", true, {"", "", ""}},
      {R"({"id":"cs_1","customer":5})", false, {}},
      {R"({"id":"cs_1","subscription":["sub_1"]})", false, {}},
      {R"({"id":"cs_1","customer":{"id":7}})", false, {}},
      {R"({"id":9})", false, {}},
      {R"({"id":"cs_1","amount_total":"9.00"})", false, {}},
      {R"({"id":"cs_1","livemode":"false"})", false, {}},
      {"null", false, {}},
      {"[]", false, {}},
      {"\"cs_1\"", false, {}},
      {"{", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // The parse_json error is ignored, so the "{" and "" cases must fail inside
    // parse_checkout_session on whatever value parse_json returned.
    auto r = payment::parse_checkout_session(payment::parse_json(c.json).value);
    EXPECT_EQ(!r.err, c.ok) << r.err.text();
    // Checked even for failures: a rejected session must leave every field empty.
    EXPECT_EQ(r.value.id, c.want.id);
    EXPECT_EQ(r.value.customer, c.want.customer);
    EXPECT_EQ(r.value.subscription, c.want.subscription);
  }
}

TEST(EventObjects, OtherObjectsAreCheckedForTheirShape) {
  struct Case {
    std::string json;
    // Each validator returns a base::Error that is false on success, hence the negation below.
    base::Error (*check)(const boost::json::value&);
    bool ok;
  } cases[] = {
      {R"({"id":"pi_1","object":"payment_intent","amount":900,"currency":"eur"})",
       payment::validate_payment_intent, true},
      {R"({"id":"pi_1","amount":"900"})", payment::validate_payment_intent, false},
      {R"({"id":"pi_1","amount":9.5})", payment::validate_payment_intent, false},
      {R"({"id":5})", payment::validate_payment_intent, false},
      {R"({"id":"pm_1","type":"card","card":{"brand":"visa"}})", payment::validate_payment_method,
       true},
      {R"({"id":"pm_1","card":"visa"})", payment::validate_payment_method, false},
      {R"({"id":"seti_1","status":"succeeded","customer":{"id":"cus_1"}})",
       payment::validate_setup_intent, true},
      {R"({"id":"seti_1","status":1})", payment::validate_setup_intent, false},
      {"null", payment::validate_setup_intent, false},
      {"[]", payment::validate_payment_method, false},
  };
  for (const auto& c : cases) {
    // The ok flag must agree with the error being absent; "amount":9.5 fails, so amounts must be
    // integers.
    EXPECT_EQ(!c.check(payment::parse_json(c.json).value), c.ok) << c.json;
  }
  // An empty items object is accepted; only id and status are read back.
  auto sub = payment::parse_subscription_object(payment::parse_json(R"({"id":"sub_1","status":"active","items":{}})").value);
  EXPECT_FALSE(sub.err);
  EXPECT_EQ(sub.value.id, "sub_1");
  EXPECT_EQ(sub.value.status, "active");
  EXPECT_TRUE(payment::parse_subscription_object(payment::parse_json(R"({"id":"sub_1","status":2})").value).err);
}

}  // namespace
