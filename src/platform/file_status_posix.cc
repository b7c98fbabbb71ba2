/*
 * Fills a FileStatus from a single statx call, which follows symbolic links, and maps errno to the
 * error kinds callers test for.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/file_status.h"

namespace tarn::platform {

Result<FileStatus> StatFile(const std::string& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
    int err = errno;
    const ErrorKind* kind = nullptr;
    // ENOTDIR means a parent in the path is not a folder, as for "a/b" where "a" is a regular
    // file.
    if (err == ENOENT || err == ENOTDIR) kind = &errc::kNotFound;
    if (err == EACCES || err == EPERM) kind = &errc::kPermissionDenied;
    return Fail(Error("stat " + path + ": " + std::strerror(err), kind));
  }
  auto ns = [](const struct statx_timestamp& t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + static_cast<int64_t>(t.tv_nsec);
  };
  FileStatus st;
  st.Size = static_cast<int64_t>(sx.stx_size);
  st.ModTimeNs = ns(sx.stx_mtime);
  // Asking for the birth time does not guarantee it; stx_mask tells whether the file system
  // supplied it.
  st.Identity = (sx.stx_mask & STATX_BTIME) ? ns(sx.stx_btime) : static_cast<int64_t>(sx.stx_ino);
  st.Directory = S_ISDIR(sx.stx_mode);
  return st;
}

}  // namespace tarn::platform
