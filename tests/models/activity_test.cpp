// The activity record's words: the browser descriptions of User-Agent headers and the texts of
// the stored kinds.

#include <gtest/gtest.h>

#include "models/activity.h"

namespace {

TEST(ActivityBrowser, WellKnownBrowsersAndSystemsAreNamed) {
  struct Case {
    const char* user_agent;
    const char* described;
  } cases[] = {
      {"", ""},
      {"Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0", "Firefox on Linux"},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 "
       "Safari/537.36",
       "Chrome on Windows"},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 "
       "Safari/537.36 Edg/131.0.0.0",
       "Edge on Windows"},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 18_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
       "Version/18.1 Mobile/15E148 Safari/604.1",
       "Safari on iOS"},
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 14_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.1 "
       "Safari/605.1.15",
       "Safari on macOS"},
      {"Mozilla/5.0 (Linux; Android 14) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Mobile "
       "Safari/537.36",
       "Chrome on Android"},
      {"curl/8.5.0", "curl"},
      {"something else entirely", "Other browser"},
  };
  for (const Case& c : cases) EXPECT_EQ(models::activity_browser_description(c.user_agent), c.described) << c.user_agent;
  EXPECT_LE(models::activity_browser_description(std::string(5000, 'x')).size(), 80u);
}

TEST(ActivityKinds, EveryKindHasANameAndWords) {
  using K = models::ActivityKind;
  for (K kind : {K::sign_in_password, K::sign_in_second_factor, K::sign_in_passkey, K::sign_in_failed,
                 K::sign_in_limit_reached, K::sign_out, K::sign_out_everywhere, K::password_changed, K::password_reset,
                 K::email_change_requested, K::email_confirmed, K::second_factor_on, K::second_factor_off,
                 K::recovery_code_used, K::recovery_codes_renewed, K::passkey_added, K::passkey_removed,
                 K::account_disabled, K::account_enabled, K::admin_granted, K::admin_revoked,
                 K::admin_sent_verification, K::admin_sent_password_reset, K::admin_ended_sign_ins,
                 K::admin_removed_second_factors, K::admin_deleted_account, K::account_deleted}) {
    std::string_view name = models::activity_kind_name(kind);
    EXPECT_NE(name, "unknown");
    EXPECT_NE(models::activity_kind_text(name), name) << name;
  }
  EXPECT_EQ(models::activity_kind_text("made_up"), "made_up");
}

}  // namespace
