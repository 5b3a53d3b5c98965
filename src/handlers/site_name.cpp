#include "handlers/site_name.h"

#include <atomic>

#include "mail/message.h"

namespace handlers {
namespace {

// Written once at start-up (set_site_name), before any thread reads it.
std::string& stored_name() {
  static std::string name(kDefaultSiteName);
  return name;
}

std::atomic<bool>& name_set() {
  static std::atomic<bool> set{false};
  return set;
}

}  // namespace

std::string site_name_problem(std::string_view name) {
  if (name.empty()) return "it is empty";
  if (!mail::valid_utf8(name)) return "it is not UTF-8 text";
  size_t chars = 0;
  bool only_spaces = true;
  for (size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if ((c & 0xC0) != 0x80) ++chars;  // the first byte of a character
    if (c < 0x20 || c == 0x7f) return "it holds a control character";
    // U+0080..U+009F, the second set of control characters: C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) < 0xA0)
      return "it holds a control character";
    if (c != ' ') only_spaces = false;
  }
  if (only_spaces) return "it holds only spaces";
  if (chars > kMaxSiteNameChars)
    return "it is longer than " + std::to_string(kMaxSiteNameChars) + " characters";
  return {};
}

bool set_site_name(std::string name) {
  if (name_set().exchange(true)) return false;
  stored_name() = std::move(name);
  return true;
}

const std::string& site_name() { return stored_name(); }

}  // namespace handlers
