#pragma once
// Files that tests and their helpers read back.

#include <string>

namespace testsupport {

// The whole content of the file at path; empty when it cannot be read.
std::string read_file(const std::string& path);

}  // namespace testsupport
