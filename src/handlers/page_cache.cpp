#include "handlers/page_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include <ctemplate/template.h>
#include <ctemplate/template_cache.h>

#include "base/file_stamp.h"
#include "base/shared_cache.h"
#include "base/os_error.h"
#include "handlers/cerr_capture.h"

namespace handlers {
namespace {

// Every file is parsed as HTML whatever it says about itself.
constexpr std::string_view html_pragma = "{{%AUTOESCAPE context=\"HTML\"}}";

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
  if (fd < 0) return {{}, base::Error::make("open " + path + ": " + base::os_error_text(errno))};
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
  if (err) return {{}, err};
  return {std::move(state), {}};
}

bool is_blank_char(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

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
  while (i < text.size() && is_blank_char(text[i])) ++i;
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
std::string page_refusal(std::string_view text) {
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
      while (!modifier.empty() && is_blank_char(modifier.front())) modifier.remove_prefix(1);
      while (!modifier.empty() && is_blank_char(modifier.back())) modifier.remove_suffix(1);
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
base::Error load_page(ctemplate::TemplateCache& cache, const char* key, const std::string& path,
                 std::string_view file) {
  std::string_view body = without_own_pragma(file);
  if (std::string why = page_refusal(body); !why.empty()) {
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

// The one cache of the process: made on first use, holding only what the files say.
base::SharedCache<CachedPair>& pair_cache() {
  static base::SharedCache<CachedPair> cache(max_cached_pages);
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

}  // namespace

base::Result<PageSet> parse_page_set(std::string_view page_file) {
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
    return load_page(*fresh, k, path, text);
  };
  Examined base = examine(base_path, cached ? &cached->base : nullptr);
  if (base.err) return {{}, base.err};
  if (!base.same) {
    if (base::Error err = parse_fresh(base_key, base_path, base.read->text)) return {{}, err};
  }
  Examined page = examine(pages.page_file, cached ? &cached->page : nullptr);
  if (page.err) return {{}, page.err};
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
    if (base::Error err = parse_fresh(base_key, base_path, cached->base.text)) return {{}, err};
  }
  if (base::Error err = parse_fresh(page_key, pages.page_file,
                                    page.read ? page.read->text : cached->page.text)) {
    return {{}, err};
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

}  // namespace handlers
