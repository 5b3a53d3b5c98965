#pragma once
// A short description of a browser from its User-Agent header, for the list of sign-ins and the
// security notices: "Firefox on Linux", "Chrome on Android", "Safari on iPhone". Only the first
// kMaxUserAgentLooked bytes are looked at, and the answer is plain ASCII of at most
// kMaxBrowserName bytes: the header is the client's to write.

#include <cstddef>
#include <string>
#include <string_view>

namespace handlers {

inline constexpr size_t kMaxUserAgentLooked = 512;
inline constexpr size_t kMaxBrowserName = 64;

// "<browser> on <system>"; "<browser>", or "A browser on <system>", when only one is known; else
// "Unknown browser".
std::string browser_name(std::string_view user_agent);

}  // namespace handlers
