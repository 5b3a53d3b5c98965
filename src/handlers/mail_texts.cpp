#include "handlers/mail_texts.h"

namespace handlers {
namespace {

constexpr std::string_view kSite = "Members";

std::string link(std::string_view baseurl, std::string_view path, std::string_view token) {
  return std::string(baseurl) + std::string(path) + "?token=" + std::string(token);
}

std::string s(std::string_view v) { return std::string(v); }

}  // namespace

mail::OutgoingMail reset_mail(std::string_view baseurl, std::string_view to, std::string_view token) {
  mail::OutgoingMail m;
  m.recipient = s(to);
  m.kind = kResetMailKind;
  m.subject = "Reset your " + s(kSite) + " password";
  m.body = "Hello,\n\n"
           "someone, probably you, asked to reset the password of your account at " + s(kSite) + " (" +
           s(baseurl) + ").\n\n"
           "To choose a new password, open this link within 60 minutes:\n\n" +
           link(baseurl, "/reset", token) +
           "\n\n"
           "The link works once. If you did not ask for it, ignore this mail: your password stays as it is.\n\n"
           "-- \n" + s(kSite) + "\n";
  return m;
}

mail::OutgoingMail verify_mail(std::string_view baseurl, std::string_view to, std::string_view token,
                               bool changing) {
  mail::OutgoingMail m;
  m.recipient = s(to);
  m.kind = kVerifyMailKind;
  m.subject = "Confirm your e-mail address at " + s(kSite);
  std::string why = changing ? "This address was entered as the new address of an account at "
                             : "This address was given when an account was created at ";
  m.body = "Hello,\n\n" + why + s(kSite) + " (" + s(baseurl) + ").\n\n" +
           "To confirm that it is yours, open this link within 24 hours:\n\n" + link(baseurl, "/verify", token) +
           "\n\n"
           "If this was not you, ignore this mail: nothing changes.\n\n"
           "-- \n" + s(kSite) + "\n";
  return m;
}

mail::OutgoingMail email_change_notice(std::string_view baseurl, std::string_view old_to,
                                       std::string_view new_address) {
  mail::OutgoingMail m;
  m.recipient = s(old_to);
  m.kind = kNoticeMailKind;
  m.subject = "Your " + s(kSite) + " address is being changed";
  m.body = "Hello,\n\n"
           "your account at " + s(kSite) + " (" + s(baseurl) + ") asked to use a new e-mail address:\n\n" +
           s(new_address) +
           "\n\n"
           "It takes effect once the link sent there is opened. If this was not you, sign in and change "
           "your password, or ask for a password reset at " + s(baseurl) + "/forgot.\n\n"
           "-- \n" + s(kSite) + "\n";
  return m;
}

}  // namespace handlers
