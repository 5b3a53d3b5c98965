/*
 * Checks base::read_at, a positioned read. It returns how many bytes it read from the given
 * offset, which is fewer or zero at or past the end, or -1 with errno set on failure. It never
 * moves the descriptor's own position. The file is a ten-byte temporary one, unlinked right after
 * it is made.
 */
#include "base/read_at.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/fd.h"

namespace {

// A file of the bytes "0123456789", unlinked at once (it lives while the descriptor does).
base::Fd ten_byte_file() {
  char path[] = "/tmp/read_at_testXXXXXX";
  base::Fd fd(::mkstemp(path));
  EXPECT_GE(fd.get(), 0);
  ::unlink(path);
  EXPECT_EQ(::write(fd.get(), "0123456789", 10), 10);
  return fd;
}

TEST(ReadAt, ReadsTheRangeUpToTheEndOfTheFile) {
  base::Fd fd = ten_byte_file();
  struct Case {
    size_t n;
    uint64_t offset;
    ssize_t got;
    std::string bytes;
  };
  const Case cases[] = {
      {10, 0, 10, "0123456789"}, {3, 4, 3, "456"}, {8, 6, 4, "6789"},
      {5, 10, 0, ""},           {5, 99, 0, ""},   {0, 2, 0, ""},
  };
  for (const Case& c : cases) {
    std::string buf(c.n, '\0');
    ssize_t got = base::read_at(fd.get(), buf.data(), c.n, c.offset);
    EXPECT_EQ(got, c.got) << c.n << "@" << c.offset;
    // A short read shrinks the buffer to what arrived, and 0 or -1 empties it. For example, the
    // case {8, 6, 4, "6789"} compares exactly four bytes.
    buf.resize(got > 0 ? static_cast<size_t>(got) : 0);
    EXPECT_EQ(buf, c.bytes) << c.n << "@" << c.offset;
  }
  // The descriptor's own position is not moved.
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 10);
}

TEST(ReadAt, AFailedReadGivesMinusOneAndErrno) {
  char buf[4];
  errno = 0;
  EXPECT_EQ(base::read_at(-1, buf, sizeof buf, 0), -1);
  EXPECT_EQ(errno, EBADF);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  base::Fd r(pipe_fds[0]), w(pipe_fds[1]);
  EXPECT_EQ(base::read_at(r.get(), buf, sizeof buf, 0), -1);  // a pipe has no offsets
  EXPECT_EQ(errno, ESPIPE);
}

}  // namespace
