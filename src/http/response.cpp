/*
 * Gives a file descriptor to a shared owner that closes it, when non-negative, once released.
 */
#include "http/response.h"

#include <unistd.h>

namespace http {

FileBody file_body(int fd, uint64_t offset, uint64_t length) {
  FileBody f;
  f.fd = std::shared_ptr<int>(new int(fd), [](int* p) {
    if (*p >= 0) ::close(*p);
    delete p;
  });
  f.offset = offset;
  f.length = length;
  return f;
}

}  // namespace http
