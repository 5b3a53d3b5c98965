#pragma once
// The command-line flag parser. Flags are "-name" or "--name", with the value either joined
// ("-name=value") or as the next argument ("-name value"); a truth-valued flag stands alone
// (true) or takes its value only in the joined form. Parsing stops at the first argument that is
// not a flag, or after "--". "-h" and "-help" ask for the usage text unless defined.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace base {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Define a flag; the returned pointer stays valid for the life of the FlagSet.
  std::string* define_string(std::string name, std::string default_value, std::string help);
  bool* define_bool(std::string name, bool default_value, std::string help);

  enum class Outcome { ok, help, error };
  struct ParseResult {
    Outcome outcome = Outcome::ok;
    std::string error;  // the parser's message, for Outcome::error
  };
  // Parses the arguments that follow the program name.
  ParseResult parse(const std::vector<std::string>& args);

  // "Usage of PROGRAM:" and every flag with its help text and default, sorted by name.
  std::string usage() const;

  // The arguments left after parsing stopped.
  const std::vector<std::string>& rest() const { return rest_; }

 private:
  struct Flag {
    std::string name;
    std::string help;
    bool is_bool = false;
    std::string default_text;
    std::string string_value;
    bool bool_value = false;
  };
  std::string program_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace base
