// Page rendering: the template contract, escaping, failures that must not stop the server, and the
// shipped ui/ files. Each test runs in its own temporary working directory.

#include "handlers/render.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"

namespace handlers {
namespace {

namespace fs = std::filesystem;

// Both steps, as a handler takes them: false when either failed (and was answered with 500).
bool render(http::Response& w, std::string_view page_file, const TemplateData& data) {
  // The set is local, so nothing parsed here outlives the call.
  PageSet pages;
  // parse_or_fail has already answered and logged, so a set that failed to parse is never
  // executed.
  if (!parse_or_fail(w, page_file, pages)) return false;
  execute_or_fail(w, pages, data);
  // The outcome of execute_or_fail is read from the status, so any status other than 500 counts as
  // success.
  return w.status != 500;
}

// A working directory of its own for each test, removed afterwards.
class RenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Recorded first, so TearDown can return here even when the ASSERT below stops SetUp.
    old_cwd_ = fs::current_path();
    std::string pattern = (fs::temp_directory_path() / "render-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the buffer with a unique name and creates the folder, so
    // pattern then holds the real path and two runs at once never share a folder.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::current_path(dir_);
    // ui/ starts empty; each test writes the files it needs relative to this folder.
    fs::create_directory("ui");
  }
  void TearDown() override {
    // Leaves the folder before removing it.
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }

  static void write_file(const std::string& path, const std::string& text) {
    // An ofstream opened for output truncates, so each call replaces the whole file and gives it a
    // new modification time.
    std::ofstream(path, std::ios::binary) << text;
  }

  // Renders page_file with data; the process log's output goes to *log.
  static http::Response render_page(const std::string& page_file, const TemplateData& data,
                                    std::string* log = nullptr) {
    http::Response w;
    ::testing::internal::CaptureStderr();
    // The renderer logs to standard error. Capturing it around the call lets a test check that a
    // failure logs one line and a success logs none.
    render(w, page_file, data);
    std::string err = ::testing::internal::GetCapturedStderr();
    // Callers that pass no pointer drop the captured text, and it still stays out of the test
    // output.
    if (log) *log = err;
    return w;
  }

