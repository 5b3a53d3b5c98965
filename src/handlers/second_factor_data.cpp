/*
 * Fills a ctemplate dictionary from a SecondFactorPage. The macro declares one static template
 * name per field, and fill_second_factor_names shows sections and sets values from the page's
 * flags, adding one section dictionary per new recovery code.
 */
#include "handlers/second_factor_data.h"

#include <cstring>  // before ctemplate, whose headers use strlen undeclared

#include <ctemplate/template_dictionary.h>
#include <ctemplate/template_string.h>

namespace handlers {
namespace {

// Each use declares kTpl_<name>, whose text is the name itself; for example, kTpl_TotpKey holds
// "TotpKey".
#define SECOND_FACTOR_NAME(name) \
  static const ctemplate::StaticTemplateString kTpl_##name = STS_INIT(kTpl_##name, #name)
SECOND_FACTOR_NAME(TwoFactorOn);
SECOND_FACTOR_NAME(TwoFactorOff);
SECOND_FACTOR_NAME(PasskeyOnlyFactor);
SECOND_FACTOR_NAME(RecoveryCodesLeft);
SECOND_FACTOR_NAME(RecoveryCodesNone);
SECOND_FACTOR_NAME(TwoFactorEnrol);
SECOND_FACTOR_NAME(TotpKey);
SECOND_FACTOR_NAME(TotpUri);
SECOND_FACTOR_NAME(QrView);
SECOND_FACTOR_NAME(QrPath);
SECOND_FACTOR_NAME(TwoFactorUnavailable);
SECOND_FACTOR_NAME(TwoFactorNeedsVerifiedEmail);
SECOND_FACTOR_NAME(RecoveryCodes);
SECOND_FACTOR_NAME(RecoveryCode);
SECOND_FACTOR_NAME(RecoveryCodesText);
#undef SECOND_FACTOR_NAME

// Passes the value's data with its size, so the text is taken by length, not up to a NUL.
void set_text(ctemplate::TemplateDictionary& dict, const ctemplate::TemplateString& name, const std::string& value) {
  dict.SetValue(name, ctemplate::TemplateString(value.data(), value.size()));
}

}  // namespace

void fill_second_factor_names(ctemplate::TemplateDictionary& dict, const SecondFactorPage& data) {
  // Only a state that was read shows the factor sections. totp_on takes precedence, and
  // passkey_only shows neither On nor Off. For example, totp_on false, passkey_only true and 0
  // codes left show PasskeyOnlyFactor and RecoveryCodesNone.
  if (data.known) {
    if (data.totp_on) dict.ShowSection(kTpl_TwoFactorOn);
    else if (!data.passkey_only) dict.ShowSection(kTpl_TwoFactorOff);
    // The count is set as a value whenever the state is known; the section of the same name is
    // shown only with a second factor and at least one code left.
    set_text(dict, kTpl_RecoveryCodesLeft, std::to_string(data.recovery_codes_left));
    if (data.passkey_only) dict.ShowSection(kTpl_PasskeyOnlyFactor);
    if (data.totp_on || data.passkey_only)
      dict.ShowSection(data.recovery_codes_left > 0 ? kTpl_RecoveryCodesLeft : kTpl_RecoveryCodesNone);
  }
  // The enrolment fields appear only when a new key text was made.
  if (!data.key_text.empty()) {
    dict.ShowSection(kTpl_TwoFactorEnrol);
    set_text(dict, kTpl_TotpKey, data.key_text);
    set_text(dict, kTpl_TotpUri, data.uri);
    set_text(dict, kTpl_QrView, std::to_string(data.qr_view));
    set_text(dict, kTpl_QrPath, data.qr_path);
  }
  if (data.unavailable) dict.ShowSection(kTpl_TwoFactorUnavailable);
  if (data.needs_verified_email) dict.ShowSection(kTpl_TwoFactorNeedsVerifiedEmail);
  // The codes are joined with single spaces, so {"a", "b"} gives "a b"; the value is set even when
  // it is empty.
  std::string all;
  for (const std::string& code : data.recovery_codes) {
    ctemplate::TemplateDictionary* entry = dict.AddSectionDictionary(kTpl_RecoveryCodes);
    set_text(*entry, kTpl_RecoveryCode, code);
    all += (all.empty() ? "" : " ") + code;
  }
  set_text(dict, kTpl_RecoveryCodesText, all);
}

}  // namespace handlers
