/*
 * Keeps flags in a map sorted by name, each with its help, its default as text and a value slot;
 * define_* hands out pointers to those slots, which stay put because map nodes never move. parse()
 * writes the slots in place in one pass over the arguments and keeps the unparsed tail for rest();
 * usage() prints from the same map.
 */
#include "base/flags.h"

#include <optional>

namespace base {
namespace {

// Only these twelve spellings are accepted; anything else, including the empty value of "-v=",
// gives no value.
std::optional<bool> parse_bool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return std::nullopt;
}

// A Go-style quoted string: the text in double quotes with quotes and backslashes escaped.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      // Control bytes and DEL become \x and two lower-case hex digits: a tab becomes \x09.
      static const char* hex = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

std::string* FlagSet::define_string(std::string name, std::string default_value, std::string help) {
  // Defining a name again reuses its map entry, so it hands back the same pointer.
  Flag& f = flags_[name];
  f.name = name;
  f.help = std::move(help);
  f.default_text = default_value;
  f.string_value = std::move(default_value);
  return &f.string_value;
}

bool* FlagSet::define_bool(std::string name, bool default_value, std::string help) {
  Flag& f = flags_[name];
  f.name = name;
  f.help = std::move(help);
  f.is_bool = true;
  f.default_text = default_value ? "true" : "false";
  f.bool_value = default_value;
  return &f.bool_value;
}

FlagSet::ParseResult FlagSet::parse(const std::vector<std::string>& args) {
  size_t i = 0;
  // Cleared first, so after an error rest() is empty.
  rest_.clear();
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // not a flag: parsing stops here
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return {Outcome::error, "bad flag syntax: " + arg};
    ++i;

    bool has_value = false;
    std::string value;
    // The joined form splits at the first '=': "--port=80" gives name "port" and value "80", and
    // "-a=b=c" gives value "b=c".
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }

    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") return {Outcome::help, ""};
      return {Outcome::error, "flag provided but not defined: -" + name};
    }
    Flag& f = it->second;
    if (f.is_bool) {
      if (has_value) {
        auto b = parse_bool(value);
        if (!b) return {Outcome::error, "invalid boolean value " + quote(value) + " for -" + name + ": parse error"};
        f.bool_value = *b;
      } else {
        f.bool_value = true;
      }
      continue;
    }
    // A string flag without '=' takes the next argument as its value even when it starts with '-',
    // so "-name -v" sets name to "-v".
    if (!has_value) {
      if (i >= args.size()) return {Outcome::error, "flag needs an argument: -" + name};
      value = args[i++];
    }
    f.string_value = value;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    // The added word makes every string flag's line longer than four characters, so only a
    // one-letter truth-valued flag keeps its help on the same line.
    if (!f.is_bool) line += " string";
    // A one-letter flag keeps its help on the same line.
    line += (line.size() <= 4) ? "\t" : "\n    \t";
    std::string help;
    for (char c : f.help) help += (c == '\n') ? std::string("\n    \t") : std::string(1, c);
    line += help;
    if (f.is_bool) {
      if (f.default_text != "false") line += " (default " + f.default_text + ")";
    } else if (!f.default_text.empty()) {
      line += " (default " + quote(f.default_text) + ")";
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace base
