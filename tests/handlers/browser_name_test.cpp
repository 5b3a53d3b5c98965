// The short browser descriptions of the sign-in list and the notices, from real User-Agent
// headers and from hostile ones.

#include "handlers/browser_name.h"

#include <gtest/gtest.h>

#include <string>

namespace handlers {
namespace {

// Each row pairs a User-Agent with the exact text expected: one browser on several systems,
// headers that carry other browsers' tokens as well, command-line tools, and empty, bare or markup
// input falling back.
TEST(BrowserName, KnownBrowsersAndSystems) {
  struct Case {
    const char* user_agent;
    const char* name;
  };
  const Case cases[] = {
      {"Mozilla/5.0 (X11; Linux x86_64; rv:133.0) Gecko/20100101 Firefox/133.0", "Firefox on Linux"},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:133.0) Gecko/20100101 Firefox/133.0", "Firefox on Windows"},
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 14.7; rv:133.0) Gecko/20100101 Firefox/133.0", "Firefox on macOS"},
      {"Mozilla/5.0 (Android 14; Mobile; rv:133.0) Gecko/133.0 Firefox/133.0", "Firefox on Android"},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 18_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
       "FxiOS/133.0 Mobile/15E148 Safari/605.1.15",
       "Firefox on iPhone"},
      {"Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Mobile "
       "Safari/537.36",
       "Chrome on Android"},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 "
       "Safari/537.36",
       "Chrome on Windows"},
      {"Mozilla/5.0 (X11; CrOS x86_64 14541.0.0) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 "
       "Safari/537.36",
       "Chrome on ChromeOS"},
      {"Mozilla/5.0 (iPad; CPU OS 17_6 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) CriOS/131.0.6778.73 "
       "Mobile/15E148 Safari/604.1",
       "Chrome on iPad"},
      {"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) HeadlessChrome/131.0.0.0 "
       "Safari/537.36",
       "Chrome on Linux"},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 "
       "Safari/537.36 Edg/131.0.0.0",
       "Edge on Windows"},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 "
       "Safari/537.36 OPR/114.0.0.0",
       "Opera on Windows"},
      {"Mozilla/5.0 (Linux; Android 14; SM-S918B) AppleWebKit/537.36 (KHTML, like Gecko) "
       "SamsungBrowser/26.0 Chrome/122.0.0.0 Mobile Safari/537.36",
       "Samsung Internet on Android"},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 18_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
       "Version/18.1 Mobile/15E148 Safari/604.1",
       "Safari on iPhone"},
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.1 "
       "Safari/605.1.15",
       "Safari on macOS"},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 18_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
       "Mobile/15E148",
       "A browser on iPhone"},
      {"curl/8.5.0", "curl"},
      {"Wget/1.21.4", "Wget"},
      {"", "Unknown browser"},
      {"Mozilla/5.0", "Unknown browser"},
      {"<script>alert(1)</script>", "Unknown browser"},
  };
  // The header is printed on failure to show which row broke.
  for (const Case& c : cases) EXPECT_EQ(browser_name(c.user_agent), c.name) << c.user_agent;
}

TEST(BrowserName, OnlyTheHeadersStartIsReadAndTheAnswerIsShortPlainText) {
  // Exactly as long as the part looked at, so anything placed after it lies beyond what is read.
  std::string padded(kMaxUserAgentLooked, 'x');
  // A real browser and system after the padding are ignored, giving the fallback text.
  EXPECT_EQ(browser_name(padded + " Firefox/133.0 (Linux)"), "Unknown browser") << "past the part looked at";
  // The token at the start is found; with no system in the part looked at, the name has no "on"
  // part.
  EXPECT_EQ(browser_name("Firefox/1 " + padded), "Firefox");
  // Carriage return, line feed, a control byte, a 0xff byte and a 100000-character tail around
  // readable tokens still give the plain name.
  std::string nasty = "Firefox/1 \r\n\x01\xff Linux " + std::string(100000, 'L');
  std::string name = browser_name(nasty);
  EXPECT_EQ(name, "Firefox on Linux");
  // Every character of the answer is printable ASCII, from space to tilde.
  for (char c : name) EXPECT_TRUE(c >= ' ' && c <= '~');
  EXPECT_LE(name.size(), kMaxBrowserName);
}

}  // namespace
}  // namespace handlers
