#include "http/file_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/read_at.h"
#include "http/byte_range.h"
#include "http/compression.h"
#include "http/file_cache.h"
#include "http/http_time.h"
#include "http/path.h"
#include "http/preconditions.h"
#include "http/reply.h"
#include "http/sniff.h"
#include "http/url.h"

namespace http {

namespace {

using base::Fd;

// O_NONBLOCK: opening a FIFO or a device must not hang the worker; such files are refused
// right after, and the flag changes nothing for regular files and directories.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

void reply_open_error(Response& w, int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:       // a file where the path needs a directory
    case ENAMETOOLONG:  // cannot exist
      not_found_reply(w);
      return;
    case EACCES:
    case EPERM:
      error_reply(w, "403 Forbidden", 403);
      return;
    default:
      error_reply(w, "500 Internal Server Error", 500);
  }
}

// A relative reference to one path segment: escaped, and behind "./" when it holds a ":" that
// would otherwise read as a scheme.
std::string segment_ref(std::string_view name) {
  std::string ref = escape_path(name);
  if (ref.find(':') != std::string::npos) ref.insert(0, "./");
  return ref;
}

// The file service's redirects: 301, a relative Location with the query, no body.
void local_redirect(Response& w, const Request& r, std::string target) {
  if (!r.query.empty()) {
    target.push_back('?');
    target.append(r.query);
  }
  w.headers.set("Location", target);
  w.write_header(301);
}

void set_last_modified(Response& w, std::time_t mtime) {
  if (mtime != 0) w.headers.set("Last-Modified", format_http_date(mtime));
}

void not_modified(Response& w) {
  // A 304 describes no body: drop what would describe one (RFC 9110 15.4.5).
  w.headers.remove("Content-Type");
  w.headers.remove("Content-Length");
  w.headers.remove("Content-Encoding");
  if (w.headers.has("Etag")) w.headers.remove("Last-Modified");
  w.write_header(304);
}

bool read_fully(int fd, uint64_t offset, uint64_t length, std::string& out) {
  size_t at = out.size();
  out.resize(at + length);
  return base::read_at(fd, out.data() + at, length, offset) == static_cast<ssize_t>(length);
}

std::string random_boundary() {
  unsigned char raw[30];
  size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // The boundary needs to be unlikely in the content, not secret: fall back to anything.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string part_head(const std::string& boundary, bool first, const ByteRange& range,
                      uint64_t size, std::string_view type) {
  std::string head = first ? "--" : "\r\n--";
  head += boundary;
  head += "\r\nContent-Range: ";
  head += range.content_range(size);
  if (!type.empty()) {
    head += "\r\nContent-Type: ";
    head += type;
  }
  head += "\r\n\r\n";
  return head;
}

// The size of the multipart/byteranges body for these ranges, without reading anything.
uint64_t multipart_size(const std::vector<ByteRange>& ranges, const std::string& boundary,
                        uint64_t size, std::string_view type) {
  uint64_t total = 0;
  for (size_t i = 0; i < ranges.size(); ++i)
    total += part_head(boundary, i == 0, ranges[i], size, type).size() + ranges[i].length;
  return total + boundary.size() + 8;  // "\r\n--" boundary "--\r\n"
}

// What serve_content sends: an open regular file, or its bytes kept in memory.
struct Content {
  Fd fd;
  std::shared_ptr<const CachedFile> kept;  // when set, fd is not read
};

bool read_content(const Content& c, uint64_t offset, uint64_t length, std::string& out) {
  if (!c.kept) return read_fully(c.fd.get(), offset, length, out);
  if (offset > c.kept->bytes.size() || length > c.kept->bytes.size() - offset) return false;
  out.append(c.kept->bytes, offset, length);
  return true;
}

// Sends a regular file: the part shared by the file server and serve_file.
void serve_content(Response& w, const Request& r, std::string_view name, std::time_t mtime,
                   uint64_t size, Content content) {
  set_last_modified(w, mtime);
  PreconditionResult pre = check_preconditions(r, w, mtime);
  if (pre.status == 304) {
    not_modified(w);
    return;
  }
  if (pre.status != 0) {
    w.write_header(pre.status);
    return;
  }

  // A content type the caller chose stays.
  std::string type;
  if (const std::string* set = w.headers.get("Content-Type")) {
    type = *set;
  } else {
    type = std::string(content_type_by_extension(name));
    if (type.empty() && content.kept) {
      type = detect_content_type(std::string_view(content.kept->bytes).substr(0, kSniffLength));
    } else if (type.empty()) {
      char head[kSniffLength];
      ssize_t n = base::read_at(content.fd.get(), head, sizeof head, 0);
      if (n < 0) {
        error_reply(w, "500 Internal Server Error", 500);
        return;
      }
      type = detect_content_type(std::string_view(head, static_cast<size_t>(n)));
    }
    w.headers.set("Content-Type", type);
  }

  RangeSet set = parse_range(pre.range, size);
  switch (set.status) {
    case RangeStatus::ok:
      break;
    case RangeStatus::no_overlap:
      // Clients that put a Range on every request get an empty file whole, not a 416.
      if (size == 0) {
        set.ranges.clear();
        break;
      }
      w.headers.set("Content-Range", "bytes */" + std::to_string(size));
      error_reply(w, "invalid range: failed to overlap", 416);
      return;
    case RangeStatus::invalid:
      error_reply(w, "invalid range", 416);
      return;
  }
  // Ranges that add up to more than the file, or too many of them, are a client's mistake or an
  // attempt to make the server work hard; the whole file is a valid answer to both.
  uint64_t total = 0;
  for (const ByteRange& range : set.ranges) total += range.length;
  if (total > size || set.ranges.size() > kMaxRanges) set.ranges.clear();

  std::string boundary;
  if (set.ranges.size() > 1) {
    boundary = random_boundary();
    if (multipart_size(set.ranges, boundary, size, type) > kMaxMultipartBytes) set.ranges.clear();
  }

  w.headers.set("Accept-Ranges", "bytes");
  // A type that compresses may be sent compressed, so caches keep one copy per coding. Ranges
  // are always of the identity bytes.
  if (compressible(type)) w.headers.set("Vary", "Accept-Encoding");
  if (set.ranges.empty()) {
    const std::string* coded = nullptr;
    if (content.kept) {
      const CachedFile& kept = *content.kept;
      Coding c = preferred_coding(r.headers.value("Accept-Encoding"), !kept.br.empty(), !kept.gzip.empty());
      if (c != Coding::identity) {
        coded = c == Coding::br ? &kept.br : &kept.gzip;
        w.headers.set("Content-Encoding", std::string(coding_name(c)));
      }
    }
    w.headers.set("Content-Length", std::to_string(coded ? coded->size() : size));
    w.write_header(200);
    if (coded)
      w.write(*coded);
    else if (content.kept)
      w.write(content.kept->bytes);
    else
      w.file = file_body(content.fd.release(), 0, size);
    return;
  }
  if (set.ranges.size() == 1) {
    const ByteRange& range = set.ranges.front();
    w.headers.set("Content-Range", range.content_range(size));
    w.headers.set("Content-Length", std::to_string(range.length));
    w.write_header(206);
    if (content.kept)
      w.write(std::string_view(content.kept->bytes).substr(range.start, range.length));
    else
      w.file = file_body(content.fd.release(), range.start, range.length);
    return;
  }
  std::string body;
  body.reserve(multipart_size(set.ranges, boundary, size, type));
  for (size_t i = 0; i < set.ranges.size(); ++i) {
    const ByteRange& range = set.ranges[i];
    body += part_head(boundary, i == 0, range, size, type);
    if (!read_content(content, range.start, range.length, body)) {
      w.headers.remove("Accept-Ranges");
      error_reply(w, "500 Internal Server Error", 500);
      return;
    }
  }
  body += "\r\n--" + boundary + "--\r\n";
  w.headers.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  w.headers.set("Content-Length", std::to_string(body.size()));
  w.write_header(206);
  w.write(body);
}

struct Entry {
  std::string name;
  bool dir = false;
};

void list_directory(Response& w, Fd fd) {
  auto fail = [&w](int err) {
    base::log::line("http: error reading directory: " + base::os_error_text(err));
    error_reply(w, "Error reading directory", 500);
  };
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) {
    fail(errno);
    return;
  }
  fd.release();  // the DIR owns it now
  std::vector<Entry> entries;
  int err = 0;
  while (true) {
    errno = 0;
    struct dirent* e = ::readdir(dir);
    if (e == nullptr) {
      err = errno;
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
      // Follow a link, so that a linked directory is shown and reached as one.
      struct stat st;
      is_dir = ::fstatat(::dirfd(dir), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back(Entry{std::string(name), is_dir});
  }
  ::closedir(dir);
  if (err != 0) {
    fail(err);
    return;
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });

  std::string body =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const Entry& e : entries) {
    std::string shown = e.dir ? e.name + "/" : e.name;
    body += "<a href=\"";
    body += html_escape(segment_ref(shown));
    body += "\">";
    body += html_escape(shown);
    body += "</a>\n";
  }
  body += "</pre>\n";
  w.headers.set("Content-Type", "text/html; charset=utf-8");
  w.write(body);
}

