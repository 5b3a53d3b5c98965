#pragma once
// ctemplate reports what is wrong with a template only as text on std::cerr. While a CerrCapture
// lives, its thread's writes to std::cerr go into it instead, so the complaint becomes part of an
// error value rather than a stray line in the process log. Other threads' writes pass through
// unchanged.

#include <string>

namespace handlers {

// Captures this thread's std::cerr output for the life of the object.
class CerrCapture {
 public:
  CerrCapture();
  ~CerrCapture();
  CerrCapture(const CerrCapture&) = delete;
  CerrCapture& operator=(const CerrCapture&) = delete;

  // What ctemplate said, on one line without its "ERROR: Template : " prefixes.
  std::string complaint() const;

 private:
  std::string text_;
  std::string* previous_;
};

}  // namespace handlers
