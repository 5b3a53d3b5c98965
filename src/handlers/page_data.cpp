#include "handlers/page_data.h"

#include <algorithm>
#include <cstring>  // before ctemplate, whose headers use strlen undeclared
#include <string>
#include <utility>

#include <ctemplate/template_dictionary.h>

#include "handlers/page_cache.h"
#include "handlers/render.h"
#include "handlers/second_factor_data.h"
#include "handlers/site_name.h"
#include "handlers/subscription_view.h"
#include "handlers/template_names.h"

namespace handlers {
namespace {

// "2026-12-15 04:05 UTC"; empty for the zero time, which stands for "no account".
std::string readable_utc(std::chrono::system_clock::time_point t) {
  return utc_text(t, "%Y-%m-%d %H:%M UTC");
}

// Whether a form error key can form part of a template name (FormErrors_<key>).
bool is_name_part(std::string_view key) {
  if (key.empty() || key.size() > 64) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

void set(ctemplate::TemplateDictionary& dict, const ctemplate::TemplateString& name, std::string_view value) {
  dict.SetValue(name, ctemplate::TemplateString(value.data(), value.size()));
}

// The passkeys card of the account page: a section per passkey, the messages of its rejected
// form at the passkey they belong to.
void fill_passkeys(ctemplate::TemplateDictionary& dict, const TemplateData& data) {
  if (data.passkey_second_factor) dict.ShowSection(kTpl_PasskeySecondFactor);
  if (!data.passkeys_listed) {
    dict.ShowSection(kTpl_PasskeysNotListed);
    return;
  }
  dict.ShowSection(kTpl_PasskeysListed);
  if (data.passkeys.empty()) dict.ShowSection(kTpl_NoPasskeys);
  for (const PasskeyRow& p : data.passkeys) {
    ctemplate::TemplateDictionary* row = dict.AddSectionDictionary(kTpl_Passkeys);
    set(*row, kTpl_Passkey_ID, std::to_string(p.id));
    set(*row, kTpl_Passkey_Name, p.name);
    set(*row, kTpl_Passkey_Created, p.created);
    set(*row, kTpl_Passkey_LastUsed, p.last_used);
    row->ShowSection(p.last_used.empty() ? kTpl_Passkey_NeverUsed : kTpl_Passkey_LastUsed);
    if (p.id != 0 && p.id == data.passkey_error_id) {
      for (auto [field, name] : {std::pair{"passkey_name", kTpl_Passkey_NameError},
                                 std::pair{"passkey_password", kTpl_Passkey_PasswordError}}) {
        auto it = data.form_errors.find(field);
        if (it == data.form_errors.end()) continue;
        set(*row, name, it->second);
        row->ShowSection(name);
      }
    }
  }
}

// The subscription in words (subscription_view.h), and what takes the place of payments that
// cannot work now.
void fill_subscription_view(ctemplate::TemplateDictionary& dict, const TemplateData& data) {
  SubscriptionView view = describe_subscription(data);
  set(dict, kTpl_SubscriptionState, readable_status(data));
  set(dict, kTpl_SubscriptionBadge, view.badge);
  set(dict, kTpl_SubscriptionTone, view.tone);
  set(dict, kTpl_SubscriptionHeadline, view.headline);
  set(dict, kTpl_SubscriptionAdvice, view.advice);
  set(dict, kTpl_PortalLabel, view.portal_label);
  if (view.offer_subscribe) dict.ShowSection(kTpl_OfferSubscribe);
  if (view.offer_portal) {
    dict.ShowSection(kTpl_OfferPortal);
    dict.ShowSection(view.portal_urgent ? kTpl_PortalUrgent : kTpl_PortalCalm);
  }
  set(dict, kTpl_PaymentsNotice, data.payments_notice);
  if (!data.payments_notice.empty()) dict.ShowSection(kTpl_PaymentsNotice);
  if (data.already_member) dict.ShowSection(kTpl_AlreadyMember);
}

// The names of the template contract (template_names.h), set in one dictionary. ctemplate
// include dictionaries do not inherit their parent's values, so the base file's dictionary and
// the page's include dictionary are each filled with this.
void fill_names(ctemplate::TemplateDictionary& dict, const TemplateData& data) {
  set(dict, kTpl_AuthenticatedUser, std::to_string(data.authenticated_user));
  dict.ShowSection(data.authenticated_user != 0 ? kTpl_SignedIn : kTpl_SignedOut);

  const models::Account& a = data.account;
  set(dict, kTpl_Account_ID, std::to_string(a.id));
  set(dict, kTpl_Account_Username, a.username);
  set(dict, kTpl_Account_Color, std::to_string(a.color));
  set(dict, kTpl_Account_Firstname, a.firstname);
  set(dict, kTpl_Account_Lastname, a.lastname);
  set(dict, kTpl_Account_Email, a.email);
  set(dict, kTpl_Account_Created, readable_utc(a.created));
  set(dict, kTpl_Account_StripeID, a.stripe_id);

  set(dict, kTpl_ClientSecret, data.client_secret);
  // ctemplate cannot test a value, so the subscription page learns from a section whether the
  // payment service gave a secret.
  if (data.payments_off)
    dict.ShowSection(kTpl_PaymentsOff);
  else if (!data.client_secret.empty())
    dict.ShowSection(kTpl_ClientSecret);
  else if (data.payments_notice.empty() && !data.already_member)  // else a notice says why
    dict.ShowSection(kTpl_NoClientSecret);
  dict.ShowSection(data.active_subscription ? kTpl_ActiveSubscription : kTpl_NoActiveSubscription);

  bool any_error = false;
  for (const auto& [key, message] : data.form_errors) {
    if (message.empty() || !is_name_part(key)) continue;
    std::string name = "FormErrors_" + key;
    set(dict, name.c_str(), message);
    dict.ShowSection(name);
    any_error = true;
  }
  if (any_error) dict.ShowSection(kTpl_FormErrors);
  // A message about the whole form is at the top already; one under a field is announced there.
  bool field_error = std::any_of(data.form_errors.begin(), data.form_errors.end(),
                                 [](const auto& e) { return e.first != "generic" && !e.second.empty(); });
  if (field_error && !data.RejectedForm.empty()) {
    set(dict, kTpl_RejectedForm, data.RejectedForm);
    dict.ShowSection(kTpl_RejectedForm);
  }
  if (is_name_part(data.Focus)) dict.ShowSection(("Focus_" + data.Focus).c_str());

  for (const auto& [key, typed] : data.form) {
    if (!is_name_part(key)) continue;
    std::string name = "Form_" + key;
    set(dict, name.c_str(), typed);
  }
  set(dict, kTpl_Flash, data.flash);
  if (!data.flash.empty()) dict.ShowSection(kTpl_Flash);
  set(dict, kTpl_Token, data.token);
  if (!data.token.empty()) dict.ShowSection(kTpl_Token);

  // The address: verified, waiting for its link, and an address change waiting for its link.
  if (!a.email.empty()) dict.ShowSection(a.email_verified ? kTpl_EmailVerified : kTpl_EmailUnverified);
  set(dict, kTpl_PendingEmail, a.pending_email);
  if (!a.pending_email.empty()) dict.ShowSection(kTpl_EmailPending);
  // An address waits for its link: the pending one, else one not confirmed yet.
  if (!a.pending_email.empty() || (!a.email.empty() && !a.email_verified)) dict.ShowSection(kTpl_SendLinkAgain);

  set(dict, kTpl_SubscriptionStatus, data.subscription_status);
  dict.ShowSection(data.subscription_status.empty() ? kTpl_NoSubscription : kTpl_Subscription);
  // Each of these shows as a section of its own name when it has a value.
  for (auto [name, value] : {std::pair{kTpl_Plan, &data.plan}, std::pair{kTpl_RenewsOn, &data.renews_on},
                             std::pair{kTpl_EndsOn, &data.ends_on}}) {
    set(dict, name, *value);
    if (!value->empty()) dict.ShowSection(name);
  }
  if (data.cancel_at_period_end) dict.ShowSection(kTpl_CancelAtPeriodEnd);
  set(dict, kTpl_Heading, data.heading);
  set(dict, kTpl_Message, data.message);
  fill_subscription_view(dict, data);

  fill_passkeys(dict, data);
  for (const auto& [name, value] : data.values) {
    if (!is_name_part(name)) continue;
    set(dict, name.c_str(), value);
    if (!value.empty()) dict.ShowSection(name.c_str());
  }
  for (const auto& [name, rows] : data.lists) {
    if (!is_name_part(name)) continue;
    for (const auto& row : rows) {
      ctemplate::TemplateDictionary* entry = dict.AddSectionDictionary(name.c_str());
      for (const auto& [key, value] : row) {
        if (!is_name_part(key)) continue;
        set(*entry, key.c_str(), value);
        if (!value.empty()) entry->ShowSection(key.c_str());
      }
    }
  }

  for (const Price& p : data.prices) {
    ctemplate::TemplateDictionary* entry = dict.AddSectionDictionary(kTpl_Prices);
    set(*entry, kTpl_Price_ID, p.id);
    set(*entry, kTpl_Price_Nickname, p.nickname);
    set(*entry, kTpl_Price_UnitAmount, std::to_string(p.unit_amount));
    set(*entry, kTpl_Price_Currency, p.currency);
  }
  fill_second_factor_names(dict, data.second_factor);
  if (data.sign_ins_listed) dict.ShowSection(kTpl_SignInsListed);
  for (const models::SignInRecord& s : data.sign_ins) {
    ctemplate::TemplateDictionary* entry = dict.AddSectionDictionary(kTpl_SignIns);
    set(*entry, kTpl_SignIn_ID, s.id);
    set(*entry, kTpl_SignIn_Browser, s.browser.empty() ? "Unknown browser" : s.browser);
    set(*entry, kTpl_SignIn_Address, s.address.empty() ? "unknown" : s.address);
    set(*entry, kTpl_SignIn_Created, readable_utc(s.created));
    set(*entry, kTpl_SignIn_LastSeen, readable_utc(s.last_seen));
    entry->ShowSection(s.id == data.current_sign_in ? kTpl_SignIn_Current : kTpl_SignIn_Other);
    if (s.second_factor) entry->ShowSection(kTpl_SignIn_SecondFactor);
  }
}

// The <title> of a page file: its own words, then the site's name.
std::string page_title(std::string_view page_file) {
  static constexpr std::pair<std::string_view, std::string_view> titles[] = {
      {"login.html", "Sign in"},
      {"logout.html", "Sign out"},
      {"register.html", "Create an account"},
      {"account.html", "Your account"},
      {"subscribe_stripe.html", "Membership plans"},
      {"forgot.html", "Forgot your password?"},
      {"reset.html", "Choose a new password"},
      {"verify.html", "Confirm your address"},
      {"two_factor.html", "Two-step sign-in"},
      {"recovery_codes.html", "Your recovery codes"},
      {"second_factor.html", "Enter your code"},
  };
  size_t slash = page_file.rfind('/');
  std::string_view base = slash == std::string_view::npos ? page_file : page_file.substr(slash + 1);
  for (const auto& [file, title] : titles)
    if (file == base) return std::string(title) + " · " + site_name();
  return site_name();
}

// The <meta name="description"> of a page file: what a search result says of the page.
std::string page_description(std::string_view page_file) {
  static constexpr std::pair<std::string_view, std::string_view> descriptions[] = {
      {"index.html", "A members' site: create an account, choose a membership and manage your billing in one place."},
      {"login.html", "Sign in to your members' account with your username and password."},
      {"logout.html", "Sign out of your members' account on this device or on every device."},
      {"register.html", "Create a members' account: choose a username and a password, and add your email address."},
      {"account.html", "Your members' account: your details, membership, billing, password and email address."},
      {"subscribe_stripe.html", "Choose a membership plan and pay securely with Stripe."},
      {"forgot.html", "Forgot your password? Get a link by email to choose a new one."},
      {"reset.html", "Choose a new password for your members' account."},
      {"verify.html", "Confirm the email address of your members' account."},
      {"two_factor.html", "Turn two-step sign-in with an authenticator app on or off for your members' account."},
      {"recovery_codes.html", "The recovery codes of your members' account: each signs you in once without your app."},
      {"second_factor.html", "Finish signing in with a code from your authenticator app or a recovery code."},
  };
  size_t slash = page_file.rfind('/');
  std::string_view base = slash == std::string_view::npos ? page_file : page_file.substr(slash + 1);
  for (const auto& [file, description] : descriptions)
    if (file == base) return std::string(description);
  return "A members' site: create an account, choose a membership and manage your billing in one place.";
}

}  // namespace

void fill_page_data(ctemplate::TemplateDictionary& dict, const TemplateData& data, std::string_view page_file) {
  fill_names(dict, data);
  set(dict, kTpl_Title, data.heading.empty() ? page_title(page_file) : data.heading + " · " + site_name());
  set(dict, kTpl_Description, page_description(page_file));
  set(dict, kTpl_SiteName, site_name());
  ctemplate::TemplateDictionary* page = dict.AddIncludeDictionary(kTpl_PAGE);
  page->SetFilename(page_key);
  fill_names(*page, data);
  set(*page, kTpl_SiteName, site_name());
}

}  // namespace handlers
