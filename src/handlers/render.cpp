#include "handlers/render.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>
#include <optional>
#include <streambuf>
#include <unordered_map>
#include <utility>

#include <ctemplate/template.h>
#include <ctemplate/template_cache.h>
#include <ctemplate/template_dictionary.h>

#include "base/file_stamp.h"
#include "base/log.h"
#include "base/os_error.h"
#include "http/reply.h"

// The names the pages are filled with (kTpl_<name>, spelled as in the templates), hashed once
// at start-up: a name made at run time is hashed on every use and looked up in ctemplate's
// global name table under its lock.
#define TEMPLATE_NAME(name) \
  static const ctemplate::StaticTemplateString kTpl_##name = STS_INIT(kTpl_##name, #name)
TEMPLATE_NAME(AuthenticatedUser);
TEMPLATE_NAME(SignedIn);
TEMPLATE_NAME(SignedOut);
TEMPLATE_NAME(Account_ID);
TEMPLATE_NAME(Account_Username);
TEMPLATE_NAME(Account_Color);
TEMPLATE_NAME(Account_Firstname);
TEMPLATE_NAME(Account_Lastname);
TEMPLATE_NAME(Account_Email);
TEMPLATE_NAME(Account_Created);
TEMPLATE_NAME(Account_StripeID);
TEMPLATE_NAME(ClientSecret);
TEMPLATE_NAME(PaymentsOff);
TEMPLATE_NAME(NoClientSecret);
TEMPLATE_NAME(ActiveSubscription);
TEMPLATE_NAME(NoActiveSubscription);
TEMPLATE_NAME(FormErrors);
TEMPLATE_NAME(RejectedForm);
TEMPLATE_NAME(Flash);
TEMPLATE_NAME(Token);
TEMPLATE_NAME(EmailVerified);
TEMPLATE_NAME(EmailUnverified);
TEMPLATE_NAME(PendingEmail);
TEMPLATE_NAME(EmailPending);
TEMPLATE_NAME(SendLinkAgain);
TEMPLATE_NAME(SubscriptionStatus);
TEMPLATE_NAME(NoSubscription);
TEMPLATE_NAME(Subscription);
TEMPLATE_NAME(Plan);
TEMPLATE_NAME(RenewsOn);
TEMPLATE_NAME(EndsOn);
TEMPLATE_NAME(CancelAtPeriodEnd);
TEMPLATE_NAME(Prices);
TEMPLATE_NAME(Price_ID);
TEMPLATE_NAME(Price_Nickname);
TEMPLATE_NAME(Price_UnitAmount);
TEMPLATE_NAME(Price_Currency);
TEMPLATE_NAME(Title);
TEMPLATE_NAME(Heading);
TEMPLATE_NAME(Message);
TEMPLATE_NAME(Description);
TEMPLATE_NAME(PAGE);
#undef TEMPLATE_NAME

namespace handlers {
namespace {

constexpr std::string_view template_dir = "ui/";
constexpr std::string_view base_file = "base.html";
// Keys of the two templates inside a page set's own cache.
constexpr char base_key[] = "base";
constexpr char page_key[] = "page";
// Every file is parsed as HTML whatever it says about itself.
constexpr std::string_view html_pragma = "{{%AUTOESCAPE context=\"HTML\"}}";
// A ctemplate complaint longer than this is cut: it ends up in one log line.
constexpr size_t max_complaint_bytes = 1024;

// ctemplate reports what is wrong with a template only as text on std::cerr. While this thread
// parses or expands a page set, its writes to std::cerr go into a buffer instead, so the complaint
// becomes part of the error value rather than a stray line in the process log. Other threads'
// writes pass through unchanged. The buffer holds no put area: every write reaches xsputn, and
// the only state that changes after start-up is the thread-local target.
class CerrRouter final : public std::streambuf {
 public:
  explicit CerrRouter(std::streambuf* out) : out_(out) {}

  // The current thread's capture buffer, or null when its writes pass through.
  static std::string*& target() {
    thread_local std::string* t = nullptr;
    return t;
  }

 protected:
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    char c = traits_type::to_char_type(ch);
    return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
  }

  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (std::string* t = target()) {
      size_t room = max_complaint_bytes - std::min(t->size(), max_complaint_bytes);
      t->append(s, std::min(static_cast<size_t>(n), room));
      return n;
    }
    return out_ ? out_->sputn(s, n) : n;
  }

  int sync() override { return target() || !out_ ? 0 : out_->pubsync(); }

 private:
  std::streambuf* const out_;
};

// Installed once during static initialisation, before any thread runs. The router is never
// freed: std::cerr may still be flushed through it while the process exits.
const bool cerr_routed = [] {
  std::cerr.rdbuf(new CerrRouter(std::cerr.rdbuf()));
  return true;
}();

