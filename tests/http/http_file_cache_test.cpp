// Small static files kept in memory: a kept file answers exactly as the file on disk does, and
// an edit, a replacement or a removal shows on the very next request.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <brotli/decode.h>
#include <zlib.h>

#include "http/compression.h"
#include "http/file_cache.h"
#include "http/file_server.h"
#include "request_builder.h"
#include "support/run_task.h"

namespace {

using http_routing_test::body_of;
using http_routing_test::make_request;
using testsupport::run_task;
namespace fs = std::filesystem;

using Fields = std::vector<std::pair<std::string, std::string>>;

class HttpFileCacheTest : public ::testing::Test {
 protected:
  // Files are kept only once unchanged for two seconds, and a file's change time cannot be set
  // back: the cache's clock runs three seconds ahead, so the suite's files count as settled at
  // once, until a test sets it back to the real time.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/http_file_cache_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    std::string data(3000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
    write("data.bin", data);
    write("page", "\n  <!DOCTYPE html><p>sniffed</p>");
    write("hello.txt", "Hello, world\n");
    write("edited.txt", "first version\n");
    write("replaced.txt", "the old file\n");
    write("removed.txt", "here for now\n");
    write("large.txt", std::string(http::FileCache::kMaxFileBytes + 1, 'l'));
    std::string css;
    for (int i = 0; i < 100; ++i) css += ".card-" + std::to_string(i) + " { margin: 0 auto; padding: 1rem; }\n";
    write("site.css", css);
  }
  static void TearDownTestSuite() { fs::remove_all(root_); }

  static void write(const std::string& name, const std::string& content) {
    std::ofstream(root_ + "/" + name, std::ios::binary | std::ios::trunc) << content;
  }

  http::Response get(const std::string& path, const std::string& method = "GET",
                     const Fields& fields = {}) {
    http::Request r = make_request(method, "/static" + path);
    for (const auto& [k, v] : fields) r.headers.add(k, v);
    http::Response w;
    run_task(handler_(w, r));
    return w;
  }

  // Waits until the file system's clock has moved past name's change time, so that a write now
  // leaves other times behind than the one that made name (a tick is a few milliseconds).
  static void wait_past_change_of(const std::string& name) {
    struct stat made {}, probe {};
    ASSERT_EQ(::stat((root_ + "/" + name).c_str(), &made), 0);
    for (int i = 0; i < 2000; ++i) {
      write(".probe", "");
      ASSERT_EQ(::stat((root_ + "/.probe").c_str(), &probe), 0);
      if (probe.st_ctim.tv_sec != made.st_ctim.tv_sec || probe.st_ctim.tv_nsec != made.st_ctim.tv_nsec) return;
      ::usleep(1000);
    }
    FAIL() << "the file system's clock did not move";
  }

  static inline std::string root_;
  // How far the cache's clock runs ahead of the real one.
  static inline std::atomic<std::time_t> ahead_{3};
  // One handler, as the server mounts it, so that what one request keeps the next one finds.
  http::Handler handler_ = http::strip_prefix(
      "/static/", http::file_server(root_, [] { return std::time(nullptr) + ahead_.load(); }));
};

// Everything of an answer a client sees, the multipart boundary (random) set aside.
std::string seen(const http::Response& w) {
  std::string out = std::to_string(w.status) + "\n";
  std::string boundary;
  for (const auto& h : w.headers) {
    std::string value = h.value;
    size_t b = value.find("boundary=");
    if (b != std::string::npos) {
      boundary = value.substr(b + 9);
      value = value.substr(0, b + 9);
    }
    out += h.name + ": " + value + "\n";
  }
  std::string body = body_of(w);
  for (size_t at; !boundary.empty() && (at = body.find(boundary)) != std::string::npos;)
    body.replace(at, boundary.size(), "BOUNDARY");
  return out + "\n" + body;
}

