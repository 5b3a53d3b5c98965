#pragma once
// The process log's lines written while a piece of code ran, for tests of what gets logged.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace testing_support {

// The lines f wrote to standard error, without their "YYYY/MM/DD HH:MM:SS " prefix.
template <typename F>
std::vector<std::string> logged_by(F&& f) {
  testing::internal::CaptureStderr();
  f();
  std::istringstream in(testing::internal::GetCapturedStderr());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line.size() >= 20 ? line.substr(20) : line);
  return lines;
}

}  // namespace testing_support
