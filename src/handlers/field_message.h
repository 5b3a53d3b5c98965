#pragma once
// A form's messages holding one message: under a field, or "generic" for the whole form. (GCC 12
// rejects a braced list of pairs inside a co_await expression; this builds the map outside it.)

#include <map>
#include <string>

namespace handlers {

inline std::map<std::string, std::string> field_message(std::string field, std::string text) {
  return {{std::move(field), std::move(text)}};
}

}  // namespace handlers
