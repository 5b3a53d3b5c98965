#pragma once
// What the two-step sign-in card and pages show, as part of TemplateData. The names the pages
// see are listed with fill_second_factor_names (second_factor_data.cpp) and in README.

#include <cstdint>
#include <string>
#include <vector>

namespace ctemplate {
class TemplateDictionary;
}

namespace handlers {

struct SecondFactorPage {
  // The account's state was read: the card shows TwoFactorOn or TwoFactorOff.
  bool known = false;
  bool totp_on = false;
  // Passkeys are the account's only second factor: its recovery codes are shown and renewed
  // without the authenticator's card.
  bool passkey_only = false;
  int32_t recovery_codes_left = 0;
  // Enrolment: the new key in base32 (in groups of four), its otpauth:// URI, and its QR code
  // (modules per side with the quiet zone, and the SVG path of the dark modules).
  std::string key_text;
  std::string uri;
  int qr_view = 0;
  std::string qr_path;
  // Why the authenticator cannot be turned on: no SECRETS_KEY on this site, or the address is
  // not confirmed.
  bool unavailable = false;
  bool needs_verified_email = false;
  // New recovery codes, shown once.
  std::vector<std::string> recovery_codes;
};

// Sets the names of data (when known): sections TwoFactorOn (an authenticator), PasskeyOnlyFactor
// (passkeys and no authenticator) or TwoFactorOff (no second factor), RecoveryCodesLeft (value and section, with RecoveryCodesNone
// when none is left while a second factor is on), TwoFactorEnrol with
// TotpKey, TotpUri, QrView, QrPath; TwoFactorUnavailable; TwoFactorNeedsVerifiedEmail;
// RecoveryCodes (a section per code, RecoveryCode) with RecoveryCodesText (all, space-separated).
void fill_second_factor_names(ctemplate::TemplateDictionary& dict, const SecondFactorPage& data);

}  // namespace handlers
