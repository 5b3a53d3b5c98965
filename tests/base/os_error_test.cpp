/*
 * Checks that errno values become lowercase message text, either alone or after a call name and a
 * colon. It also checks that four threads reading different errors at once each keep getting their
 * own first answer.
 */
#include "base/os_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(OsErrorText, ReadsAfterAColon) {
  struct Case {
    int err;
    std::string text;
  };
  const Case cases[] = {
      {ENOENT, "no such file or directory"},
      {EACCES, "permission denied"},
      {EADDRINUSE, "address already in use"},
  };
  for (const Case& c : cases) EXPECT_EQ(base::os_error_text(c.err), c.text) << c.err;
  EXPECT_EQ(base::os_call_error("bind", EADDRINUSE), "bind: address already in use");
  // A number with no known message still gives text that names the number.
  EXPECT_EQ(base::os_error_text(99999), "unknown error 99999");
}

// Threads asking for different errors at once each get their own text.
TEST(OsErrorText, ThreadsDoNotShareTheText) {
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  const int errs[] = {ENOENT, EACCES, EADDRINUSE, 99990};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::string want = base::os_error_text(errs[t]);
      // Any later answer that differs from this thread's first one counts as wrong. Each thread
      // writes only its own slot of wrong.
      for (int i = 0; i < 2000; ++i)
        if (base::os_error_text(errs[t]) != want) ++wrong[t];
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(wrong[t], 0) << errs[t];
}

}  // namespace
