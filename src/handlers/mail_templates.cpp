#include "handlers/mail_templates.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>  // before ctemplate, whose headers use strlen undeclared
#include <memory>

#include <ctemplate/template.h>
#include <ctemplate/template_cache.h>
#include <ctemplate/template_dictionary.h>

#include "base/log.h"
#include "base/shared_cache.h"
#include "base/os_error.h"
#include "handlers/cerr_capture.h"
#include "mail/message.h"

namespace handlers {
namespace {

// Each Parsed has its own TemplateCache, so every file's two templates can use these same two
// names.
constexpr char subject_key[] = "subject";
constexpr char body_key[] = "body";
constexpr std::string_view subject_prefix = "Subject: ";

// The whole file at path, at most max_mail_template_bytes.
base::Result<std::string> read_file(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from being inherited by a program this process starts.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, base::Error::make("open " + path + ": " + base::os_error_text(errno))};
  std::string text;
  base::Error err;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read cut short by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      err = base::Error::make("read " + path + ": " + base::os_error_text(errno));
      break;
    }
    if (n == 0) break;
    // Checked before appending, so text never grows past the limit: a file of exactly
    // max_mail_template_bytes is accepted, one byte more fails.
    if (text.size() + static_cast<size_t>(n) > max_mail_template_bytes) {
      err = base::Error::make("read " + path + ": larger than " + std::to_string(max_mail_template_bytes) + " bytes");
      break;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (err) return {{}, err};
  return {std::move(text), {}};
}

// The file's two parts: the subject line's template and the body's.
base::Error split(std::string_view text, std::string_view& subject, std::string_view& body) {
  // The prefix must be the very first bytes: a leading empty line or space is refused.
  if (!text.starts_with(subject_prefix)) return base::Error::make("the first line does not start with \"Subject: \"");
  size_t end = text.find('\n');
  if (end == std::string_view::npos) return base::Error::make("there is no body after the subject line");
  // Worked case: for "Subject: Hi\r\n\r\nBody", end is 12, subject is "Hi\r" trimmed to "Hi", and
  // body is "\r\nBody" trimmed to "Body".
  subject = text.substr(subject_prefix.size(), end - subject_prefix.size());
  if (subject.ends_with('\r')) subject.remove_suffix(1);
  body = text.substr(end + 1);
  if (body.starts_with("\r\n")) {
    body.remove_prefix(2);
  } else if (body.starts_with('\n')) {
    body.remove_prefix(1);
  } else {
    return base::Error::make("the subject line is not followed by an empty line");
  }
  return {};
}

// A pragma (an escaping context of its own) and a change of the marker delimiters are refused:
// the text is plain text, and what it does must be readable from the file.
base::Error refusal(std::string_view text) {
  // Looks at the character right after each "{{" in the whole file, subject line included; the
  // search resumes two past each hit.
  for (size_t at = text.find("{{"); at != std::string_view::npos; at = text.find("{{", at + 2)) {
    std::string_view rest = text.substr(at + 2);
    if (rest.starts_with('%')) return base::Error::make("a pragma {{%...}} is not allowed in a mail template");
    if (rest.starts_with('=')) return base::Error::make("changing the marker delimiters with {{=...=}} is not allowed");
  }
  return {};
}

// One template file as it was read, and its two parsed templates (frozen, shared).
struct Parsed {
  std::string text;
  std::shared_ptr<ctemplate::TemplateCache> templates;
};

base::Result<std::shared_ptr<const Parsed>> parse(const std::string& path, std::string text) {
  std::string_view subject, body;
  if (base::Error err = split(text, subject, body)) return {{}, base::Error::make("parse " + path + ": " + err.text())};
  if (base::Error err = refusal(text)) return {{}, base::Error::make("parse " + path + ": " + err.text())};
  auto templates = std::make_shared<ctemplate::TemplateCache>();
  for (auto [key, part] : {std::pair{subject_key, subject}, std::pair{body_key, body}}) {
    CerrCapture capture;
    // DO_NOT_STRIP keeps the whitespace and line breaks exactly as written, which a plain-text
    // mail needs.
    if (!templates->StringToTemplateCache(key, ctemplate::TemplateString(part.data(), part.size()),
                                          ctemplate::DO_NOT_STRIP)) {
      // The complaint gathered while parsing becomes the error's text when there is one, else a
      // generic one.
      std::string complaint = capture.complaint();
      return {{}, base::Error::make("parse " + path + " (" + key + "): " +
                                    (complaint.empty() ? "the template does not parse" : complaint))};
    }
  }
  // After freezing, no template can be added or reloaded, so the shared cache is only read from
  // then on.
  templates->Freeze();
  auto parsed = std::make_shared<Parsed>();
  parsed->text = std::move(text);
  parsed->templates = std::move(templates);
  return {std::move(parsed), {}};
}

// The parsed files by name, shared by every thread.
base::SharedCache<Parsed>& parsed_cache() {
  // One cache for the whole process, built on first use; a function-local static is constructed
  // once even with threads.
  static base::SharedCache<Parsed> cache(64);
  return cache;
}

// Only letters, digits and '_', and at most mail::kMaxKind of them, so the name cannot leave
// mail_template_dir: no '/', '.' or "..".
bool is_file_name(std::string_view name) {
  if (name.empty() || name.size() > mail::kMaxKind) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The parsed template of name: the cached one while the file holds the same text.
base::Result<std::shared_ptr<const Parsed>> load(std::string_view name, std::string& path) {
  // path is filled before the name is checked, so callers have it for their error text either way.
  path = std::string(mail_template_dir).append(name).append(".txt");
  if (!is_file_name(name)) return {{}, base::Error::make("\"" + std::string(name) + "\" is not a mail template name")};
  base::Result<std::string> text = read_file(path);
  if (text.err) return {{}, text.err};
  std::string key(name);
  // A hit needs the cached text to equal the file just read; otherwise the file is parsed again
  // and replaces the entry. A file that fails to parse is not stored, so each later call parses it
  // again.
  if (std::shared_ptr<const Parsed> cached = parsed_cache().find(key); cached && cached->text == text.value)
    return {std::move(cached), {}};
  auto parsed = parse(path, std::move(text.value));
  if (!parsed.err) parsed_cache().store(key, parsed.value);
  return parsed;
}

base::Result<std::string> expand(const Parsed& parsed, const char* key, const ctemplate::TemplateDictionary& dict,
                                 const std::string& path) {
  std::string out;
  CerrCapture capture;
  // ExpandNoLoad uses only the templates already in the frozen cache and never reads a file.
  if (!parsed.templates->ExpandNoLoad(key, ctemplate::DO_NOT_STRIP, &dict, nullptr, &out)) {
    std::string complaint = capture.complaint();
    return {{}, base::Error::make("expand " + path + " (" + key + "): " +
                                  (complaint.empty() ? "expansion failed" : complaint))};
  }
  return {std::move(out), {}};
}

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

}  // namespace

std::string one_line(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes 0x80 and above are kept, so UTF-8 letters survive. The length never changes: "A\r\nB"
    // becomes "A  B".
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return out;
}

base::Result<MailText> expand_mail_template(std::string_view name, const MailValues& values) {
  std::string path;
  auto parsed = load(name, path);
  if (parsed.err) return {{}, parsed.err};

  ctemplate::TemplateDictionary dict("mail");
  for (const auto& [k, v] : values.values) {
    dict.SetValue(ctemplate::TemplateString(k.data(), k.size()), ctemplate::TemplateString(v.data(), v.size()));
  }
  // Sections not listed stay hidden.
  for (const std::string& s : values.sections) dict.ShowSection(ctemplate::TemplateString(s.data(), s.size()));

  auto subject = expand(*parsed.value, subject_key, dict, path);
  if (subject.err) return {{}, subject.err};
  auto body = expand(*parsed.value, body_key, dict, path);
  if (body.err) return {{}, body.err};

  // The subject is flattened to one line before the checks, so every subject returned is one line.
  MailText out{one_line(subject.value), std::move(body.value)};
  auto fault = [&](const std::string& what) { return base::Error::make("expand " + path + ": " + what); };
  if (blank(out.subject)) return {{}, fault("the subject is empty")};
  if (out.subject.size() > max_mail_subject_bytes)
    return {{}, fault("the subject is longer than " + std::to_string(max_mail_subject_bytes) + " bytes")};
  if (blank(out.body)) return {{}, fault("the body is empty")};
  if (out.body.size() > mail::kMaxBody) return {{}, fault("the body is longer than " + std::to_string(mail::kMaxBody) + " bytes")};
  // Checked after the size limits; the first failing check names the fault.
  if (!mail::valid_utf8(out.subject) || !mail::valid_utf8(out.body)) return {{}, fault("the text is not UTF-8")};
  if (out.body.find('\0') != std::string::npos) return {{}, fault("the body holds a NUL byte")};
  return {std::move(out), {}};
}

void apply_mail_template(mail::OutgoingMail& m, const MailValues& values) {
  // The mail's kind is the template name, so a kind must pass is_file_name to ever use a template.
  base::Result<MailText> text = expand_mail_template(m.kind, values);
  if (text.err) {
    base::log::line("Mail template not used, the built-in text is sent: " + text.err.text());
    // The built-in subject is flattened too, so the subject is one line on both paths.
    m.subject = one_line(m.subject);
    return;
  }
  m.subject = std::move(text.value.subject);
  m.body = std::move(text.value.body);
}

void check_mail_templates(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    std::string path;
    auto parsed = load(name, path);
    // Nothing is returned; each good file is parsed into the shared cache, so its first mail finds
    // a matching entry.
    if (parsed.err) base::log::line("Mail template not usable, its mails go out with the built-in text: " + parsed.err.text());
  }
}

}  // namespace handlers
