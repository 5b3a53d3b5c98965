#include "handlers/browser_name.h"

#include <array>
#include <utility>

namespace handlers {
namespace {

using Rule = std::pair<std::string_view, std::string_view>;  // a token in the header, the name it gives

// The first rule whose token the header holds names the browser. Browsers built on another
// one name that one too ("Chrome/... Edg/..."), so the more particular come first.
constexpr std::array kBrowsers = {
    Rule{"Edg/", "Edge"},          Rule{"EdgA/", "Edge"},
    Rule{"EdgiOS/", "Edge"},       Rule{"OPR/", "Opera"},
    Rule{"Opera", "Opera"},        Rule{"SamsungBrowser/", "Samsung Internet"},
    Rule{"Vivaldi/", "Vivaldi"},   Rule{"YaBrowser/", "Yandex Browser"},
    Rule{"FxiOS/", "Firefox"},     Rule{"Firefox/", "Firefox"},
    Rule{"CriOS/", "Chrome"},      Rule{"HeadlessChrome/", "Chrome"},
    Rule{"Chromium/", "Chromium"}, Rule{"Chrome/", "Chrome"},
    Rule{"Version/", "Safari"},    Rule{"curl/", "curl"},
    Rule{"Wget/", "Wget"},
};

constexpr std::array kSystems = {
    Rule{"iPhone", "iPhone"},  Rule{"iPad", "iPad"},      Rule{"iPod", "iPod"},
    Rule{"Android", "Android"}, Rule{"CrOS", "ChromeOS"}, Rule{"Windows", "Windows"},
    Rule{"Macintosh", "macOS"}, Rule{"Mac OS X", "macOS"}, Rule{"Linux", "Linux"},
    Rule{"FreeBSD", "FreeBSD"}, Rule{"OpenBSD", "OpenBSD"},
};

template <size_t N>
std::string_view first_match(std::string_view text, const std::array<Rule, N>& rules) {
  for (const auto& [token, name] : rules)
    if (text.find(token) != std::string_view::npos) return name;
  return {};
}

}  // namespace

std::string browser_name(std::string_view user_agent) {
  std::string_view ua = user_agent.substr(0, kMaxUserAgentLooked);
  std::string_view browser = first_match(ua, kBrowsers);
  // Safari says "Safari/" and "Version/"; other WebKit views say only one of them.
  if (browser == "Safari" && ua.find("Safari/") == std::string_view::npos) browser = {};
  std::string_view system = first_match(ua, kSystems);
  std::string out;
  if (!browser.empty() && !system.empty()) {
    out = std::string(browser) + " on " + std::string(system);
  } else if (!browser.empty()) {
    out = browser;
  } else if (!system.empty()) {
    out = "A browser on " + std::string(system);
  } else {
    out = "Unknown browser";
  }
  if (out.size() > kMaxBrowserName) out.resize(kMaxBrowserName);
  return out;
}

}  // namespace handlers
