#pragma once
// Small static files kept in memory, so that serving one again costs a stat() instead of an
// open, a stat, a read and a close. A kept copy is served only while the file is still the one
// it was read from: same device, inode, size, and modification and change times to the
// nanosecond. Files changed in the last two seconds are not kept at all, because two edits
// within one tick of the file system's clock can leave the same times behind; any later edit
// moves the change time on. So an edit shows on the next request, as without the cache.

#include <sys/stat.h>

#include <cstddef>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/file_stamp.h"

namespace http {

struct CachedFile {
  base::FileStamp stamp;  // of the file the bytes were read from
  std::string bytes;
  // The bytes in gzip and Brotli form, made once when the file is kept; empty when not made
  // (a type that does not compress) or not smaller.
  std::string gzip;
  std::string br;
};

class FileCache {
 public:
  // Files larger than this are always read from disk.
  static constexpr off_t kMaxFileBytes = 64 * 1024;
  // At most this many are kept (about 4 MiB); past it the cache starts again empty.
  static constexpr size_t kMaxFiles = 64;

  // What the cache takes for the current time when it decides whether a file has settled.
  using Clock = std::function<std::time_t()>;

  // clock is std::time(nullptr) unless given (tests move it on instead of waiting).
  explicit FileCache(Clock clock = nullptr);

  // The clock's time now.
  std::time_t now() const { return clock_ ? clock_() : std::time(nullptr); }

  // The kept copy of path when there is one and stat() shows the same file; st is what stat()
  // said. Null (and st untouched) when nothing is kept for path: then no call is made.
  std::shared_ptr<const CachedFile> find(const std::string& path, struct stat& st);

  // Whether a file with this status may be kept (regular, small, unchanged for two seconds).
  static bool keepable(const struct stat& st, std::time_t now);

  // Keeps bytes as path's content read from the file st describes, with its compressed forms
  // when compress is set.
  std::shared_ptr<const CachedFile> keep(const std::string& path, const struct stat& st,
                                         std::string bytes, bool compress = false);

  // Forgets path (it is gone, or no longer what was kept).
  void forget(const std::string& path);

  // How many files are kept.
  size_t size();

 private:
  Clock clock_;
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const CachedFile>> files_;
};

}  // namespace http