  fs::path old_cwd_;
  fs::path dir_;
};

// A record with every field set, the password hash included so its absence can be checked.
TemplateData full_record() {
  TemplateData d;
  d.authenticated_user = 42;
  d.account.id = 42;
  d.account.username = "ada";
  // The hash ends in the marker SECRETHASH, which the tests search for to show the password never
  // reaches a page.
  d.account.password = "$argon2id$v=19$m=65536,t=3,p=2$c2FsdHNhbHQ$SECRETHASH";
  d.account.color = 7;
  d.account.firstname = "Ada";
  d.account.lastname = "Lovelace";
  d.account.email = "ada@example.com";
  d.account.created = std::chrono::system_clock::from_time_t(1797307500);  // 2026-12-15 04:05 UTC
  d.account.stripe_id = "cus_ABC123";
  // A non-empty secret opens the ClientSecret section and closes NoClientSecret.
  d.client_secret = "cuss_secret_XYZ";
  d.active_subscription = true;
  return d;
}

// The log line's text without its date prefix and newline.
std::string log_text(const std::string& log) {
  std::string s = log;
  // The prefix is taken as exactly 20 characters, and a log of 20 characters or fewer is kept
  // whole, so an empty capture stays empty. Every trailing newline is then stripped.
  if (s.size() > 20) s = s.substr(20);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Every variable and section of the contract, printed by the base file and by the page file.
const char* const contract_markup =
    "[{{AuthenticatedUser}}|{{Account_ID}}|{{Account_Username}}|{{Account_Color}}|"
    "{{Account_Firstname}}|{{Account_Lastname}}|{{Account_Email}}|{{Account_Created}}|"
    "{{Account_StripeID}}|{{ClientSecret}}|"
    "{{#SignedIn}}in{{/SignedIn}}{{#SignedOut}}out{{/SignedOut}}|"
    "{{#ActiveSubscription}}active{{/ActiveSubscription}}"
    "{{#NoActiveSubscription}}inactive{{/NoActiveSubscription}}|"
    "{{#ClientSecret}}secret{{/ClientSecret}}{{#NoClientSecret}}nosecret{{/NoClientSecret}}|"
    "{{#FormErrors}}errors:{{/FormErrors}}"
    "{{#FormErrors_username}}u={{FormErrors_username}};{{/FormErrors_username}}"
    "{{#FormErrors_password}}p={{FormErrors_password}};{{/FormErrors_password}}"
    "{{#FormErrors_email}}e={{FormErrors_email}};{{/FormErrors_email}}"
    "{{#FormErrors_generic}}g={{FormErrors_generic}};{{/FormErrors_generic}}|"
    "{{#Prices}}<{{Price_ID}} {{Price_Nickname}} {{Price_UnitAmount}} {{Price_Currency}}>{{/Prices}}]";

TEST_F(RenderTest, EveryNameReachesBaseAndPage) {
  // The base prints the contract and then pulls in the page through {{>PAGE}}, so each value must
  // reach both files.
  write_file("ui/base.html", std::string("<!doctype html>B") + contract_markup + "{{>PAGE}}");
  write_file("ui/page.html", std::string("P") + contract_markup);

  struct Case {
    const char* name;
    TemplateData data;
    std::string shown;
  };
  TemplateData with_errors;
  // One message per field key, plus the generic one. Each opens its own FormErrors_ section, and
  // any of them opens FormErrors.
  with_errors.form_errors = {{"username", "This field cannot be blank"},
                            {"password", "too short"},
                            {"email", "bad"},
                            {"generic", "Email or Password is incorrect"}};
  TemplateData with_price;
  // One price: id, nickname, unit amount and currency, printed by the Prices section in that
  // order.
  with_price.prices.push_back({"price_1", "Monthly", 500, "eur"});
  // In the empty record, numbers print as 0, and strings and the created time print as nothing:
  // six empty fields in a row. The negative sections SignedOut, NoActiveSubscription and
  // NoClientSecret open, and FormErrors stays closed.
  std::vector<Case> cases = {
      {"empty record", TemplateData{}, "[0|0||0|||||||out|inactive|nosecret||]"},
      {"full record", full_record(),
       "[42|42|ada|7|Ada|Lovelace|ada@example.com|2026-12-15 04:05 UTC|cus_ABC123|cuss_secret_XYZ|"
       "in|active|secret||]"},
      {"form errors", with_errors,
       "[0|0||0|||||||out|inactive|nosecret|errors:u=This field cannot be blank;p=too short;e=bad;"
       "g=Email or Password is incorrect;|]"},
      {"prices", with_price, "[0|0||0|||||||out|inactive|nosecret||<price_1 Monthly 500 eur>]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string log;
    http::Response w = render_page("page.html", c.data, &log);
    EXPECT_EQ(w.status, 200);
    // The expected text appears twice: once from the base's markup after B and once from the
    // page's markup after P.
    EXPECT_EQ(w.body, "<!doctype html>B" + c.shown + "P" + c.shown);
    EXPECT_TRUE(w.headers.empty()) << "the server sets the content type, not the renderer";
    // The full record's password hash is in the data but never in the page.
    EXPECT_EQ(w.body.find("SECRETHASH"), std::string::npos);
    // A success logs nothing.
    EXPECT_EQ(log, "");
  }
}

TEST_F(RenderTest, EmptyFormErrorMessagesShowNothing) {
  write_file("ui/base.html", "<!doctype html>{{>PAGE}}");
  // The page prints E for any form error, U for a username error, then a dot.
  write_file("ui/page.html", "{{#FormErrors}}E{{/FormErrors}}{{#FormErrors_username}}U{{/FormErrors_username}}.");
  TemplateData d;
  // The key is present but its message is empty, so neither section opens and only the dot is
  // left.
  d.form_errors = {{"username", ""}};
  EXPECT_EQ(render_page("page.html", d).body, "<!doctype html>.");
}

// The values that try to break out of their place in the page.
TEST_F(RenderTest, ValuesAreEscapedWhateverTheFileSays) {
  // The same value goes into four places: element text, a quoted URL, a double-quoted attribute
  // and a single-quoted one.
  const std::string page =
      "<p>{{Account_Firstname}}</p><a href=\"/u?n={{Account_Firstname}}\" "
      "title=\"{{Account_Firstname}}\" data-x='{{Account_Firstname}}'>x</a>";
  struct Case {
    const char* name;
    std::string opening;
  };
  // Whatever the file's opening says (HTML, another context after leading spaces, an unknown
  // context, or nothing), the values come out HTML-escaped.
  std::vector<Case> cases = {
      {"no pragma", ""},
      {"own HTML pragma", "{{%AUTOESCAPE context=\"HTML\"}}\n"},
      {"pragma for another context", "  {{%AUTOESCAPE context=\"JAVASCRIPT\"}}\n"},
      {"pragma with an unknown context", "{{%AUTOESCAPE context=\"NONE\"}}"},
  };
  TemplateData d;
  // Holds every character that could end an element or an attribute, or start an entity.
  d.account.firstname = "<script>alert(1)</script>\"'&";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file("ui/base.html", c.opening + "<!doctype html><b>{{Account_Firstname}}</b>{{>PAGE}}");
    write_file("ui/page.html", c.opening + page);
    std::string log;
    http::Response w = render_page("page.html", d, &log);
    ASSERT_EQ(w.status, 200) << log;
    EXPECT_EQ(w.body.rfind("<!doctype html>", 0), 0u) << "the pragma leaves nothing before the document";
    EXPECT_EQ(w.body.find("<script>"), std::string::npos) << w.body;
    EXPECT_EQ(w.body.find("\"'&"), std::string::npos) << w.body;
    // The expected escapes: < as &lt;, > as &gt;, " as &quot;, ' as &#39; and & as &amp;.
    EXPECT_NE(w.body.find("<b>&lt;script&gt;alert(1)&lt;/script&gt;&quot;&#39;&amp;</b>"), std::string::npos)
        << w.body;
    // Inside the double-quoted title attribute, the value is escaped the same way.
    EXPECT_NE(w.body.find("title=\"&lt;script&gt;"), std::string::npos) << w.body;
  }
}

TEST_F(RenderTest, WaysToPrintUnescapedAreRefused) {
  write_file("ui/base.html", "<!doctype html>{{>PAGE}}");
  struct Case {
    const char* name;
    std::string page;
    std::string error;
  };
  // Each refusal is a parse error that names the page file and quotes the marker as written,
  // spaces included. The delimiter case is refused for the change of delimiters itself.
  std::vector<Case> cases = {
      {"none modifier", "<p>{{Account_Firstname:none}}</p>",
       "parse ui/page.html: the :none modifier would print {{Account_Firstname:none}} unescaped, "
       "which is not allowed"},
      {"none after another modifier", "<p>{{Account_Firstname:h : none}}</p>",
       "parse ui/page.html: the :none modifier would print {{Account_Firstname:h : none}} "
       "unescaped, which is not allowed"},
      {"delimiter change", "{{=<% %>=}}<p><%Account_Firstname:none%></p>",
       "parse ui/page.html: changing the marker delimiters with {{=...=}} is not allowed"},
  };
  TemplateData d;
  // A value that would run as script if it were printed raw.
  d.account.firstname = "<script>";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file("ui/page.html", c.page);
    std::string log;
    http::Response w = render_page("page.html", d, &log);
    EXPECT_EQ(w.status, 500);
    // The client gets only the generic text, and the reason goes to the log.
    EXPECT_EQ(w.body, "Internal Server Error\n");
    EXPECT_EQ(log_text(log), c.error);
  }
  // A comment may mention the modifier.
  write_file("ui/page.html", "{{! never use :none }}ok");
  // The comment prints nothing, so the body holds only the doctype and "ok".
  EXPECT_EQ(render_page("page.html", d).body, "<!doctype html>ok");
}

TEST_F(RenderTest, FailuresAnswer500AndLogOneLine) {
  struct Case {
    const char* name;
    std::string base;  // empty: no base file
    std::string page;  // empty: no page file
    std::string page_file;
    std::string error;  // the log line's text, or its start when it ends in "..."
  };
  // The log line names the step that failed (open, read, parse or execute) and the file it
  // concerns. The oversized case is one byte over the 1048576-byte bound that its message names.
  std::vector<Case> cases = {
      {"missing page file", "<!doctype html>{{>PAGE}}", "", "index.html",
       "open ui/index.html: no such file or directory"},
      {"missing base file", "", "x", "index.html", "open ui/base.html: no such file or directory"},
      {"page file named with its folder", "<!doctype html>{{>PAGE}}", "", "ui/login.html",
       "open ui/login.html: no such file or directory"},
      {"unclosed section", "<!doctype html>{{>PAGE}}", "{{#SignedIn}}hello", "login.html",
       "parse ui/login.html: File ended before all sections were closed"},
      {"mismatched section in base", "<!doctype html>{{#A}}{{/B}}{{>PAGE}}", "x", "login.html",
       "parse ui/base.html: Found end of different section than the one I am in..."},
      {"unknown modifier", "<!doctype html>{{>PAGE}}", "{{Account_Email:shout}}", "login.html",
       "parse ui/login.html: Unknown modifier for variable Account_Email: 'shout'"},
      {"unquoted URL attribute", "<!doctype html>{{>PAGE}}", "<a href={{Account_Email}}>x</a>",
       "login.html", "parse ui/login.html: Auto-Escape: Value of URL attribute \"href\" must be "
                     "enclosed in quotes."},
      {"page outside ui", "<!doctype html>{{>PAGE}}", "x", "../secret.html",
       "parse page set: \"../secret.html\" is not a file name inside ui/"},
      {"empty page", "{{#SignedIn}}only for members{{/SignedIn}}{{>PAGE}}", "", "empty.html",
       "execute ui/base.html with ui/empty.html: the page is empty"},
      {"oversized page file", "<!doctype html>{{>PAGE}}", std::string(max_template_bytes + 1, 'x'),
       "big.html", "read ui/big.html: larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // ui/ is wiped and made again, so no file from an earlier case remains.
    fs::remove_all("ui");
    fs::create_directory("ui");
    if (!c.base.empty()) write_file("ui/base.html", c.base);
    // The page goes under its bare name. In "ui/login.html" the last / is at index 2, which gives
    // "login.html". "index.html" has no /, so rfind gives npos, npos + 1 wraps to 0 and the whole
    // name is kept. "../secret.html" is written as ui/secret.html, which exists, yet the name is
    // still refused.
    if (!c.page.empty()) write_file("ui/" + c.page_file.substr(c.page_file.rfind('/') + 1), c.page);
    // Empty page text means no file above, so the one case that needs an empty file writes it
    // here.
    if (c.name == std::string("empty page")) write_file("ui/empty.html", "");
    std::string log;
    http::Response w = render_page(c.page_file, TemplateData{}, &log);
    EXPECT_EQ(w.status, 500);
    EXPECT_EQ(w.body, "Internal Server Error\n");
    // A failure sets a plain-text content type, while a success sets no header.
    EXPECT_EQ(w.headers.value("Content-Type"), "text/plain; charset=utf-8");
    // One line of the process log, nothing of ctemplate's own.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    std::string text = log_text(log);
    // For messages whose tail varies, only the part before the three dots is compared.
    if (c.error.ends_with("...")) {
      EXPECT_EQ(text.substr(0, c.error.size() - 3), c.error.substr(0, c.error.size() - 3));
    } else {
      EXPECT_EQ(text, c.error);
    }
  }
}

TEST_F(RenderTest, SplitFormKeepsWhatWasWrittenAndParsesAnew) {
  write_file("ui/base.html", "<!doctype html>{{>PAGE}}");
  write_file("ui/page.html", "one");
  http::Response w;
  PageSet pages;
  // Parsing alone writes nothing to the response, so a handler can still choose its answer.
  ASSERT_TRUE(parse_or_fail(w, "page.html", pages));
  EXPECT_FALSE(w.written());
  // The parsed set is what executes, even when the file changes in between.
  write_file("ui/page.html", "two");
  execute_or_fail(w, pages, TemplateData{});
  // Still "one": execution uses the set parsed before the file became "two".
  EXPECT_EQ(w.body, "<!doctype html>one");
  // The next request sees the edit.
  EXPECT_EQ(render_page("page.html", TemplateData{}).body, "<!doctype html>two");

  // A failure after something was written leaves the answer as it is and only logs.
  http::Response redirected;
  // The response already carries a redirect before the failure.
  redirected.write_header(303);
  ::testing::internal::CaptureStderr();
  PageSet missing;
  EXPECT_FALSE(parse_or_fail(redirected, "missing.html", missing));
  // Executing the set whose parse failed logs a second line.
  execute_or_fail(redirected, missing, TemplateData{});
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(redirected.status, 303);
  EXPECT_EQ(redirected.body, "");
  // One line comes from the failed parse and one from the execution.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
}

// Each request's template complaints stay with that request, and other threads' output passes.
TEST_F(RenderTest, ConcurrentRenderingKeepsErrorsApart) {
  write_file("ui/base.html", "<!doctype html>{{>PAGE}}");
  write_file("ui/good.html", "<p>{{Account_Firstname}}</p>");
  write_file("ui/bad.html", "{{#Open}}");
  // One slot per thread, and each thread writes only its own, so no lock is needed.
  std::vector<std::string> failures(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value, since the loop variable changes while the threads run.
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 25; ++i) {
        TemplateData d;
        d.account.firstname = std::string("n").append(std::to_string(t));
        // Bad and good alternate, and their order differs between threads (thread 0 starts bad,
        // thread 1 good), so bad and good parses overlap.
        bool bad = (i + t) % 2 == 0;
        // Parses without a response, so the error text can be compared directly.
        base::Result<PageSet> pages = parse_page_set(bad ? "bad.html" : "good.html");
        if (bad) {
          // The text must be exactly bad.html's own complaint, with nothing from another thread's
          // parse mixed in.
          if (pages.err.text() != "parse ui/bad.html: File ended before all sections were closed") {
            failures[t] = "bad page gave: " + pages.err.text();
          }
          continue;
        }
        http::Response w;
        // Execution runs only when parsing succeeded; otherwise the parse error is the one
        // reported.
        base::Error err = pages.err ? pages.err : execute(w, pages.value, d);
        // The body must carry this thread's own name, e.g. n2 for thread 2.
        if (err || w.body != "<!doctype html><p>n" + std::to_string(t) + "</p>") {
          failures[t] = "good page gave: " + err.text() + " " + w.body;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
}

// Writes text to a new file and renames it over path: readers see the old or the new file whole,
// and the new one has an inode of its own.
void replace_file(const std::string& path, const std::string& text) {
  // The temporary file sits beside the target, so the rename stays on one file system and replaces
  // path in one step.
  std::string temp = path + ".new";
  std::ofstream(temp, std::ios::binary) << text;
  fs::rename(temp, path);
}

// Sets a file's modification time to t seconds since 1970.
void set_mtime(const std::string& path, time_t t) {
  // The first entry is the access time and the second the modification time; both get t with no
  // nanoseconds.
  timespec times[2] = {{t, 0}, {t, 0}};
  // With flags 0, a symbolic link is followed.
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The page set of page_file, or null on failure.
std::shared_ptr<ctemplate::TemplateCache> parsed(const std::string& page_file) {
  // Two calls that return the same pointer show that the set was reused, not parsed again.
  base::Result<PageSet> pages = parse_page_set(page_file);
  // Only the shared pointer is kept, since its identity is what the tests compare.
  return pages.err ? nullptr : pages.value.templates;
}

// Every kind of edit shows at the next render, a broken one as the 500 until it is fixed, and
// unchanged files are not parsed again.
TEST_F(RenderTest, EditsShowAtTheNextRender) {
  write_file("ui/base.html", "<!doctype html>{{>PAGE}}");
  write_file("ui/page.html", "one");
  ASSERT_EQ(render_page("page.html", TemplateData{}).body, "<!doctype html>one");
  auto first = parsed("page.html");
  ASSERT_NE(first, nullptr);
  // A second call with nothing changed gives back the very same set.
  EXPECT_EQ(parsed("page.html"), first) << "unchanged files keep their parsed set";

  struct Step {
    const char* name;
    std::function<void()> edit;
    std::string body;   // the page after the edit; empty when it must fail
    std::string error;  // the log line when it fails
  };
  // An hour in the past, unlike the stamp a fresh write gives.
  const time_t an_hour_ago = time(nullptr) - 3600;
  std::vector<Step> steps = {
      {"longer page", [] { write_file("ui/page.html", "three"); }, "<!doctype html>three", ""},
      {"same size, new time", [&] {
         // "tHrEe" has the size of "three", so only the content and the time differ from the
         // previous step.
         write_file("ui/page.html", "tHrEe");
         set_mtime("ui/page.html", an_hour_ago);
       }, "<!doctype html>tHrEe", ""},
      {"same size, same time", [&] {
         // Same size and same stamp as the previous step, so only the content tells this edit
         // apart.
         write_file("ui/page.html", "THREE");
         set_mtime("ui/page.html", an_hour_ago);
       }, "<!doctype html>THREE", ""},
      {"broken edit", [] { write_file("ui/page.html", "{{#SignedIn}}three"); }, "",
       "parse ui/page.html: File ended before all sections were closed"},
      {"fixed again", [] { write_file("ui/page.html", "{{#SignedOut}}four{{/SignedOut}}"); },
       "<!doctype html>four", ""},
      {"replaced file", [] { replace_file("ui/page.html", "{{#SignedOut}}FOUR{{/SignedOut}}"); },
       "<!doctype html>FOUR", ""},
      {"base edited", [] { write_file("ui/base.html", "<!DOCTYPE html>{{>PAGE}}"); },
       "<!DOCTYPE html>FOUR", ""},
      {"broken base", [] { write_file("ui/base.html", "<!DOCTYPE html>{{>PAGE}}{{/X}}"); }, "",
       "parse ui/base.html: Found end of different section than the one I am in..."},
      {"base fixed, page removed", [] {
         // The base is repaired while the page is removed, so the error moves to opening the page.
         write_file("ui/base.html", "<!doctype html>{{>PAGE}}");
         fs::remove("ui/page.html");
       }, "", "open ui/page.html: no such file or directory"},
      {"page back", [] { write_file("ui/page.html", "five"); }, "<!doctype html>five", ""},
  };
  // Steps run in order, each on the files the previous one left. The broken edit fails until the
  // next step, the replaced file has a new inode, and an edit of the base alone also shows.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.edit();
    // Twice: a failure is not cached, and a success is cached as it shows.
    for (int round = 0; round < 2; ++round) {
      std::string log;
      http::Response w = render_page("page.html", TemplateData{}, &log);
      if (step.body.empty()) {
        EXPECT_EQ(w.status, 500);
        EXPECT_EQ(w.body, "Internal Server Error\n");
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
        std::string text = log_text(log);
        // When the expected text ends in "...", the log text is cut to the length before the dots
        // and the dots are added back, so only the start is compared.
        if (step.error.ends_with("...")) text = text.substr(0, step.error.size() - 3) + "...";
        EXPECT_EQ(text, step.error);
      } else {
        EXPECT_EQ(w.status, 200);
        EXPECT_EQ(w.body, step.body);
        EXPECT_EQ(log, "");
      }
    }
  }
  // The same content under new stamps keeps the parsed set.
  auto kept = parsed("page.html");
  write_file("ui/page.html", "five");
  // The same pointer: rewriting the same bytes did not replace the set.
  EXPECT_EQ(parsed("page.html"), kept);
}

// Files whose stamps lie far enough back are trusted without being read; an edit still changes
// their stamps and shows at once.
TEST_F(RenderTest, SettledFilesAreCheckedByTheirStamps) {
  write_file("ui/base.html", "<!doctype html>{{>PAGE}}");
  write_file("ui/page.html", "old");
  // Stamps have whole-second granularity on some file systems; wait until these are settled.
  struct stat st;
  // The file's change time is the stamp the wait is measured from.
  ASSERT_EQ(stat("ui/page.html", &st), 0);
  // Polls for up to 10 seconds until the clock is more than 3 seconds past that stamp, e.g. a
  // ctime of 100 needs a clock of at least 104.
  ASSERT_TRUE(testsupport::eventually([&] { return time(nullptr) > st.st_ctim.tv_sec + 3; },
                                          std::chrono::seconds(10)));
  ASSERT_EQ(render_page("page.html", TemplateData{}).body, "<!doctype html>old");
  auto settled = parsed("page.html");
  // A settled, unchanged file gives back the same set.
  EXPECT_EQ(parsed("page.html"), settled);
  // "new" has the same size as "old", yet the write changes the stamps and the next render shows
  // it.
  write_file("ui/page.html", "new");
  EXPECT_EQ(render_page("page.html", TemplateData{}).body, "<!doctype html>new");
  // The set was parsed anew.
  EXPECT_NE(parsed("page.html"), settled);
  write_file("ui/base.html", "<!DOCTYPE html>{{>PAGE}}");
  // An edit of the settled base shows at once as well.
  EXPECT_EQ(render_page("page.html", TemplateData{}).body, "<!DOCTYPE html>new");
}

// Eight threads render while the page file is rewritten under them: each render shows one whole
// version of the file (or, while it is written in place, pieces of them), a page set held by a
// request stays valid after it was replaced, and the last version shows at the end.
TEST_F(RenderTest, ConcurrentRendersWhileTheFileIsRewritten) {
  struct Mode {
    const char* name;
    // true writes into the existing file; false renames a new file over it.
    bool in_place;
    std::vector<std::string> versions;
    std::vector<std::string> shown;  // each version's page before the name
  };
  // The renamed-over versions sit in SignedOut, which is open for the empty authenticated user,
  // and print the escaped name after A or BB. The in-place versions are plain runs of 3000 a and
  // 2000 b.
  std::vector<Mode> modes = {
      {"renamed over", false,
       {"{{#SignedOut}}A{{Account_Firstname}}{{/SignedOut}}",
        "{{#SignedOut}}BB{{Account_Firstname}}{{/SignedOut}}"},
       {"A", "BB"}},
      {"written in place", true, {std::string(3000, 'a'), std::string(2000, 'b')}, {}},
  };
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.name);
    write_file("ui/base.html", "<!doctype html>{{>PAGE}}");
    write_file("ui/page.html", mode.versions[0]);
    // Set once the writer's last write is done; readers go on until then.
    std::atomic<bool> done{false};
    std::vector<std::string> failures(8);
    // Each thread counts only in its own slot.
    std::vector<int> renders(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        TemplateData d;
        d.account.firstname = "<" + std::to_string(t) + ">";
        // The name is written with angle brackets, so a page matches only if the value was
        // escaped.
        std::string name = "&lt;" + std::to_string(t) + "&gt;";
        auto acceptable = [&](const std::string& body) {
          if (!body.starts_with("<!doctype html>")) return false;
          // 15 is the length of "<!doctype html>".
          std::string page = body.substr(15);
          // Any mix of a and b up to the longer version's 3000 bytes is accepted.
          if (mode.in_place) {
            // A read racing a write may see the start of one version and the rest of the next.
            return page.size() <= 3000 && page.find_first_not_of("ab") == std::string::npos;
          }
          // Renamed over: the page must be exactly one version followed by this thread's escaped
          // name.
          return std::any_of(mode.shown.begin(), mode.shown.end(),
                             [&](const std::string& s) { return page == s + name; });
        };
        PageSet held;
        // Keeps going until the writer is done and at least 20 renders have run, so each thread
        // renders even if the writer finishes first.
        while (!done.load() || renders[t] < 20) {
          base::Result<PageSet> pages = parse_page_set("page.html");
          http::Response w;
          // A parse error if there was one, otherwise the result of executing.
          base::Error err = pages.err ? pages.err : execute(w, pages.value, d);
          ++renders[t];
          if (err) failures[t] = "render failed: " + err.text();
          if (!err && !acceptable(w.body)) failures[t] = "unexpected page: " + w.body.substr(0, 80);
          if (!pages.err) {
            // The set held from earlier renders still expands after it was replaced.
            if (held.templates) {
              http::Response again;
              // The held set is executed again, after newer sets may have replaced it.
              if (base::Error e = execute(again, held, d)) failures[t] = "held set: " + e.text();
            }
            // Every seventh render, the held set moves on to the current one, so it usually lags
            // behind.
            if (renders[t] % 7 == 0) held = pages.value;
          }
        }
      });
    }
    // 200 writes alternate between version 0 and version 1; the last one, at i = 199, writes
    // version 1.
    for (int i = 0; i < 200; ++i) {
      const std::string& v = mode.versions[i % 2];
      if (mode.in_place) {
        write_file("ui/page.html", v);
      } else {
        replace_file("ui/page.html", v);
      }
    }
    // A final rename of version 1 over the file in both modes leaves a whole file for the check at
    // the end.
    replace_file("ui/page.html", mode.versions[1]);
    // Readers stop only after this write.
    done = true;
    for (auto& th : threads) th.join();
    for (const std::string& f : failures) EXPECT_EQ(f, "");
    std::string last = render_page("page.html", TemplateData{}).body;
    // The first 16 characters are the doctype and the page's first letter: b for the run of b's, B
    // for "BB".
    EXPECT_EQ(last.substr(0, 16), mode.in_place ? "<!doctype html>b" : "<!doctype html>B");
  }
}

