// The few OS calls the host-metrics and session readers need beyond reading text files: file
// system space, symbolic links, user names, process liveness, the kernel clock state, processor
// counts. Native calls on POSIX; on Windows (where the host sample comes from PowerShell) every
// call answers kUnsupported or its empty value. A subclass may replace single calls (tests point
// the readers at fixture trees). Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace tarn::platform {

struct FsSpace {
  uint64_t total = 0;  // bytes
  uint64_t free = 0;   // bytes free, including the reserved blocks
  uint64_t avail = 0;  // bytes free to unprivileged users
};

// The kernel clock discipline's state, read without changing it.
struct ClockState {
  int state = 0;           // the call's return value (TIME_OK, TIME_ERROR, ...)
  int64_t status = 0;      // status bits (STA_*)
  int64_t maxErrorUs = 0;  // maximum error estimate, microseconds
};
// STA_UNSYNC: the clock is not synchronised.
inline constexpr int64_t kClockStatusUnsync = 0x0040;

class HostStats {
 public:
  virtual ~HostStats() = default;
  // Space of the file system holding `path`. Blocks on a dead network server: callers never
  // pass network mounts.
  virtual Result<FsSpace> StatFs(const std::string& path);
  // The target of the symbolic link at `path`.
  virtual Result<std::string> ReadLink(const std::string& path);
  // The name of user `uid`, or "" when it has none.
  virtual std::string UserName(uint32_t uid);
  // False only when no process `pid` exists (one of another user counts as existing).
  virtual bool ProcessExists(int64_t pid);
  // kPermissionDenied or kUnsupported where the clock state cannot be read.
  virtual Result<ClockState> ReadClockState();
  // Processors online; 0 when unknown.
  virtual int OnlineCpus();
  // Clock ticks per second of the per-process times.
  virtual int64_t ClockTicksPerSecond();
};

// Reads the whole (small) file at `path` into `out`, reusing its storage: the readers use it for
// thousands of /proc files per sample. Errors name the path; kNotFound when it is gone.
Status ReadSmallFile(const std::string& path, std::string& out);

// The number of entries in directory `path`, without "." and "..".
Result<int64_t> CountDirEntries(const std::string& path);

// Whether `path` exists.
bool PathExists(const std::string& path);

}  // namespace tarn::platform
