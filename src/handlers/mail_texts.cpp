/*
 * Builds each mail the site sends. Every builder first writes the full built-in subject and body.
 * It then gathers the same facts (site name, base URL, link, names, dates) as template values and
 * sections. apply_mail_template then replaces the text from ui/mail/<kind>.txt, or keeps the
 * built-in text when that template cannot be used. mail_kinds lists the template names checked at
 * start-up.
 */
#include "handlers/mail_texts.h"

#include "handlers/mail_templates.h"
#include "handlers/security_notice_texts.h"
#include "handlers/site_name.h"

namespace handlers {
namespace {

// The token is appended as given, not escaped, so it must already be safe in a URL; link("B",
// "/reset", "T") gives "B/reset?token=T".
std::string link(std::string_view baseurl, std::string_view path, std::string_view token) {
  return std::string(baseurl) + std::string(path) + "?token=" + std::string(token);
}

std::string s(std::string_view v) { return std::string(v); }

std::string greeting(std::string_view firstname) {
  // "Ann" gives "Hello Ann,\n\n"; an empty name gives "Hello,\n\n".
  return firstname.empty() ? std::string("Hello,\n\n") : "Hello " + s(firstname) + ",\n\n";
}

// The values every mail template has: the site's name and address.
MailValues site_values(std::string_view baseurl) {
  MailValues v;
  // Every template can use {{SiteName}} and {{BaseURL}}.
  v.values = {{"SiteName", site_name()}, {"BaseURL", s(baseurl)}};
  return v;
}

// Firstname, and the section of the same name when there is one.
void add_firstname(MailValues& v, std::string_view firstname) {
  v.values.emplace_back("Firstname", s(firstname));
  // The value is always set, but the section is shown only for a non-empty name, so a template can
  // put its greeting inside {{#Firstname}}...{{/Firstname}}.
  if (!firstname.empty()) v.sections.emplace_back("Firstname");
}

}  // namespace

// Only the kinds listed here are checked at start-up: a new mail kind or notice kind left out is
// still used at send time but not checked early.
std::vector<std::string> mail_kinds() {
  std::vector<std::string> kinds = {kResetMailKind, kVerifyMailKind, kNoticeMailKind, kPaymentFailedMailKind,
                                    kTrialEndsMailKind};
  for (NoticeKind k : {NoticeKind::new_browser_sign_in, NoticeKind::password_changed, NoticeKind::password_reset,
                       NoticeKind::second_factor_on, NoticeKind::second_factor_off, NoticeKind::recovery_codes_used,
                       NoticeKind::recovery_codes_renewed, NoticeKind::passkey_added, NoticeKind::sign_in_limit})
    kinds.push_back(notice_kind_name(k));
  return kinds;
}

mail::OutgoingMail reset_mail(std::string_view baseurl, std::string_view to, std::string_view token) {
  mail::OutgoingMail m;
  m.recipient = s(to);
  m.kind = kResetMailKind;
  m.subject = "Reset your " + site_name() + " password";
  // The built-in text must be in place before apply_mail_template, which keeps it when the
  // template fails.
  m.body = "Hello,\n\n"
           "someone, probably you, asked to reset the password of your account at " + site_name() + " (" +
           s(baseurl) + ").\n\n"
           "To choose a new password, open this link within 60 minutes:\n\n" +
           link(baseurl, "/reset", token) +
           "\n\n"
           "The link works once. If you did not ask for it, ignore this mail: your password stays as it is.\n\n"
           "-- \n" + site_name() + "\n";
  MailValues v = site_values(baseurl);
  // The template gets the same link the built-in text holds.
  v.values.emplace_back("Link", link(baseurl, "/reset", token));
  apply_mail_template(m, v);
  return m;
}

mail::OutgoingMail verify_mail(std::string_view baseurl, std::string_view to, std::string_view token,
                               bool changing) {
  mail::OutgoingMail m;
  m.recipient = s(to);
  m.kind = kVerifyMailKind;
  m.subject = "Confirm your e-mail address at " + site_name();
  // Picks the sentence for registering or for changing an address.
  std::string why = changing ? "This address was entered as the new address of an account at "
                             : "This address was given when an account was created at ";
  m.body = "Hello,\n\n" + why + site_name() + " (" + s(baseurl) + ").\n\n" +
           "To confirm that it is yours, open this link within 24 hours:\n\n" + link(baseurl, "/verify", token) +
           "\n\n"
           "If this was not you, ignore this mail: nothing changes.\n\n"
           "-- \n" + site_name() + "\n";
  MailValues v = site_values(baseurl);
  v.values.emplace_back("Link", link(baseurl, "/verify", token));
  // Exactly one of the sections Changing and Registering is shown, matching the built-in sentence.
  v.sections.emplace_back(changing ? "Changing" : "Registering");
  apply_mail_template(m, v);
  return m;
}

mail::OutgoingMail email_change_notice(std::string_view baseurl, std::string_view old_to,
                                       std::string_view new_address) {
  mail::OutgoingMail m;
  // This notice goes to the old address, not to new_address.
  m.recipient = s(old_to);
  m.kind = kNoticeMailKind;
  m.subject = "Your " + site_name() + " address is being changed";
  m.body = "Hello,\n\n"
           "your account at " + site_name() + " (" + s(baseurl) + ") asked to use a new e-mail address:\n\n" +
           s(new_address) +
           "\n\n"
           "It takes effect once the link sent there is opened. If this was not you, sign in and change "
           "your password, or ask for a password reset at " + s(baseurl) + "/forgot.\n\n"
           "-- \n" + site_name() + "\n";
  MailValues v = site_values(baseurl);
  // The new address is shown in the mail as given.
  v.values.emplace_back("NewAddress", s(new_address));
  apply_mail_template(m, v);
  return m;
}

mail::OutgoingMail payment_failed_mail(std::string_view baseurl, std::string_view to, std::string_view firstname) {
  mail::OutgoingMail m;
  m.recipient = s(to);
  m.kind = kPaymentFailedMailKind;
  m.subject = "Your " + site_name() + " payment failed";
  m.body = greeting(firstname) +
           "your payment failed: the last payment for your membership at " + site_name() + " (" + s(baseurl) +
           ") did not go through.\n\n"
           "Please update your payment method here:\n\n" + s(baseurl) + "/managebilling" +
           "\n\n"
           "You keep your access while the payment is tried again over the next days. Once it goes through, "
           "nothing else is needed.\n\n"
           "-- \n" + site_name() + "\n";
  MailValues v = site_values(baseurl);
  add_firstname(v, firstname);
  apply_mail_template(m, v);
  return m;
}

mail::OutgoingMail trial_ends_mail(std::string_view baseurl, std::string_view to, std::string_view firstname,
                                   std::string_view date) {
  mail::OutgoingMail m;
  m.recipient = s(to);
  m.kind = kTrialEndsMailKind;
  // "15 January 2030" gives "on 15 January 2030"; an empty date gives "soon". Subject and body
  // share it.
  std::string when = date.empty() ? std::string("soon") : "on " + s(date);
  m.subject = "Your " + site_name() + " trial ends " + when;
  m.body = greeting(firstname) +
           "your trial ends " + when + ". Your membership at " + site_name() + " (" + s(baseurl) +
           ") then goes on, and the payment method you gave is charged for your plan.\n\n"
           "To check your payment method, change your plan or cancel before then, open the billing portal:\n\n" +
           s(baseurl) + "/managebilling" +
           "\n\n"
           "-- \n" + site_name() + "\n";
  MailValues v = site_values(baseurl);
  add_firstname(v, firstname);
  v.values.emplace_back("Date", s(date));
  // Date is set even when empty, and exactly one of the sections Date and NoDate is shown, so a
  // template can word both cases.
  v.sections.emplace_back(date.empty() ? "NoDate" : "Date");
  apply_mail_template(m, v);
  return m;
}

}  // namespace handlers
