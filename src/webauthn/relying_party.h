#pragma once
// The site as WebAuthn names it: its origin ("https://example.com") and its relying party id
// (the host, "example.com"), both taken from the site's base address.

#include <string>
#include <string_view>

#include "base/error.h"

namespace webauthn {

struct RelyingParty {
  std::string origin;  // scheme://host[:port], as a browser serializes it
  std::string id;      // the host, lower case
  std::string name;    // shown by the authenticator
};

// From a base address "http(s)://host[:port][/...]". Fails for another scheme or no host.
base::Result<RelyingParty> relying_party_from_baseurl(std::string_view baseurl, std::string name = "Members");

}  // namespace webauthn
