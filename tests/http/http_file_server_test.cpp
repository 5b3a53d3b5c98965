// The static file service over a real temporary directory: names, redirects, listings,
// conditional requests, byte ranges and content types; strip_prefix and serve_file.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "http/byte_range.h"
#include "http/file_server.h"
#include "http/http_time.h"
#include "request_builder.h"
#include "support/run_task.h"

namespace {

using http_routing_test::body_of;
using http_routing_test::header;
using http_routing_test::make_request;
using testsupport::run_task;
namespace fs = std::filesystem;

// Both access and modification times of the files named in the setup loop are set to this instant,
// so every expected Last-Modified value below is its formatted form.
constexpr std::time_t kMtime = 1620284889;  // Thu, 06 May 2021 07:08:09 GMT

// Makes 1000 bytes that run 0, 1, …, 250 and then start again at 0 (byte 251 is 0, byte 300 is
// 49). This gives range tests known content at every offset, and the content type comes out as
// application/octet-stream.
std::string data_bytes() {
  std::string s(1000, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

// Shares one temporary tree across the suite. base_ holds root_ and also a file outside it, so any
// request that escaped the root would find a real file rather than a missing one.
class HttpFileServerTest : public ::testing::Test {
 protected:
  // The outside file sits in base_ and not in root_, so the traversal cases in ErrorsAndRedirects
  // must return 404 for a file that does exist.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/http_files_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    root_ = base_ + "/root";
    write("outside.txt", "secret outside the root\n", base_);
    // create_directories also makes root_ itself, so the writes below have somewhere to go.
    fs::create_directories(root_ + "/sub/z dir");
    fs::create_directories(root_ + "/site");
    write("hello.txt", "Hello, world\n");
    write("style.css", "body { color: red }\n");
    write("page", "\n  <!DOCTYPE html><p>sniffed</p>");
    write("notes", "plain words only");
    write("data.bin", data_bytes());
    write("empty.txt", "");
    write("sub/a.txt", "a");
    write("sub/b&<c>.txt", "b");
    write("sub/x:y", "x");
    write("site/index.html", "<p>index</p>");
    // The file is written first and then set to mode 0, so it exists but cannot be read; the FIFO
    // beside it is the non-regular file for the 404 case.
    write("secret.txt", "no");
    ::chmod((root_ + "/secret.txt").c_str(), 0);
    ::mkfifo((root_ + "/fifo").c_str(), 0644);
    // The times are set only after every write, because creating entries in sub moves that
    // directory's own modification time; "sub" is included so that the listing's Last-Modified is
    // known too.
    for (const char* name : {"hello.txt", "data.bin", "site/index.html", "sub", "empty.txt"}) {
      // The first timespec is the access time and the second is the modification time.
      struct timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
      ::utimensat(AT_FDCWD, (root_ + "/" + name).c_str(), times, 0);
    }
  }

  // Removing base_ also removes the file outside the root.
  static void TearDownTestSuite() { fs::remove_all(base_); }

  // name may contain a subdirectory, which must already exist; the stream is simply not opened
  // otherwise.
  static void write(const std::string& name, const std::string& content,
                    const std::string& dir = root_) {
    std::ofstream(dir + "/" + name, std::ios::binary) << content;
  }

  // Serves target through the file server the way the route table mounts it: behind the
  // removal of "/static/".
  static http::Response get(const std::string& target, const std::string& method = "GET",
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
    // A new handler is built for each call, so requests share nothing but the files on disk.
    // Because target starts with "/", "/hello.txt" becomes "/static/hello.txt" before the prefix
    // is stripped.
    http::Handler h = http::strip_prefix("/static/", http::file_server(root_));
    http::Request r = make_request(method, "/static" + target);
    for (auto& [k, v] : headers) r.headers.add(k, v);
    http::Response w;
    run_task(h(w, r));
    return w;
  }

  static inline std::string base_;
  static inline std::string root_;
};

// POST is answered like GET and HEAD. Content-Length 13 is the length of "Hello, world\n", and the
// body arrives as an attached file, not in memory.
TEST_F(HttpFileServerTest, ServesAFile) {
  for (const char* method : {"GET", "HEAD", "POST"}) {
    http::Response w = get("/hello.txt", method);
    EXPECT_EQ(w.status, 200) << method;
    EXPECT_EQ(header(w, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(header(w, "Last-Modified"), "Thu, 06 May 2021 07:08:09 GMT");
    EXPECT_EQ(header(w, "Accept-Ranges"), "bytes");
    EXPECT_EQ(header(w, "Content-Length"), "13");
    ASSERT_TRUE(w.file.has_value());
    EXPECT_EQ(body_of(w), "Hello, world\n");
  }
}

// Each missing, non-regular or out-of-root target gives the same plain 404. Paths that name
// index.html, or that disagree with the slash rule, are redirected relative to the last path
// element, and any query is kept.
TEST_F(HttpFileServerTest, ErrorsAndRedirects) {
  struct Case {
    const char* target;
    int status;
    const char* location;  // or the body when status is not 301
  };
  const std::vector<Case> cases = {
      {"/missing.txt", 404, "404 page not found\n"},
      {"/hello.txt/more", 404, "404 page not found\n"},  // a file used as a directory
      {"/fifo", 404, "404 page not found\n"},            // not a regular file: never opened for reading
      {"/../outside.txt", 404, "404 page not found\n"},
      {"/sub/../../outside.txt", 404, "404 page not found\n"},
      {"/%2e%2e/outside.txt", 404, "404 page not found\n"},
      {"/site/index.html", 301, "./"},
      {"/site/index.html?x=1", 301, "./?x=1"},
      {"/index.html", 301, "./"},
      {"/sub", 301, "sub/"},
      {"/sub?sort=name", 301, "sub/?sort=name"},
      {"/sub/z%20dir", 301, "z%20dir/"},
      {"/hello.txt/", 301, "../hello.txt"},
      {"/hello.txt/?q", 301, "../hello.txt?q"},
  };
  // For a 301, location is the expected Location header; for any other status it is the expected
  // body.
  for (const Case& c : cases) {
    http::Response w = get(c.target);
    EXPECT_EQ(w.status, c.status) << c.target;
    if (c.status == 301) {
      EXPECT_EQ(header(w, "Location"), c.location) << c.target;
      EXPECT_EQ(body_of(w), "") << c.target;
      EXPECT_EQ(header(w, "Content-Type"), "<none>") << c.target;
    } else {
      // Error answers are plain text with a fixed message.
      EXPECT_EQ(body_of(w), c.location) << c.target;
      EXPECT_EQ(header(w, "Content-Type"), "text/plain; charset=utf-8") << c.target;
    }
  }
}

// A file with mode 0 can be opened only by a privileged process, so the expected 403 can only be
// checked from an unprivileged one.
TEST_F(HttpFileServerTest, UnreadableFileIsForbidden) {
  auto forbidden = [] {
    http::Response w = get("/secret.txt");
    return w.status == 403 && w.body == "403 Forbidden\n";
  };
  // When the process is not root, the file's mode alone refuses the read.
  if (::geteuid() != 0) {
    EXPECT_TRUE(forbidden());
    return;
  }
  // Root reads every file: ask as an unprivileged user, in a child process.
  ::chmod(base_.c_str(), 0755);
  // mkdtemp makes base_ with mode 0700, and the chmod just before this makes it 0755, so the child
  // can still reach secret.txt after it drops privileges; the refusal then comes from the file's
  // own mode.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is changed first, because once the user id is no longer root, setgid would fail.
    // The child leaves through _exit so that it does not run the parent's test teardown.
    bool ok = ::setgid(65534) == 0 && ::setuid(65534) == 0 && forbidden();
    ::_exit(ok ? 0 : 1);
  }
  // The parent waits for the child and passes only if the child exited normally with status 0.
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// /site/ is answered with its index.html. /sub/ has no index, so it gets a listing sorted by name.
// In hrefs, < and > are percent-encoded; in the link text they become entities. "x:y" is prefixed
// with "./" so that the colon is not read as a scheme, and the directory entry gets a trailing
// slash.
TEST_F(HttpFileServerTest, DirectoryServesIndexOrListing) {
  http::Response index = get("/site/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(header(index, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(body_of(index), "<p>index</p>");

  http::Response listing = get("/sub/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(header(listing, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(header(listing, "Last-Modified"), "Thu, 06 May 2021 07:08:09 GMT");
  EXPECT_EQ(listing.body,
            "<!doctype html>\n"
            "<meta name=\"viewport\" content=\"width=device-width\">\n"
            "<pre>\n"
            "<a href=\"a.txt\">a.txt</a>\n"
            "<a href=\"b&amp;%3Cc%3E.txt\">b&amp;&lt;c&gt;.txt</a>\n"
            "<a href=\"./x:y\">x:y</a>\n"
            "<a href=\"z%20dir/\">z dir/</a>\n"
            "</pre>\n");

  // The listing takes the time of sub, which the setup fixed, so an equal If-Modified-Since gives
  // 304 with an empty body.
  http::Response unchanged =
      get("/sub/", "GET", {{"If-Modified-Since", "Thu, 06 May 2021 07:08:09 GMT"}});
  EXPECT_EQ(unchanged.status, 304);
  EXPECT_EQ(unchanged.body, "");
}

// same is the file's time, before is one second earlier and after is later. "Not modified since
// same or after" gives 304, while "before" means the file changed, giving 200 for
// If-Modified-Since and 412 for If-Unmodified-Since. Both obsolete date forms are accepted.
TEST_F(HttpFileServerTest, ConditionalRequests) {
  const std::string same = "Thu, 06 May 2021 07:08:09 GMT";
  const std::string before = "Thu, 06 May 2021 07:08:08 GMT";
  const std::string after = "Fri, 07 May 2021 00:00:00 GMT";
  struct Case {
    const char* method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET", {{"If-Modified-Since", same}}, 304},
      {"HEAD", {{"If-Modified-Since", after}}, 304},
      {"GET", {{"If-Modified-Since", before}}, 200},
      {"GET", {{"If-Modified-Since", "Thursday, 06-May-21 07:08:09 GMT"}}, 304},
      {"GET", {{"If-Modified-Since", "Thu May  6 07:08:09 2021"}}, 304},
      {"GET", {{"If-Modified-Since", "yesterday"}}, 200},  // unreadable: ignored
      {"POST", {{"If-Modified-Since", same}}, 200},        // only GET and HEAD
      {"GET", {{"If-Unmodified-Since", before}}, 412},
      {"POST", {{"If-Unmodified-Since", same}}, 200},
      {"GET", {{"If-None-Match", "*"}}, 304},
      {"POST", {{"If-None-Match", "*"}}, 412},
      // Entity tags are compared only when they are present: without one nothing matches, and
      // If-None-Match then overrides If-Modified-Since.
      {"GET", {{"If-None-Match", "\"abc\""}, {"If-Modified-Since", same}}, 200},
      {"GET", {{"If-Match", "\"abc\""}}, 412},
      {"GET", {{"If-Match", "*"}, {"If-Unmodified-Since", before}}, 200},
  };
  // The failure message names only the first header of each case.
  for (const Case& c : cases) {
    http::Response w = get("/hello.txt", c.method, c.headers);
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.headers[0].first << ": "
                                  << c.headers[0].second;
    // A 304 drops the content headers and any attached file, but keeps Last-Modified.
    if (w.status == 304) {
      EXPECT_EQ(header(w, "Content-Type"), "<none>");
      EXPECT_EQ(header(w, "Content-Length"), "<none>");
      EXPECT_EQ(header(w, "Last-Modified"), same);
      EXPECT_FALSE(w.file.has_value());
    }
  }
}

// The caller sets an Etag before the file server runs. The request's weak W/"v1" still matches it
// for If-None-Match, so the answer is 304, and the tag then stands in for Last-Modified.
TEST_F(HttpFileServerTest, ETagSetByACaller) {
  // No strip_prefix here, so the request path is the file's path under root_.
  http::Handler h = http::file_server(root_);
  http::Request r = make_request("GET", "/hello.txt");
  r.headers.add("If-None-Match", "W/\"v1\"");
  http::Response w;
  w.headers.set("Etag", "\"v1\"");
  run_task(h(w, r));
  EXPECT_EQ(w.status, 304);
  EXPECT_EQ(header(w, "Last-Modified"), "<none>");  // the tag is the validator
}

// Traced against 1000 bytes: "-5" is the last 5, so 995..999; "500-2000" is clipped to 999, giving
// 500 bytes; "-5000" is longer than the file and covers 0..999 but is still a 206. The spaces
// around " 7-7 " are ignored.
TEST_F(HttpFileServerTest, SingleRanges) {
  const std::string data = data_bytes();
  struct Case {
    const char* range;
    uint64_t start;
    uint64_t length;
  };
  const std::vector<Case> cases = {
      {"bytes=0-9", 0, 10},       {"bytes=990-", 990, 10},   {"bytes=-5", 995, 5},
      {"bytes=500-2000", 500, 500}, {"bytes=-5000", 0, 1000}, {"bytes= 7-7 ", 7, 1},
      {"bytes=2000-,3-4", 3, 2},  // the part that cannot be met is dropped
  };
  for (const Case& c : cases) {
    http::Response w = get("/data.bin", "GET", {{"Range", c.range}});
    EXPECT_EQ(w.status, 206) << c.range;
    // The end in Content-Range is inclusive: 990 + 10 - 1 = 999.
    std::string expect_range = "bytes " + std::to_string(c.start) + "-" +
                               std::to_string(c.start + c.length - 1) + "/1000";
    EXPECT_EQ(header(w, "Content-Range"), expect_range) << c.range;
    EXPECT_EQ(header(w, "Content-Length"), std::to_string(c.length)) << c.range;
    EXPECT_EQ(header(w, "Content-Type"), "application/octet-stream") << c.range;
    EXPECT_EQ(body_of(w), data.substr(c.start, c.length)) << c.range;
  }
}

// Each case gets a 200 with the whole file: two ranges totalling 2000 bytes are more than the
// 1000-byte file, an empty file has nothing to cut, and an If-Range that does not match (an older
// date, or a tag when the file has none) cancels the Range.
TEST_F(HttpFileServerTest, RangesAnsweredWhole) {
  struct Case {
    const char* file;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const std::vector<Case> cases = {
      {"/data.bin", {{"Range", "bytes=0-999,0-999"}}},  // more than the file
      {"/empty.txt", {{"Range", "bytes=0-"}}},          // nothing to cut
      {"/data.bin", {{"Range", "bytes=0-9"}, {"If-Range", "Thu, 06 May 2021 07:08:08 GMT"}}},
      {"/data.bin", {{"Range", "bytes=0-9"}, {"If-Range", "\"some-tag\""}}},
  };
  for (const Case& c : cases) {
    http::Response w = get(c.file, "GET", c.headers);
    EXPECT_EQ(w.status, 200) << c.headers[0].second;
    EXPECT_EQ(header(w, "Content-Range"), "<none>");
  }
  // An If-Range equal to the file's time keeps the range.
  http::Response partial = get(
      "/data.bin", "GET", {{"Range", "bytes=0-9"}, {"If-Range", "Thu, 06 May 2021 07:08:09 GMT"}});
  EXPECT_EQ(partial.status, 206);
}

TEST_F(HttpFileServerTest, UnsatisfiableAndInvalidRanges) {
  struct Case {
    const char* range;
    const char* body;
    const char* content_range;
  };
  const std::vector<Case> cases = {
      {"bytes=1000-", "invalid range: failed to overlap\n", "bytes */1000"},
      {"bytes=5000-6000", "invalid range: failed to overlap\n", "bytes */1000"},
      {"bytes=-0", "invalid range: failed to overlap\n", "bytes */1000"},
      {"bytes=5-1", "invalid range\n", "<none>"},
      {"bytes=a-b", "invalid range\n", "<none>"},
      {"bytes=5", "invalid range\n", "<none>"},
      {"bytes=--5", "invalid range\n", "<none>"},
      {"items=0-5", "invalid range\n", "<none>"},
      {"bytes=99999999999999999999-", "invalid range\n", "<none>"},
  };
  for (const Case& c : cases) {
    http::Response w = get("/data.bin", "GET", {{"Range", c.range}});
    EXPECT_EQ(w.status, 416) << c.range;
    EXPECT_EQ(w.body, c.body) << c.range;
    EXPECT_EQ(header(w, "Content-Range"), c.content_range) << c.range;
    EXPECT_EQ(header(w, "Content-Type"), "text/plain; charset=utf-8") << c.range;
    EXPECT_FALSE(w.file.has_value());
  }
}

// headers is the text before the blank line, without its final CRLF pair; data is everything after
// it.
struct Part {
  std::string headers;
  std::string data;
};

// Splits a multipart body at its boundary; fails the test when the framing is wrong.
std::vector<Part> split_multipart(const std::string& body, const std::string& boundary) {
  std::vector<Part> parts;
  // The delimiters are: one opening the body, one between parts, and one closing the body with a
  // trailing "--".
  const std::string open = "--" + boundary + "\r\n";
  const std::string between = "\r\n--" + boundary + "\r\n";
  const std::string close = "\r\n--" + boundary + "--\r\n";
  EXPECT_TRUE(body.starts_with(open));
  EXPECT_TRUE(body.ends_with(close));
  // Returning here also keeps the substr below from running on a body shorter than the two
  // delimiters.
  if (!body.starts_with(open) || !body.ends_with(close)) return parts;
  std::string rest = body.substr(open.size(), body.size() - open.size() - close.size());
  while (true) {
    // When no further delimiter is found, next is npos and substr takes the rest as the last part.
    size_t next = rest.find(between);
    std::string part = rest.substr(0, next);
    // The first CRLF CRLF separates a part's headers from its bytes; the bytes may contain CRLF
    // themselves.
    size_t blank = part.find("\r\n\r\n");
    EXPECT_NE(blank, std::string::npos);
    if (blank == std::string::npos) return parts;
    parts.push_back(Part{part.substr(0, blank), part.substr(blank + 4)});
    // The loop stops once the last part has been pushed.
    if (next == std::string::npos) break;
    rest = rest.substr(next + between.size());
  }
  return parts;
}

// "-3" is the last three bytes, 997..999. Several ranges are built into an in-memory multipart
// body, so no file is attached, Content-Length equals the body's size and there is no top-level
// Content-Range.
TEST_F(HttpFileServerTest, SeveralRangesMakeAMultipartBody) {
  const std::string data = data_bytes();
  http::Response w = get("/data.bin", "GET", {{"Range", "bytes=0-9, 500-504,-3"}});
  ASSERT_EQ(w.status, 206);
  EXPECT_EQ(header(w, "Content-Range"), "<none>");
  const std::string type = header(w, "Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  const std::string boundary = type.substr(prefix.size());
  EXPECT_EQ(boundary.size(), 60u);
  EXPECT_FALSE(w.file.has_value());
  EXPECT_EQ(header(w, "Content-Length"), std::to_string(w.body.size()));

  std::vector<Part> parts = split_multipart(w.body, boundary);
  ASSERT_EQ(parts.size(), 3u);
  // Each pair is a start and a length.
  const std::vector<std::pair<uint64_t, uint64_t>> expected = {{0, 10}, {500, 5}, {997, 3}};
  for (size_t i = 0; i < parts.size(); ++i) {
    auto [start, length] = expected[i];
    EXPECT_EQ(parts[i].headers, "Content-Range: bytes " + std::to_string(start) + "-" +
                                    std::to_string(start + length - 1) +
                                    "/1000\r\nContent-Type: application/octet-stream");
    EXPECT_EQ(parts[i].data, data.substr(start, length));
  }

  // A second request gets another boundary.
  http::Response again = get("/data.bin", "GET", {{"Range", "bytes=0-0,2-2"}});
  // The prefix is the same, so comparing the types compares the boundaries.
  EXPECT_NE(header(again, "Content-Type"), type);
}

// The loop runs kMaxRanges + 1 times, building one-byte ranges "0-0,1-1,…" that end in a comma.
// One range over the limit makes the server answer with the whole file.
TEST_F(HttpFileServerTest, TooManyRangesGetTheWholeFile) {
  std::string range = "bytes=";
  for (size_t i = 0; i <= http::kMaxRanges; ++i) range += std::to_string(i) + "-" + std::to_string(i) + ",";
  http::Response w = get("/data.bin", "GET", {{"Range", range}});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(header(w, "Content-Length"), "1000");
}

// Named types come from the file extension. Files with no extension are sniffed from their first
// bytes, and a directory's index is HTML.
TEST_F(HttpFileServerTest, ContentTypes) {
  struct Case {
    const char* target;
    const char* type;
  };
  const std::vector<Case> cases = {
      {"/style.css", "text/css; charset=utf-8"},
      {"/page", "text/html; charset=utf-8"},   // sniffed
      {"/notes", "text/plain; charset=utf-8"},  // sniffed
      {"/data.bin", "application/octet-stream"},
      {"/site/", "text/html; charset=utf-8"},
  };
  for (const Case& c : cases) {
    http::Response w = get(c.target);
    EXPECT_EQ(w.status, 200) << c.target;
    EXPECT_EQ(header(w, "Content-Type"), c.type) << c.target;
  }
  // A type chosen before the file server runs stays.
  http::Handler h = http::file_server(root_);
  // There is no strip_prefix, so the path names the file directly under root_.
  http::Request r = make_request("GET", "/notes");
  http::Response w;
  // A Content-Type set on the response beforehand is not replaced by the sniffed one.
  w.headers.set("Content-Type", "text/markdown");
  run_task(h(w, r));
  EXPECT_EQ(header(w, "Content-Type"), "text/markdown");
  EXPECT_EQ(body_of(w), "plain words only");
}

// The inner handler records the path and raw path it receives. raw_path stays empty unless the
// target held an escape.
TEST_F(HttpFileServerTest, StripPrefix) {
  std::string seen_path, seen_raw;
  http::Handler h = http::strip_prefix(
      "/static/", [&](http::Response& w, http::Request& r) -> base::Task<void> {
        seen_path = r.path;
        seen_raw = r.raw_path;
        w.write("ok");
        co_return;
      });
  struct Case {
    const char* target;
    int status;
    const char* path;
    const char* raw;
  };
  // The prefix must appear in both forms. "/stat%69c/x" decodes to a matching path, but its raw
  // form does not match, so it gets 404; "/static" without the slash does not match either.
  const std::vector<Case> cases = {
      {"/static/site.css", 200, "site.css", ""},
      {"/static/", 200, "", ""},
      {"/static/a%2Fb", 200, "a/b", "a%2Fb"},
      {"/stat%69c/x", 404, "", ""},  // the decoded path has the prefix, the raw one does not
      {"/other/x", 404, "", ""},
      {"/static", 404, "", ""},
  };
  for (const Case& c : cases) {
    seen_path = seen_raw = "";
    http::Request r = make_request("GET", c.target);
    // The copy checks that the path and raw path are put back after the inner handler returns.
    const http::Request before = r;
    http::Response w;
    run_task(h(w, r));
    EXPECT_EQ(w.status, c.status) << c.target;
    EXPECT_EQ(seen_path, c.path) << c.target;
    EXPECT_EQ(seen_raw, c.raw) << c.target;
    EXPECT_EQ(r.path, before.path) << "the caller's request is given back";
    EXPECT_EQ(r.raw_path, before.raw_path);
    if (c.status == 404) {
      EXPECT_EQ(w.body, "404 page not found\n");
    }
  }
}

// serve_file serves the named file whatever the request path is, but it builds its redirect from
// the request path's last element and refuses a request path containing "..", even when the named
// file exists.
TEST_F(HttpFileServerTest, ServeFile) {
  http::Request r = make_request("GET", "/favicon.ico");
  http::Response w;
  http::serve_file(w, r, root_ + "/hello.txt");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(body_of(w), "Hello, world\n");

  http::Response missing;
  http::serve_file(missing, r, root_ + "/favicon.ico");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");

  // A directory still gets its slash, whatever the caller named.
  http::Response dir;
  http::serve_file(dir, r, root_ + "/sub");
  EXPECT_EQ(dir.status, 301);
  EXPECT_EQ(header(dir, "Location"), "favicon.ico/");

  http::Request dotdot = make_request("GET", "/a/../favicon.ico");
  http::Response refused;
  http::serve_file(refused, dotdot, root_ + "/hello.txt");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "invalid URL path\n");
}

// The parser accepts the fixed GMT form, the obsolete form with the full weekday and a two-digit
// year, and the asctime form. It rejects other zones, single-digit days in the first form,
// impossible dates such as 31 February, hour 24, trailing spaces and empty text. The 2024 case
// checks a leap day.
TEST(HttpDate, FormatsAndParsesTheThreeForms) {
  EXPECT_EQ(http::format_http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(http::format_http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  struct Case {
    const char* text;
    std::optional<std::time_t> t;
  };
  const std::vector<Case> cases = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Thu, 29 Feb 2024 00:00:00 GMT", 1709164800},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(http::parse_http_date(c.text), c.t) << c.text;
}

}  // namespace
