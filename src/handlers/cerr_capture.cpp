#include "handlers/cerr_capture.h"

#include <algorithm>
#include <cstddef>
#include <iostream>
#include <streambuf>
#include <string_view>
#include <utility>

namespace handlers {
namespace {

// A complaint longer than this is cut: it ends up in one log line.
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

}  // namespace

CerrCapture::CerrCapture() : previous_(std::exchange(CerrRouter::target(), &text_)) { (void)cerr_routed; }

CerrCapture::~CerrCapture() { CerrRouter::target() = previous_; }

std::string CerrCapture::complaint() const {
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

}  // namespace handlers
