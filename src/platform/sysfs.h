// The few system calls the Linux host readers need beyond plain file reads: symbolic links (the
// socket links of /proc/<pid>/fd), file times, file-system space and the local calendar date.
// Paths are UTF-8 text. On Windows these answer kUnsupported (the readers that use them only run
// on Linux), except LocalDate. Thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace tarn::platform {

// The target of the symbolic link at `path`, as stored. kNotFound when it does not exist.
Result<std::string> ReadLink(const std::string& path);

// Modification time of `path`, in seconds since the Unix epoch.
Result<int64_t> ModTimeSeconds(const std::string& path);

// Space of the file system holding `path`, in bytes: total = blocks x fragment size, available =
// blocks available to unprivileged users x fragment size.
struct VolumeSpace {
  uint64_t total = 0;
  uint64_t available = 0;
};
Result<VolumeSpace> VolumeSpaceOf(const std::string& path);

// "YYYY-MM-DD" of `unixSeconds` in the computer's local time zone.
std::string LocalDate(int64_t unixSeconds);

}  // namespace tarn::platform
