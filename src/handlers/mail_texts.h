#pragma once
// The words of the mails the site sends: plain text with the site's name, why the mail was sent,
// and the link. Every value put in comes from the site or has passed the address check. Each mail
// is its template ui/mail/<kind>.txt (mail_templates.h); the text built in here goes out when
// that template cannot be used.

#include <string>
#include <string_view>
#include <vector>

#include "mail/outbox.h"

namespace handlers {

// The kinds of mail, as the outbox records them.
inline constexpr const char* kResetMailKind = "password_reset";
inline constexpr const char* kVerifyMailKind = "verify_email";
inline constexpr const char* kNoticeMailKind = "email_change_notice";
inline constexpr const char* kPaymentFailedMailKind = "payment_failed";
inline constexpr const char* kTrialEndsMailKind = "trial_ends";

// Every kind of mail the site sends, the security notices' among them: the names of the mail
// templates (ui/mail/<kind>.txt).
std::vector<std::string> mail_kinds();

// The password reset link baseurl/reset?token=TOKEN, to address.
mail::OutgoingMail reset_mail(std::string_view baseurl, std::string_view to, std::string_view token);

// The verification link baseurl/verify?token=TOKEN for the address to, after registering
// (changing false) or asking to change to it (changing true).
mail::OutgoingMail verify_mail(std::string_view baseurl, std::string_view to, std::string_view token,
                               bool changing);

// The notice to the old address old_to that the account asked to use new_address instead.
mail::OutgoingMail email_change_notice(std::string_view baseurl, std::string_view old_to,
                                       std::string_view new_address);

// To the member whose payment failed: update the payment method at baseurl/managebilling.
// firstname may be empty.
mail::OutgoingMail payment_failed_mail(std::string_view baseurl, std::string_view to, std::string_view firstname);

// To the member whose trial ends on date ("15 January 2030"; empty when unknown).
mail::OutgoingMail trial_ends_mail(std::string_view baseurl, std::string_view to, std::string_view firstname,
                                   std::string_view date);

}  // namespace handlers
