/*
 * Maps file paths to shared, immutable CachedFile copies under one mutex. find copies an entry out
 * under the lock and runs stat() outside it, forgetting an entry whose file is gone, not regular,
 * or stamped differently. keep makes the copy and its compressed forms before taking the lock.
 * Callers hold a shared_ptr, so a copy that is replaced or forgotten stays readable for responses
 * still sending it.
 */
#include "http/file_cache.h"

#include "http/compression.h"

#include <utility>

namespace http {

FileCache::FileCache(Clock clock) : clock_(std::move(clock)) {}

std::shared_ptr<const CachedFile> FileCache::find(const std::string& path, struct stat& st) {
  std::shared_ptr<const CachedFile> kept;
  {
    std::lock_guard lock(mu_);
    auto it = files_.find(path);
    if (it == files_.end()) return nullptr;
    kept = it->second;
  }
  struct stat current;
  if (::stat(path.c_str(), &current) != 0 || !S_ISREG(current.st_mode) || !kept->stamp.same_as(current)) {
    forget(path);
    return nullptr;
  }
  st = current;
  return kept;
}

bool FileCache::keepable(const struct stat& st, std::time_t now) {
  return S_ISREG(st.st_mode) && st.st_size <= kMaxFileBytes &&
         base::FileStamp::of(st).settled(now);
}

std::shared_ptr<const CachedFile> FileCache::keep(const std::string& path, const struct stat& st,
                                                  std::string bytes, bool compress) {
  auto f = std::make_shared<CachedFile>();
  f->stamp = base::FileStamp::of(st);
  f->bytes = std::move(bytes);
  if (compress) {
    // Made outside the lock: at most 64 KiB each, once per version of the file.
    f->gzip = gzip_compress(f->bytes).value_or(std::string());
    f->br = brotli_compress(f->bytes).value_or(std::string());
  }
  std::lock_guard lock(mu_);
  // A full map is dropped whole when the path is new rather than evicting one entry; replacing a
  // kept path never clears it.
  if (files_.size() >= kMaxFiles && !files_.contains(path)) files_.clear();
  files_[path] = f;
  return f;
}

void FileCache::forget(const std::string& path) {
  std::lock_guard lock(mu_);
  files_.erase(path);
}

size_t FileCache::size() {
  std::lock_guard lock(mu_);
  return files_.size();
}

}  // namespace http
