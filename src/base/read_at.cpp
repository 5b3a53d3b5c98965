/*
 * Calls pread again at offset plus the bytes read so far until n bytes arrive, the file ends, or a
 * read fails other than by interruption.
 */
#include "base/read_at.h"

#include <unistd.h>

#include <cerrno>

namespace base {

ssize_t read_at(int fd, void* buf, size_t n, uint64_t offset) {
  size_t got = 0;
  while (got < n) {
    ssize_t k = ::pread(fd, static_cast<char*>(buf) + got, n - got, static_cast<off_t>(offset + got));
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return -1;
    if (k == 0) break;  // the end of the file
    got += static_cast<size_t>(k);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace base