// Serves name (a clean path below root) for a request whose path is url. redirect: send names
// that are not canonical (a directory without its slash, a file with one) to the canonical one.
// cache (may be null) keeps small files.
void serve_path(Response& w, const Request& r, std::string_view url, std::string_view root,
                std::string_view name, bool redirect, FileCache* cache) {
  if (url.ends_with("/index.html")) {
    local_redirect(w, r, "./");
    return;
  }
  std::string rooted(1, '/');
  std::string cleaned = clean(rooted.append(name));
  std::string full = root.empty() ? std::string(".") : std::string(root);
  while (full.size() > 1 && full.back() == '/') full.pop_back();
  if (cleaned != "/") full += full == "/" ? cleaned.substr(1) : cleaned;
  // A NUL cannot be part of a file name.
  if (full.find('\0') != std::string::npos) {
    not_found_reply(w);
    return;
  }

  struct stat st;
  Content content;
  if (cache) content.kept = cache->find(full, st);
  Fd& fd = content.fd;
  if (!content.kept) {
    fd = Fd(::open(full.c_str(), kOpenFlags));
    if (fd.get() < 0) {
      reply_open_error(w, errno);
      return;
    }
    if (::fstat(fd.get(), &st) != 0) {
      reply_open_error(w, errno);
      return;
    }
  }
  bool is_dir = S_ISDIR(st.st_mode);
  // Devices, FIFOs and sockets are not content to serve.
  if (!is_dir && !S_ISREG(st.st_mode)) {
    not_found_reply(w);
    return;
  }

  if (redirect) {
    if (is_dir && !url.ends_with('/')) {
      local_redirect(w, r, segment_ref(base_name(url)) + "/");
      return;
    }
    if (!is_dir && url.ends_with('/')) {
      std::string_view base = base_name(url);
      if (base == "/" || base == ".") base = {};
      local_redirect(w, r, "../" + segment_ref(base));
      return;
    }
  }

  std::string_view served_name = base_name(cleaned);
  bool via_index = false;
  if (is_dir) {
    if (url.empty() || url.back() != '/') {
      local_redirect(w, r, segment_ref(base_name(url)) + "/");
      return;
    }
    Fd index(::openat(fd.get(), "index.html", kOpenFlags));
    struct stat index_st;
    if (index.get() >= 0 && ::fstat(index.get(), &index_st) == 0 && S_ISREG(index_st.st_mode)) {
      fd = std::move(index);
      st = index_st;
      is_dir = false;
      via_index = true;
      served_name = "index.html";
    }
  }

  if (is_dir) {
    // Only the modification date applies to a listing.
    if (r.method == "GET" || r.method == "HEAD") {
      std::string_view ims = r.headers.value("If-Modified-Since");
      std::optional<std::time_t> t = ims.empty() ? std::nullopt : parse_http_date(ims);
      if (t && st.st_mtim.tv_sec != 0 && st.st_mtim.tv_sec <= *t) {
        not_modified(w);
        return;
      }
    }
    set_last_modified(w, st.st_mtim.tv_sec);
    list_directory(w, std::move(fd));
    return;
  }
  if (cache && !content.kept && !via_index && FileCache::keepable(st, cache->now())) {
    std::string bytes;
    // Read now, kept for the next requests; a file that reads short is served from disk.
    if (read_fully(fd.get(), 0, static_cast<uint64_t>(st.st_size), bytes))
      content.kept = cache->keep(full, st, std::move(bytes), compressible(content_type_by_extension(served_name)));
  }
  serve_content(w, r, served_name, st.st_mtim.tv_sec, static_cast<uint64_t>(st.st_size),
                std::move(content));
}

