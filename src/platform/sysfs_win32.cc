/*
 * Refuses the three file queries with an error naming the path, and formats dates through the
 * Microsoft C runtime.
 */
#include <cstdio>
#include <ctime>

#include "platform/sysfs.h"

namespace tarn::platform {

Result<std::string> ReadLink(const std::string& path) {
  return Fail(errc::kUnsupported, "readlink " + path + ": not supported on windows");
}

Result<int64_t> ModTimeSeconds(const std::string& path) {
  return Fail(errc::kUnsupported, "stat " + path + ": not supported on windows");
}

Result<VolumeSpace> VolumeSpaceOf(const std::string& path) {
  return Fail(errc::kUnsupported, "statvfs " + path + ": not supported on windows");
}

std::string LocalDate(int64_t unixSeconds) {
  __time64_t t = static_cast<__time64_t>(unixSeconds);
  struct tm tm {};
  // Takes its arguments in the opposite order to localtime_r and returns an error code, so 0 means
  // success.
  if (_localtime64_s(&tm, &t) != 0) return "";
  char buf[64];
  // tm_year counts from 1900 and tm_mon from 0: 124 and 0 print as 2024-01.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

}  // namespace tarn::platform
