#pragma once
// Who a file is and when it last changed, as stat() tells: enough to know that a file read
// earlier is still the same, untouched file without reading it again.

#include <sys/stat.h>

#include <ctime>

namespace base {

struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  static FileStamp of(const struct stat& st) {
    return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  }

  // The same file (device and inode), with the same size and both times to the nanosecond.
  bool same_as(const struct stat& st) const {
    return st.st_dev == device && st.st_ino == inode && st.st_size == size &&
           same_time(st.st_mtim, modified) && same_time(st.st_ctim, changed);
  }

  // Both times lie further back at `now` (seconds of the real-time clock) than the granularity
  // of any file system's stamps (whole seconds on some, and the coarse clock the kernel stamps
  // files with), so any later write must leave different ones. A file edited just before it was
  // read may be written again with the very same stamps: such a file cannot be trusted unread.
  bool settled(std::time_t now) const {
    return modified.tv_sec + kSettleSeconds < now && changed.tv_sec + kSettleSeconds < now;
  }

  static constexpr std::time_t kSettleSeconds = 2;

 private:
  static bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  }
};

}  // namespace base
