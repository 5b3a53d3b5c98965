/*
 * Copies a whole file's bytes, untranslated by binary mode, into one string through its stream
 * buffer.
 */
#include "support/files.h"

#include <fstream>
#include <sstream>

namespace testsupport {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace testsupport
