#pragma once
// The site's name (the setting SITE_NAME) as the pages and mails show it: in every page's title
// and header, and in the subject, words and signature of every mail. It is handed over once at
// start-up, from App::site_name, before any request or mail is handled, and only read after
// that; until then (and in programs that never set it) it is the default.

#include <cstddef>
#include <string>
#include <string_view>

namespace handlers {

inline constexpr std::string_view kDefaultSiteName = "Members";
// The longest name accepted, in characters.
inline constexpr size_t kMaxSiteNameChars = 60;

// Empty when name can be the site's name: 1..kMaxSiteNameChars characters of UTF-8, no control
// character, not only spaces. Else what is wrong with it, as a sentence.
std::string site_name_problem(std::string_view name);

// Sets the name pages and mails show. Call once at start-up, before the server and the mail
// sender run; later calls change nothing and return false.
// REQUIRES: site_name_problem(name) is empty.
bool set_site_name(std::string name);

// The name set at start-up, or kDefaultSiteName.
const std::string& site_name();

}  // namespace handlers
