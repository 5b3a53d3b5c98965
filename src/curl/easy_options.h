#pragma once
// Setting a libcurl easy handle's options with every result checked, in a few lines:
//
//   curl::EasyOptions set(easy);
//   set(CURLOPT_URL, url.c_str())(CURLOPT_NOSIGNAL, 1L);
//   if (base::Error err = set.error()) ...   // "libcurl option CURLOPT_URL: Out of memory"
//
// A refused option (an unknown one in this libcurl, a protocol it was built without, no
// memory) is kept, the first one only; the options after it are still set.

#include <curl/curl.h>

#include <string>

#include "base/error.h"

namespace curl {

class EasyOptions {
 public:
  explicit EasyOptions(CURL* easy) : easy_(easy) {}

  template <typename Value>
  EasyOptions& operator()(CURLoption option, Value value) {
    CURLcode code = curl_easy_setopt(easy_, option, value);
    if (code != CURLE_OK && first_code_ == CURLE_OK) {
      first_code_ = code;
      first_option_ = option;
    }
    return *this;
  }

  // The first refusal, CURLE_OK when there was none.
  CURLcode code() const { return first_code_; }
  // The first refusal as an error naming the option; success when there was none.
  base::Error error() const {
    if (first_code_ == CURLE_OK) return {};
    return base::Error::make("libcurl option " + option_name(first_option_) + ": " +
                             curl_easy_strerror(first_code_));
  }

  // CURLOPT_URL for CURLOPT_URL; the number where this libcurl does not know the option.
  static std::string option_name(CURLoption option) {
    const curl_easyoption* o = curl_easy_option_by_id(option);
    return o && o->name ? std::string("CURLOPT_") + o->name : std::to_string(static_cast<int>(option));
  }

 private:
  CURL* easy_;
  CURLcode first_code_ = CURLE_OK;
  CURLoption first_option_{};
};

}  // namespace curl