// Captures this thread's std::cerr output for the life of the object.
class CerrCapture {
 public:
  CerrCapture() : previous_(std::exchange(CerrRouter::target(), &text_)) {}
  ~CerrCapture() { CerrRouter::target() = previous_; }
  CerrCapture(const CerrCapture&) = delete;
  CerrCapture& operator=(const CerrCapture&) = delete;

  // What ctemplate said, on one line without its "ERROR: Template : " prefixes.
  std::string complaint() const {
    std::string out;
    size_t start = 0;
    while (start < text_.size()) {
      size_t end = text_.find('\n', start);
      if (end == std::string::npos) end = text_.size();
      std::string_view line(text_.data() + start, end - start);
      start = end + 1;
      for (bool stripped = true; stripped;) {
        stripped = false;
        for (std::string_view prefix : {"ERROR: ", "WARNING: ", "Template : "}) {
          if (line.starts_with(prefix)) {
            line.remove_prefix(prefix.size());
            stripped = true;
          }
        }
      }
      while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
      if (line.empty()) continue;
      if (!out.empty()) out += ' ';
      out += line;
    }
    for (char& c : out) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    }
    return out;
  }

 private:
  std::string text_;
  std::string* previous_;
};

// How a file looked when it was read: who it is, its stamps, and what it held.
struct FileState {
  base::FileStamp stamp;
  // The stamps were settled when the file was read (see FileStamp::settled), so a later write
  // must change them. Otherwise its content is compared instead.
  bool settled = false;
  std::string text;
};

// The whole content of a template file, bounded by max_template_bytes, with the file's identity.
base::Result<FileState> read_template(const std::string& path) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Error::make("open " + path + ": " + base::os_error_text(errno));
  FileState state;
  base::Error err;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    err = base::Error::make("stat " + path + ": " + base::os_error_text(errno));
  } else {
    state.stamp = base::FileStamp::of(st);
    state.settled = state.stamp.settled(now.tv_sec);
  }
  std::string& text = state.text;
  char buf[16384];
  while (!err) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = base::Error::make("read " + path + ": " + base::os_error_text(errno));
      break;
    }
    if (n == 0) break;
    if (text.size() + static_cast<size_t>(n) > max_template_bytes) {
      err = base::Error::make("read " + path + ": larger than " + std::to_string(max_template_bytes) +
                              " bytes");
      break;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (err) return err;
  return {std::move(state), {}};
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A piece of a template quoted in a log line: one line, and short.
std::string quoted(std::string_view text) {
  constexpr size_t max_quote = 80;
  std::string out(text.substr(0, max_quote));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  if (text.size() > max_quote) out += "...";
  return out;
}

// Drops a pragma the file opens with: the loader supplies its own, and ctemplate accepts only one.
std::string_view without_own_pragma(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && is_blank(text[i])) ++i;
  if (text.substr(i).starts_with("{{%")) {
    size_t end = text.find("}}", i);
    if (end != std::string_view::npos) {
      text.remove_prefix(end + 2);
      if (text.starts_with("\r\n")) {
        text.remove_prefix(2);
      } else if (text.starts_with("\n")) {
        text.remove_prefix(1);
      }
    }
  }
  return text;
}

// Refuses the two ways a template could still print a value unescaped: the ":none" modifier, and
// a change of marker delimiters that would hide such a modifier from this check. An empty text
// means the template is acceptable.
std::string refusal(std::string_view text) {
  for (size_t at = text.find("{{"); at != std::string_view::npos; at = text.find("{{", at + 2)) {
    size_t end = text.find("}}", at + 2);
    if (end == std::string_view::npos) return {};  // ctemplate reports the unclosed marker
    std::string_view marker = text.substr(at + 2, end - at - 2);
    at = end;
    if (marker.starts_with('!')) continue;
    if (marker.starts_with('=')) {
      return "changing the marker delimiters with {{=...=}} is not allowed";
    }
    for (size_t colon = marker.find(':'); colon != std::string_view::npos;) {
      size_t next = marker.find(':', colon + 1);
      std::string_view modifier = marker.substr(colon + 1, next == std::string_view::npos
                                                               ? std::string_view::npos
                                                               : next - colon - 1);
      while (!modifier.empty() && is_blank(modifier.front())) modifier.remove_prefix(1);
      while (!modifier.empty() && is_blank(modifier.back())) modifier.remove_suffix(1);
      if (modifier == "none") {
        return "the :none modifier would print {{" + quoted(marker) +
               "}} unescaped, which is not allowed";
      }
      colon = next;
    }
  }
  return {};
}

