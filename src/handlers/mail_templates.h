#pragma once
// The mail templates: every mail the site sends has a file ui/mail/<kind>.txt (read from the
// working directory, like the page files), whose first line is "Subject: " and the subject's
// template, then an empty line, then the template of the plain-text body:
//
//   Subject: Reset your {{SiteName}} password
//
//   Hello,
//   ...
//
// Both are ctemplate templates without any escaping (the mail is plain text, not HTML); a
// pragma or a change of marker delimiters is refused. The file is read at every mail, and parsed
// again when its content changed, so an edit shows with the next mail. A file that cannot be
// read, does not parse or expand, or gives an empty subject or body or text that is not UTF-8 is
// logged, and the mail goes out with its built-in text instead: no mail is lost to a template.
//
// Whatever the template and the values, the subject is one line: a line break or any other
// control character in it becomes a space, so no value can start a header of its own.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "mail/outbox.h"

namespace handlers {

inline constexpr std::string_view mail_template_dir = "ui/mail/";

// What a mail template is filled with: variables ({{Name}}) and the sections shown
// ({{#Name}}...{{/Name}}; a section not listed is hidden).
struct MailValues {
  std::vector<std::pair<std::string, std::string>> values;
  std::vector<std::string> sections;
};

struct MailText {
  std::string subject;
  std::string body;
};

// The largest template file read.
inline constexpr size_t max_mail_template_bytes = 64 * 1024;
// The longest subject a template may give, in bytes.
inline constexpr size_t max_mail_subject_bytes = 400;

// text with each control character (CR and LF among them) replaced by a space.
std::string one_line(std::string_view text);

// The subject and body of ui/mail/<name>.txt filled with values. Fails with a text naming the
// file and what is wrong with it. name is a mail kind such as "password_reset".
base::Result<MailText> expand_mail_template(std::string_view name, const MailValues& values);

// m's subject and body from its template ui/mail/<m.kind>.txt. When the template cannot be used,
// one log line says why and m keeps the text it has (the built-in one). Either way the subject
// ends as one line.
void apply_mail_template(mail::OutgoingMail& m, const MailValues& values);

// Every template of names parsed; one log line for each that cannot be used. For start-up.
void check_mail_templates(const std::vector<std::string>& names);

}  // namespace handlers
