// The activity record's words: the texts of the stored kinds.

#include <gtest/gtest.h>

#include "models/activity.h"

namespace {

// Each listed kind must have a stored name other than "unknown", and text looked up by that name
// must differ from the name. An unknown name such as "made_up" comes back unchanged, so the
// inequality shows that each name has its own words.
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