// Adds the template text read from path to cache under key, parsed with HTML auto-escaping.
base::Error load(ctemplate::TemplateCache& cache, const char* key, const std::string& path,
                 std::string_view file) {
  std::string_view body = without_own_pragma(file);
  if (std::string why = refusal(body); !why.empty()) {
    return base::Error::make("parse " + path + ": " + why);
  }
  std::string text;
  text.reserve(html_pragma.size() + body.size());
  text.append(html_pragma).append(body);

  CerrCapture capture;
  bool ok = cache.StringToTemplateCache(key, text, ctemplate::DO_NOT_STRIP);
  if (ok) return {};
  std::string complaint = capture.complaint();
  return base::Error::make("parse " + path + ": " +
                           (complaint.empty() ? "the template does not parse" : complaint));
}

// One page's parsed pair and the two files as they were when parsed. Never changed once made.
struct CachedPair {
  FileState base;
  FileState page;
  std::shared_ptr<ctemplate::TemplateCache> templates;  // frozen
};

// Page names the cache holds at most; a page past them is parsed at every request.
constexpr size_t max_cached_pages = 64;

// The parsed pairs by page file name, shared by every thread. The lock guards only the map:
// pairs are looked up and swapped in under it, read, parsed and expanded outside it.
class PairCache {
 public:
  std::shared_ptr<const CachedPair> find(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = pairs_.find(name);
    return it == pairs_.end() ? nullptr : it->second;
  }

  void store(const std::string& name, std::shared_ptr<const CachedPair> pair) {
    std::lock_guard lock(mutex_);
    auto it = pairs_.find(name);
    if (it != pairs_.end()) {
      it->second.swap(pair);
    } else if (pairs_.size() < max_cached_pages) {
      pairs_.emplace(name, std::move(pair));
    }
    // The replaced pair, now in the parameter, is released after the lock: requests holding it
    // keep it alive, and the last of them frees it.
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const CachedPair>> pairs_;
};

// The one cache of the process: made on first use, holding only what the files say.
PairCache& pair_cache() {
  static PairCache cache;
  return cache;
}

// A file of the page set now, compared with how the cached pair saw it (null: no cached pair).
// The file is read only when it cannot be trusted unread; same tells whether it holds what the
// cached pair was parsed from.
struct Examined {
  base::Error err;
  std::optional<FileState> read;  // empty when the cached state still holds
  bool same = false;
};

Examined examine(const std::string& path, const FileState* cached) {
  Examined out;
  struct stat st;
  if (cached && cached->settled && ::stat(path.c_str(), &st) == 0 && cached->stamp.same_as(st)) {
    out.same = true;
    return out;
  }
  base::Result<FileState> file = read_template(path);
  if (file.err) {
    out.err = file.err;
    return out;
  }
  out.same = cached && file.value.text == cached->text;
  out.read = std::move(file.value);
  return out;
}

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

// The names of the template contract (the kTpl_ constants above), set in one dictionary. ctemplate
// include dictionaries do not inherit their parent's values, so the base file's dictionary and
// the page's include dictionary are each filled with this.
void fill(ctemplate::TemplateDictionary& dict, const TemplateData& data) {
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
  else
    dict.ShowSection(data.client_secret.empty() ? kTpl_NoClientSecret : kTpl_ClientSecret);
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

  for (const Price& p : data.prices) {
    ctemplate::TemplateDictionary* entry = dict.AddSectionDictionary(kTpl_Prices);
    set(*entry, kTpl_Price_ID, p.id);
    set(*entry, kTpl_Price_Nickname, p.nickname);
    set(*entry, kTpl_Price_UnitAmount, std::to_string(p.unit_amount));
    set(*entry, kTpl_Price_Currency, p.currency);
  }
}

// The <title> of a page file: its own words, then the site's name.
std::string page_title(std::string_view page_file) {
  static constexpr std::pair<std::string_view, std::string_view> titles[] = {
      {"index.html", "Members"},
      {"login.html", "Sign in · Members"},
      {"logout.html", "Sign out · Members"},
      {"register.html", "Create an account · Members"},
      {"account.html", "Your account · Members"},
      {"subscribe_stripe.html", "Membership plans · Members"},
      {"forgot.html", "Forgot your password? · Members"},
      {"reset.html", "Choose a new password · Members"},
      {"verify.html", "Confirm your address · Members"},
  };
  size_t slash = page_file.rfind('/');
  std::string_view base = slash == std::string_view::npos ? page_file : page_file.substr(slash + 1);
  for (const auto& [file, title] : titles)
    if (file == base) return std::string(title);
  return "Members";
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
  };
  size_t slash = page_file.rfind('/');
  std::string_view base = slash == std::string_view::npos ? page_file : page_file.substr(slash + 1);
  for (const auto& [file, description] : descriptions)
    if (file == base) return std::string(description);
  return "A members' site: create an account, choose a membership and manage your billing in one place.";
}