bool contains_dot_dot(std::string_view path) {
  if (path.find("..") == std::string_view::npos) return false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

Handler file_server(std::string root) { return file_server(std::move(root), nullptr); }

Handler file_server(std::string root, FileCache::Clock clock) {
  // Files are read on the I/O thread (from the cache, or a few reads of a local disk): nothing
  // is waited for, so every request is answered within the call.
  return Handler::at_once([root = std::move(root), cache = std::make_shared<FileCache>(std::move(clock))](
                              Response& w, Request& r) {
    std::string url = r.path;
    if (url.empty() || url[0] != '/') url.insert(url.begin(), '/');
    serve_path(w, r, url, root, url, true, cache.get());
  });
}

void serve_file(Response& w, const Request& r, const std::string& filename) {
  if (contains_dot_dot(r.path)) {
    error_reply(w, "invalid URL path", 400);
    return;
  }
  std::string_view dir = dir_name(filename);
  std::string_view file = std::string_view(filename).substr(dir.size());
  serve_path(w, r, r.path, dir, file, false, nullptr);
}

namespace {

// Shortens the request in place rather than copy it (body, context and all) and gives the caller
// back what it passed in when it goes, also when next throws or is cancelled.
class PrefixStripped {
 public:
  PrefixStripped(Request& r, size_t prefix)
      : r_(r),
        path_(std::exchange(r.path, r.path.substr(prefix))),
        raw_path_(std::exchange(r.raw_path,
                                r.raw_path.empty() ? std::string() : r.raw_path.substr(prefix))) {}
  ~PrefixStripped() {
    r_.path = std::move(path_);
    r_.raw_path = std::move(raw_path_);
  }
  PrefixStripped(const PrefixStripped&) = delete;
  PrefixStripped& operator=(const PrefixStripped&) = delete;

 private:
  Request& r_;
  std::string path_;
  std::string raw_path_;
};

bool has_prefix(const Request& r, const std::string& prefix) {
  return r.path.starts_with(prefix) && (r.raw_path.empty() || r.raw_path.starts_with(prefix));
}

// REQUIRES: prefix and next outlive the task (they belong to the handler that made it).
base::Task<void> serve_stripped(const std::string& prefix, const Handler& next, Response& w,
                                Request& r) {
  if (!has_prefix(r, prefix)) {
    not_found_reply(w);
    co_return;
  }
  PrefixStripped stripped(r, prefix.size());
  co_await next(w, r);
}

}  // namespace

Handler strip_prefix(std::string prefix, Handler next) {
  if (prefix.empty()) return next;
  // Only a handler that answers every request at once is asked to answer a shortened one at
  // once: whether it would is asked of the request as it came.
  if (next.always_now()) {
    return Handler::at_once([prefix = std::move(prefix), next = std::move(next)](Response& w, Request& r) {
      if (!has_prefix(r, prefix)) return not_found_reply(w);
      PrefixStripped stripped(r, prefix.size());
      next.answer_now(w, r);
    });
  }
  return [prefix = std::move(prefix), next = std::move(next)](Response& w, Request& r) {
    return serve_stripped(prefix, next, w, r);
  };
}

}  // namespace http