// The body a client reads after undoing the answer's Content-Encoding ("" when it cannot).
std::string decoded(const http::Response& w) {
  std::string body = body_of(w);
  std::string_view coding = w.headers.value("Content-Encoding");
  if (coding.empty()) return body;
  std::string out(1 << 20, '\0');
  if (coding == "br") {
    size_t size = out.size();
    if (BrotliDecoderDecompress(body.size(), reinterpret_cast<const uint8_t*>(body.data()), &size,
                                reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS)
      return "";
    out.resize(size);
    return out;
  }
  z_stream z{};
  if (coding != "gzip" || inflateInit2(&z, 15 + 16) != Z_OK) return "";
  z.next_in = reinterpret_cast<Bytef*>(body.data());
  z.avail_in = static_cast<uInt>(body.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "";
}

TEST_F(HttpFileCacheTest, TextIsSentInTheCodingTheClientPrefers) {
  std::string css = body_of(get("/site.css"));  // kept from here on
  ASSERT_GT(css.size(), 3000u);
  struct Case {
    std::string accept_encoding;
    std::string coding;  // expected Content-Encoding
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"gzip", "gzip"},
      {"gzip, deflate, br, zstd", "br"},
      {"br;q=0, gzip", "gzip"},
      {"GZIP;Q=0.5, br;q=0.4", "gzip"},
      {"*", "br"},
      {"*;q=0", ""},
      {"identity", ""},
      {"deflate", ""},
      {"br;q=high", ""},  // unreadable: as if absent
  };
  for (const Case& c : cases) {
    Fields fields;
    if (!c.accept_encoding.empty()) fields.push_back({"Accept-Encoding", c.accept_encoding});
    http::Response w = get("/site.css", "GET", fields);
    EXPECT_EQ(w.status, 200) << c.accept_encoding;
    EXPECT_EQ(w.headers.value("Content-Encoding"), c.coding) << c.accept_encoding;
    EXPECT_EQ(w.headers.value("Vary"), "Accept-Encoding") << c.accept_encoding;
    EXPECT_EQ(w.headers.value("Content-Length"), std::to_string(body_of(w).size())) << c.accept_encoding;
    EXPECT_EQ(decoded(w), css) << c.accept_encoding;
    if (!c.coding.empty()) {
      EXPECT_LT(body_of(w).size(), css.size() / 4) << c.accept_encoding;
    }
  }
  // A range is of the file's own bytes, whatever the client accepts.
  http::Response part = get("/site.css", "GET", {{"Accept-Encoding", "br, gzip"}, {"Range", "bytes=0-9"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.headers.value("Content-Encoding"), "");
  EXPECT_EQ(body_of(part), css.substr(0, 10));
  // Types that do not compress are sent as they are, with no Vary.
  get("/data.bin");
  http::Response bin = get("/data.bin", "GET", {{"Accept-Encoding", "br, gzip"}});
  EXPECT_EQ(bin.headers.value("Content-Encoding"), "");
  EXPECT_FALSE(bin.headers.has("Vary"));
  EXPECT_EQ(body_of(bin).size(), 3000u);
}

TEST(Compression, WhatCompresses) {
  for (const char* type : {"text/css; charset=utf-8", "text/html", "application/javascript", "image/svg+xml",
                           "application/json", "application/ld+json"})
    EXPECT_TRUE(http::compressible(type)) << type;
  for (const char* type : {"image/png", "image/jpeg", "font/woff2", "application/zip", "application/octet-stream",
                           "video/mp4", ""})
    EXPECT_FALSE(http::compressible(type)) << type;
  EXPECT_FALSE(http::gzip_compress("x").has_value()) << "not smaller";
  EXPECT_FALSE(http::brotli_compress("").has_value());
}

TEST_F(HttpFileCacheTest, AKeptFileAnswersAsTheFileOnDisk) {
  struct Case {
    std::string path, method;
    Fields fields;
  };
  const std::vector<Case> cases = {
      {"/data.bin", "GET", {}},
      {"/data.bin", "HEAD", {}},
      {"/data.bin", "GET", {{"Range", "bytes=10-19"}}},
      {"/data.bin", "GET", {{"Range", "bytes=-5"}}},
      {"/data.bin", "GET", {{"Range", "bytes=0-1,100-104,2990-"}}},
      {"/data.bin", "GET", {{"Range", "bytes=5000-"}}},
      {"/data.bin", "GET", {{"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}}},
      {"/page", "GET", {}},
      {"/hello.txt", "POST", {}},
      {"/hello.txt/", "GET", {}},
      {"/large.txt", "GET", {{"Range", "bytes=0-3"}}},
  };
  for (const Case& c : cases) {
    http::Response first = get(c.path, c.method, c.fields);
    http::Response again = get(c.path, c.method, c.fields);
    EXPECT_EQ(seen(again), seen(first)) << c.method << " " << c.path;
  }
  // The second answer really came from memory.
  http::Response whole = get("/data.bin");
  EXPECT_FALSE(whole.file) << "a small settled file is answered from memory";
  EXPECT_EQ(whole.body.size(), 3000u);
  EXPECT_TRUE(get("/large.txt").file) << "a large one is always streamed from disk";
}

TEST_F(HttpFileCacheTest, EditsReplacementsAndRemovalsShowOnTheNextRequest) {
  for (const auto& [path, body] : {std::pair{"/edited.txt", "first version\n"},
                                   std::pair{"/replaced.txt", "the old file\n"},
                                   std::pair{"/removed.txt", "here for now\n"}}) {
    ASSERT_EQ(body_of(get(path)), body);
    ASSERT_FALSE(get(path).file) << path << " kept";
  }
  // From here on files written now are as fresh as they really are.
  ahead_ = 0;
  // The same size, written in place: the change time moves on.
  wait_past_change_of("edited.txt");
  write("edited.txt", "later version\n");
  EXPECT_EQ(body_of(get("/edited.txt")), "later version\n");
  // Changed again within the same tick of the file system's clock: a file this fresh is not
  // kept, so this shows too.
  write("edited.txt", "final version\n");
  EXPECT_EQ(body_of(get("/edited.txt")), "final version\n");

  std::ofstream(root_ + "/replacement", std::ios::binary) << "the new file\n";
  ASSERT_EQ(std::rename((root_ + "/replacement").c_str(), (root_ + "/replaced.txt").c_str()), 0);
  EXPECT_EQ(body_of(get("/replaced.txt")), "the new file\n");

  ASSERT_EQ(::unlink((root_ + "/removed.txt").c_str()), 0);
  EXPECT_EQ(get("/removed.txt").status, 404);
}

TEST(FileCache, WhatIsKeptAndHowMuch) {
  constexpr std::time_t now = 1'800'000'000;
  auto status = [](mode_t mode, off_t size, std::time_t mtime, std::time_t ctime) {
    struct stat st {};
    st.st_mode = mode;
    st.st_size = size;
    st.st_mtim.tv_sec = mtime;
    st.st_ctim.tv_sec = ctime;
    return st;
  };
  struct Case {
    const char* what;
    struct stat st;
    bool keepable;
  };
  const Case cases[] = {
      {"small, settled", status(S_IFREG | 0644, 4096, now - 60, now - 60), true},
      {"at the size bound", status(S_IFREG | 0644, http::FileCache::kMaxFileBytes, now - 3, now - 3), true},
      {"past the size bound", status(S_IFREG | 0644, http::FileCache::kMaxFileBytes + 1, now - 60, now - 60), false},
      {"written two seconds ago", status(S_IFREG | 0644, 10, now - 2, now - 60), false},
      {"its status changed just now", status(S_IFREG | 0644, 10, now - 60, now), false},
      {"dated in the future", status(S_IFREG | 0644, 10, now + 60, now - 60), false},
      {"a directory", status(S_IFDIR | 0755, 10, now - 60, now - 60), false},
  };
  for (const Case& c : cases) EXPECT_EQ(http::FileCache::keepable(c.st, now), c.keepable) << c.what;

  http::FileCache cache;
  struct stat st = status(S_IFREG | 0644, 1, now - 60, now - 60);
  for (size_t i = 0; i < http::FileCache::kMaxFiles; ++i) cache.keep("/kept/" + std::to_string(i), st, "x");
  EXPECT_EQ(cache.size(), http::FileCache::kMaxFiles);
  cache.keep("/kept/0", st, "y");  // a name already kept takes no more room
  EXPECT_EQ(cache.size(), http::FileCache::kMaxFiles);
  cache.keep("/kept/one-more", st, "x");
  EXPECT_EQ(cache.size(), 1u) << "past the bound it starts again";
  // A kept name that is gone from disk is forgotten when next asked for.
  struct stat found {};
  EXPECT_EQ(cache.find("/kept/one-more", found), nullptr);
  EXPECT_EQ(cache.size(), 0u);
}

}  // namespace