// The failure handling shared by the *_or_fail forms: the page cannot be shown, but the server
// goes on serving.
void fail(http::Response& w, const base::Error& err) {
  if (!w.written()) http::error_reply(w, "Internal Server Error", 500);
  base::log::line(err.text());
}

}  // namespace

base::Result<PageSet> parse_page_set(std::string_view page_file) {
  (void)cerr_routed;
  std::string_view name = page_file;
  if (name.starts_with(template_dir)) name.remove_prefix(template_dir.size());
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return {{}, base::Error::make("parse page set: \"" + std::string(page_file) +
                                  "\" is not a file name inside ui/")};
  }

  PageSet pages;
  pages.page_file = std::string(template_dir).append(name);
  std::string base_path = std::string(template_dir).append(base_file);
  std::string key(name);
  std::shared_ptr<const CachedPair> cached = pair_cache().find(key);

  // Each file is examined and, when it changed, parsed before the next is looked at, so a fault
  // of the base file shows before one of the page file, as if both were read anew.
  std::shared_ptr<ctemplate::TemplateCache> fresh;
  auto parse_fresh = [&](const char* k, const std::string& path, const std::string& text) {
    if (!fresh) fresh = std::make_shared<ctemplate::TemplateCache>();
    return load(*fresh, k, path, text);
  };
  Examined base = examine(base_path, cached ? &cached->base : nullptr);
  if (base.err) return base.err;
  if (!base.same) {
    if (base::Error err = parse_fresh(base_key, base_path, base.read->text)) return err;
  }
  Examined page = examine(pages.page_file, cached ? &cached->page : nullptr);
  if (page.err) return page.err;
  if (base.same && page.same) {
    pages.templates = cached->templates;
    if (base.read || page.read) {
      // Unchanged content with new stamps, or not yet settled: keep the parse, note the stamps.
      auto renewed = std::make_shared<CachedPair>(*cached);
      if (base.read) renewed->base = std::move(*base.read);
      if (page.read) renewed->page = std::move(*page.read);
      pair_cache().store(key, std::move(renewed));
    }
    return {std::move(pages), {}};
  }
  if (base.same) {
    // Only the page changed; the base was not read, so the cached pair's text is parsed again.
    if (base::Error err = parse_fresh(base_key, base_path, cached->base.text)) return err;
  }
  if (base::Error err = parse_fresh(page_key, pages.page_file,
                                    page.read ? page.read->text : cached->page.text)) {
    return err;
  }
  // Frozen, the cache never falls back to reading a template from disk while expanding.
  fresh->Freeze();
  pages.templates = fresh;
  auto pair = std::make_shared<CachedPair>();
  pair->base = base.read ? std::move(*base.read) : cached->base;
  pair->page = page.read ? std::move(*page.read) : cached->page;
  pair->templates = std::move(fresh);
  pair_cache().store(key, std::move(pair));
  return {std::move(pages), {}};
}

base::Error execute(http::Response& w, const PageSet& pages, const TemplateData& data) {
  std::string what = "execute " + std::string(template_dir).append(base_file) + " with " + pages.page_file;
  if (!pages.templates) return base::Error::make(what + ": the page set was not parsed");

  ctemplate::TemplateDictionary dict(base_key);
  fill(dict, data);
  set(dict, kTpl_Title, data.heading.empty() ? page_title(pages.page_file) : data.heading + " · Members");
  set(dict, kTpl_Description, page_description(pages.page_file));
  ctemplate::TemplateDictionary* page = dict.AddIncludeDictionary(kTpl_PAGE);
  page->SetFilename(page_key);
  fill(*page, data);

  std::string out;
  CerrCapture capture;
  bool ok = pages.templates->ExpandNoLoad(base_key, ctemplate::DO_NOT_STRIP, &dict, nullptr, &out);
  if (!ok) {
    std::string complaint = capture.complaint();
    return base::Error::make(what + ": " + (complaint.empty() ? "expansion failed" : complaint));
  }
  if (out.empty()) return base::Error::make(what + ": the page is empty");
  w.write(out);
  return {};
}

bool parse_or_fail(http::Response& w, std::string_view page_file, PageSet& out) {
  base::Result<PageSet> parsed = parse_page_set(page_file);
  if (parsed.err) {
    fail(w, parsed.err);
    return false;
  }
  out = std::move(parsed.value);
  return true;
}

void execute_or_fail(http::Response& w, const PageSet& pages, const TemplateData& data) {
  if (base::Error err = execute(w, pages, data)) fail(w, err);
}

std::string utc_text(std::chrono::system_clock::time_point t, const char* format) {
  if (t == std::chrono::system_clock::time_point{}) return {};
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm_utc;
  if (gmtime_r(&secs, &tm_utc) == nullptr) return {};
  char buf[64];
  size_t n = strftime(buf, sizeof buf, format, &tm_utc);
  return std::string(buf, n);
}

}  // namespace handlers
