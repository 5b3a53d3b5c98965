#pragma once
// The process log's lines written while a piece of code ran, for tests of what gets logged.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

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

// Standard error of this process, redirected to a temporary file from construction to
// destruction, and readable at any time in between: for waiting until a line shows up
// (eventually) while other threads still write. One at a time; not mixed with logged_by.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();  // standard error is back where it was
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything written so far, prefixes and all.
  std::string text() const;
  // Whether some line written so far holds part.
  bool has(const std::string& part) const { return text().find(part) != std::string::npos; }

 private:
  int file_ = -1;   // the temporary file (already unlinked)
  int saved_ = -1;  // standard error as it was
};

}  // namespace testsupport
