/*
 * Builds webhook deliveries the way Stripe sends them. event_json wraps an object in an event
 * envelope, signature_header signs "timestamp.body" with HMAC-SHA256, and deliver_event POSTs the
 * body with that header to the server's /webhook. The signature covers the exact bytes, so the
 * body must reach the server unchanged.
 */
#include "support/webhook_delivery.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>

namespace testsupport {

std::string event_json(const std::string& id, const std::string& type, const std::string& object, int64_t created) {
  // object is inserted as raw JSON, and id and type are placed between quotes without escaping.
  return R"({"id":")" + id + R"(","object":"event","api_version":"2024-04-10","created":)" +
         std::to_string(created) + R"(,"type":")" + type + R"(","data":{"object":)" + object + "}}";
}

std::string signature_header(const std::string& body, const std::string& secret) {
  // t is the current Unix time in seconds, taken again on each call.
  long long t = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                    .count();
  std::string signed_text = std::to_string(t) + "." + body;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(), mac, &len);
  static const char* digits = "0123456789abcdef";
  std::string hex;
  // Lower-case hex, two digits per byte. SHA-256 gives 32 bytes, so 64 characters.
  for (unsigned int i = 0; i < len; ++i) {
    hex += digits[mac[i] >> 4];
    hex += digits[mac[i] & 15];
  }
  return "t=" + std::to_string(t) + ",v1=" + hex;
}

HttpReply deliver_event(const ServerProcess& server, const std::string& body, const std::string& secret) {
  HttpRequest req;
  req.method = "POST";
  req.url = server.url("/webhook");
  req.body = body;
  // Each delivery is signed at send time, so repeated deliveries of one body carry different
  // headers.
  req.headers = {{"Content-Type", "application/json"}, {"Stripe-Signature", signature_header(body, secret)}};
  return fetch(req);
}

}  // namespace testsupport
