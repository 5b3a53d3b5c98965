#pragma once
// Reading a file at an offset without moving its position (pread), the way every reader of
// file bodies needs it: interrupted reads are retried and short ones continued.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace base {

// Reads up to n bytes of fd at offset into buf: n bytes, or fewer only where the file ends.
// Gives the count read, or -1 with errno set when a read fails. Any thread.
ssize_t read_at(int fd, void* buf, size_t n, uint64_t offset);

}  // namespace base
