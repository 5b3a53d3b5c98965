/*
 * Builds the plain-text mail for each kind of security notice. words() picks a subject, a sentence
 * on what happened and advice on what to do, all made from the site name and baseurl.
 * security_notice_mail() places them between a fixed greeting, the When/Address/Browser lines and
 * a signature, then passes the mail to apply_mail_template along with the same named values.
 * notice_kind_name() gives the name stored as the mail's kind.
 */
#include "handlers/security_notice_texts.h"

#include "handlers/mail_templates.h"
#include "handlers/render.h"
#include "handlers/site_name.h"
#include "models/sign_ins.h"

namespace handlers {
namespace {

// Copies a view into a std::string so that it can be joined with + to other strings.
std::string owned(std::string_view v) { return std::string(v); }

// The three parts of a notice that change with its kind; everything else in the body is the same
// for every kind.
struct Words {
  std::string subject;
  std::string what;    // what happened, as a sentence about "your account at Members (URL)"
  std::string to_do;   // what to do if it was not the member
};

// Each case joins fixed words with four pieces built below: site, account, reset and page. For
// example, with site name "S" and baseurl "B", account is "your account at S (B)", reset is "ask
// for a password reset at B/forgot" and page is "B/account".
Words words(NoticeKind kind, std::string_view baseurl) {
  const std::string& site = site_name();
  const std::string account = "your account at " + site + " (" + owned(baseurl) + ")";
  // Written as an instruction so that cases can append it after "or " or ", then " and still read
  // as one sentence.
  const std::string reset = "ask for a password reset at " + owned(baseurl) + "/forgot";
  const std::string page = owned(baseurl) + "/account";
  // The switch has no default, so every enumerator has to be named here. A NoticeKind added
  // without a case falls through to the empty Words below.
  switch (kind) {
    case NoticeKind::new_browser_sign_in:
      return {"New sign-in to your " + site + " account",
              "Someone signed in to " + account + " from a browser that had not signed in to it before.",
              "If this was you, there is nothing to do. If it was not, change your password at " + page +
                  " (this ends every other sign-in) or " + reset + "."};
    case NoticeKind::password_changed:
      return {"Your " + site + " password was changed",
              "The password of " + account + " was changed, and every other sign-in was ended.",
              "If this was you, there is nothing to do. If it was not, someone knows your password: " + reset +
                  " at once, which ends their sign-in."};
    case NoticeKind::password_reset:
      return {"Your " + site + " password was reset",
              "The password of " + account + " was reset with a link mailed to this address, and every sign-in "
              "was ended.",
              "If this was you, there is nothing to do. If it was not, someone can read your mail: secure your "
              "mail account first, then " + reset + "."};
    case NoticeKind::second_factor_on:
      return {"Two-step sign-in was turned on for your " + site + " account",
              "Two-step sign-in was turned on for " + account + ": signing in now asks for a second step.",
              "If this was you, keep your recovery codes somewhere safe. If it was not, " + reset +
                  " and look at the sign-ins listed at " + page + "."};
    case NoticeKind::second_factor_off:
      return {"Two-step sign-in was turned off for your " + site + " account",
              "Two-step sign-in was turned off for " + account + ": a password alone signs in now.",
              "If this was you, there is nothing to do. If it was not, change your password at " + page + " or " +
                  reset + ", then turn two-step sign-in on again."};
    case NoticeKind::recovery_codes_used:
      return {"A recovery code was used on your " + site + " account",
              "One of the recovery codes of " + account + " was used. It does not work again.",
              "If this was you, see how many codes are left at " + page + " and make new ones when few are. If it "
              "was not, someone has your password and a code: change your password and make new recovery codes "
              "at " + page + " at once, or " + reset + "."};
    case NoticeKind::recovery_codes_renewed:
      return {"New recovery codes were made for your " + site + " account",
              "A new set of recovery codes was made for " + account + "; the codes you had before no longer work.",
              "If this was you, keep the new codes somewhere safe. If it was not, change your password and make "
              "new codes at " + page + ", or " + reset + "."};
    case NoticeKind::passkey_added:
      return {"A passkey was added to your " + site + " account",
              "A passkey was added to " + account + ". It signs in without a password.",
              "If this was you, there is nothing to do. If it was not, remove the passkey and change your "
              "password at " + page + " at once, or " + reset + "."};
    case NoticeKind::sign_in_limit:
      return {"Someone tried to sign in to your " + site + " account",
              "Too many wrong passwords were tried for " + account + ", so signing in to it is paused for a "
              "while: someone tried to sign in; if it was not you, change your password.",
              "If it was you, wait a few minutes and try again, or " + reset + ". If it was not, change your "
              "password at " + page + " to one you use nowhere else."};
  }
  // Reached only for a value not named in the switch: the mail then has an empty subject and empty
  // sentences around the fixed lines.
  return {};
}

}  // namespace

// One fixed string per kind, recorded as the mail's kind by the outbox and the notice times, so
// changing one changes what is stored. The names do not all follow the enumerator spelling
// (recovery_codes_used gives "notice_recovery_code_used"). An unnamed value gives "notice".
std::string notice_kind_name(NoticeKind kind) {
  switch (kind) {
    case NoticeKind::new_browser_sign_in: return "notice_new_browser";
    case NoticeKind::password_changed: return "notice_password_changed";
    case NoticeKind::password_reset: return "notice_password_reset";
    case NoticeKind::second_factor_on: return "notice_second_factor_on";
    case NoticeKind::second_factor_off: return "notice_second_factor_off";
    case NoticeKind::recovery_codes_used: return "notice_recovery_code_used";
    case NoticeKind::recovery_codes_renewed: return "notice_recovery_codes_renewed";
    case NoticeKind::passkey_added: return "notice_passkey_added";
    case NoticeKind::sign_in_limit: return "notice_sign_in_limit";
  }
  return "notice";
}

mail::OutgoingMail security_notice_mail(NoticeKind kind, std::string_view baseurl,
                                        std::chrono::system_clock::time_point when, std::string_view address,
                                        std::string_view browser) {
  Words w = words(kind, baseurl);
  // Both texts are cut to their model limits before the empty check, so the body and the template
  // values get the same bounded strings.
  std::string from = models::cut_text(owned(address), models::kMaxSignInAddress);
  std::string by = models::cut_text(owned(browser), models::kMaxBrowserText);
  mail::OutgoingMail m;
  m.kind = notice_kind_name(kind);
  m.subject = std::move(w.subject);
  // Shown to the minute with a fixed "UTC" suffix.
  std::string at = utc_text(when, "%Y-%m-%d %H:%M UTC");
  // An address or browser that is empty after cutting is shown as "unknown" rather than as a blank
  // line.
  if (from.empty()) from = "unknown";
  if (by.empty()) by = "unknown";
  // The "-- \n" line, with its trailing space, is the usual separator before a plain-text mail
  // signature.
  m.body = "Hello,\n\n" + w.what + "\n\n" +
           "When:    " + at + "\n" +
           "Address: " + from + "\n" +
           "Browser: " + by + "\n\n" + w.to_do + "\n\n" +
           "This notice goes to the address of your account whenever this happens (at most once a minute).\n\n"
           "-- \n" + site_name() + "\n";
  MailValues v;
  // at, from and by go into the template values after the "unknown" fallback, so a template shows
  // the same values as the built body.
  v.values = {{"SiteName", site_name()}, {"BaseURL", owned(baseurl)}, {"When", at}, {"Address", from}, {"Browser", by}};
  apply_mail_template(m, v);
  return m;
}

}  // namespace handlers
