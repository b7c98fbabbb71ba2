// The status of one file as the log tailer needs it: size, modification time,
// an identity that changes when the file at a path is replaced by another, and
// whether it is a folder. Taken from the file itself (never from a folder
// listing, whose sizes and times lag behind on Windows while a server holds the
// file open). Thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace tarn::platform {

struct FileStatus {
  int64_t Size = 0;
  int64_t ModTimeNs = 0;  // modification time, nanoseconds since 1970-01-01 UTC
  // Creation time in nanoseconds since 1970-01-01 UTC (Windows: creation time;
  // Linux: birth time), or the inode number where the file system records no
  // birth time.
  int64_t Identity = 0;
  bool Directory = false;
};

// kNotFound only when the path does not exist (a missing folder on the way
// included); every other failure (access denied, I/O) carries its own kind, so
// callers forget a file only when it is really gone.
Result<FileStatus> StatFile(const std::string& path);

}  // namespace tarn::platform
