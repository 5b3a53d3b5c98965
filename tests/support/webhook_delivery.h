#pragma once
// Event deliveries as the payment service makes them, for tests: the event's JSON, its
// "Stripe-Signature" header and the POST to a server's "/webhook".

#include <cstdint>
#include <string>

#include "support/http_client.h"
#include "support/server_process.h"

namespace testsupport {

// {"id":id,"object":"event","api_version":"2024-04-10","created":created,"type":type,
//  "data":{"object":object}} with object as given (JSON text).
std::string event_json(const std::string& id, const std::string& type, const std::string& object,
                       int64_t created = 1797307500);

// "t=<now>,v1=<HMAC-SHA256 of "<now>.<body>" with secret>".
std::string signature_header(const std::string& body, const std::string& secret);

// POSTs body, signed with secret, to server's "/webhook".
HttpReply deliver_event(const ServerProcess& server, const std::string& body, const std::string& secret);

}  // namespace testsupport
