/*
 * Checks curl::EasyOptions, which sets options on a libcurl easy handle through chained calls
 * set(option, value)(option, value). code() gives the first refusal's CURLcode, and error() gives
 * text that starts with the refused option's name. Later options, refused or not, never replace
 * that first refusal.
 */
#include "curl/easy_options.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

TEST(EasyOptions, AllAcceptedIsSuccess) {
  Easy easy(curl_easy_init(), &curl_easy_cleanup);
  ASSERT_TRUE(easy);
  curl::EasyOptions set(easy.get());
  set(CURLOPT_URL, "http://127.0.0.1:1/")(CURLOPT_NOSIGNAL, 1L)(CURLOPT_TIMEOUT_MS, 1000L);
  EXPECT_EQ(set.code(), CURLE_OK);
  EXPECT_FALSE(set.error());
}

TEST(EasyOptions, TheFirstRefusalIsKeptAndNamed) {
  struct Case {
    const char* what;
    void (*apply)(curl::EasyOptions&);
    CURLcode code;
    std::string text_start;
  };
  const Case cases[] = {
      {"a value out of range",
       [](curl::EasyOptions& set) { set(CURLOPT_NOSIGNAL, 1L)(CURLOPT_USE_SSL, 99L)(CURLOPT_URL, "x"); },
       CURLE_BAD_FUNCTION_ARGUMENT, "libcurl option CURLOPT_USE_SSL: "},
      {"two refusals: the first counts",
       [](curl::EasyOptions& set) { set(CURLOPT_USE_SSL, 99L)(CURLOPT_SSLVERSION, 99L); },
       CURLE_BAD_FUNCTION_ARGUMENT, "libcurl option CURLOPT_USE_SSL: "},
      {"the second refused",
       [](curl::EasyOptions& set) { set(CURLOPT_NOSIGNAL, 1L)(CURLOPT_SSLVERSION, 99L); },
       CURLE_BAD_FUNCTION_ARGUMENT, "libcurl option CURLOPT_SSLVERSION: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Easy easy(curl_easy_init(), &curl_easy_cleanup);
    ASSERT_TRUE(easy);
    curl::EasyOptions set(easy.get());
    c.apply(set);
    EXPECT_EQ(set.code(), c.code);
    ASSERT_TRUE(set.error());
    // rfind at position 0 tests that the text begins with the expected prefix.
    EXPECT_EQ(set.error().text().rfind(c.text_start, 0), 0u) << set.error().text();
  }
}

}  // namespace