// The shipped pages, rendered from the source tree's ui/ with the records their handlers give.
class ShippedPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    // The working folder becomes MEMBERS_SOURCE_DIR, so the ui/ paths resolve to the shipped
    // files.
    std::filesystem::current_path(MEMBERS_SOURCE_DIR);
  }
  void TearDown() override { std::filesystem::current_path(old_cwd_); }
  std::filesystem::path old_cwd_;
};

TEST_F(ShippedPagesTest, EveryPageRendersEmptyAndFull) {
  // The six shipped pages.
  const char* const pages[] = {"index.html",    "login.html",   "logout.html",
                               "register.html", "account.html", "subscribe_stripe.html"};
  TemplateData full = full_record();
  // A script value checks that the shipped pages escape it.
  full.account.firstname = "<script>alert(1)</script>";
  full.form_errors = {{"username", "This field cannot be blank"},
                     {"password", "This field is too short (the minimum is 8 characters)"},
                     {"email", "Check the address"},
                     {"generic", "Email or Password is incorrect"}};
  const TemplateData empty;
  for (const char* page : pages) {
    // Each page is rendered with an empty record and with a full one.
    for (const TemplateData* data : std::initializer_list<const TemplateData*>{&empty, &full}) {
      SCOPED_TRACE(std::string(page) + (data == &full ? " full" : " empty"));
      http::Response w;
      ::testing::internal::CaptureStderr();
      bool ok = render(w, page, *data);
      std::string log = ::testing::internal::GetCapturedStderr();
      // A failure stops the test and shows the captured log.
      ASSERT_TRUE(ok) << log;
      EXPECT_EQ(log, "");
      EXPECT_EQ(w.status, 200);
      // The page must be a whole document: it starts with the doctype, links the stylesheet and
      // closes html.
      EXPECT_EQ(w.body.rfind("<!doctype html>", 0), 0u);
      EXPECT_NE(w.body.find("/static/css/site.css"), std::string::npos);
      EXPECT_NE(w.body.find("</html>"), std::string::npos);
      EXPECT_EQ(w.body.find("<script>alert"), std::string::npos);
      EXPECT_EQ(w.body.find("SECRETHASH"), std::string::npos);
      // The full record has an authenticated user and gets the members' navigation; the empty one
      // gets the visitors'.
      if (data == &full) {
        EXPECT_NE(w.body.find("Sign out"), std::string::npos) << "members' navigation";
      } else {
        EXPECT_NE(w.body.find("href=\"/register\""), std::string::npos) << "visitors' navigation";
      }
    }
  }
}

// What each page must show of the record it gets from its handler.
TEST_F(ShippedPagesTest, PagesShowTheirFields) {
  TemplateData member = full_record();
  TemplateData unsubscribed = full_record();
  unsubscribed.active_subscription = false;
  TemplateData account_data = full_record();
  account_data.active_subscription = false;  // the account page never asks
  TemplateData login_errors;
  login_errors.form_errors = {{"username", "This field cannot be blank"},
                             {"password", "This field is too short (the minimum is 8 characters)"},
                             {"generic", "Email or Password is incorrect"}};
  TemplateData register_errors;
  register_errors.form_errors = {{"username", "This field is too long (the maximum is 20 characters)"},
                                {"password", "This field cannot be blank"},
                                {"email", "Check the address"},
                                {"generic", "Something went wrong"}};
  // With no client secret, the subscribe page shows "try again" and no pricing table.
  TemplateData no_secret = full_record();
  no_secret.client_secret.clear();
  // The empty record: a visitor who is not signed in.
  TemplateData visitor;

  struct Case {
    const char* page;
    const TemplateData* data;
    std::vector<std::string> shown;
    std::vector<std::string> hidden;
  };
  // Each case lists the texts that must appear and the texts that must not.
  std::vector<Case> cases = {
      {"index.html", &visitor, {"href=\"/register\"", "href=\"/login\""}, {"Your subscription is active"}},
      {"index.html", &member, {"Ada", "Your subscription is active", "href=\"/managebilling\""}, {}},
      {"index.html", &unsubscribed, {"Ada", "href=\"/subscribe\""}, {"Your subscription is active"}},
      {"login.html", &visitor,
       {"action=\"/login\"", "name=\"username\"", "name=\"password\""}, {}},
      {"login.html", &login_errors,
       {"This field cannot be blank", "This field is too short (the minimum is 8 characters)",
        "Email or Password is incorrect"}, {}},
      {"register.html", &visitor,
       {"action=\"/register\"", "name=\"username\"", "name=\"password\"", "name=\"firstname\"",
        "name=\"lastname\"", "name=\"email\""}, {}},
      {"register.html", &register_errors,
       {"This field is too long (the maximum is 20 characters)", "This field cannot be blank",
        "Check the address", "Something went wrong"}, {}},
      {"register.html", &member, {"ada"}, {}},
      {"logout.html", &member, {"ada", "Your subscription is active", "action=\"/logout\""}, {}},
      {"logout.html", &unsubscribed, {"ada", "action=\"/logout\""}, {"Your subscription is active"}},
      {"account.html", &account_data,
       {"ada", "Ada", "Lovelace", "ada@example.com", "2026-12-15 04:05 UTC", "42", "cus_ABC123",
        "action=\"/deleteaccount\"", "href=\"/subscribe\"", "href=\"/managebilling\""}, {}},
      {"subscribe_stripe.html", &member,
       {"customer-session-client-secret=\"cuss_secret_XYZ\"", "https://js.stripe.com/v3/pricing-table.js"}, {}},
      {"subscribe_stripe.html", &no_secret, {"try again"}, {"<stripe-pricing-table"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    http::Response w;
    // A page that fails to render stops the test before its texts are searched.
    ASSERT_TRUE(render(w, c.page, *c.data));
    for (const std::string& s : c.shown) EXPECT_NE(w.body.find(s), std::string::npos) << s;
    for (const std::string& s : c.hidden) EXPECT_EQ(w.body.find(s), std::string::npos) << s;
  }
}

}  // namespace
}  // namespace handlers
