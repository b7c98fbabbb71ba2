/*
 * Each query makes one system call and turns a failure into an error naming the call and the path;
 * the date is formatted from the C library's local time and has no error result.
 */
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/sysfs.h"

namespace tarn::platform {
namespace {

Error sysError(const char* op, const std::string& path, int err) {
  std::string cause = std::strerror(err);
  for (char& c : cause) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Stays null for causes other than the two groups below, leaving the error without a specific
  // kind.
  const ErrorKind* kind = nullptr;
  if (err == ENOENT || err == ENOTDIR) kind = &errc::kNotFound;
  if (err == EACCES || err == EPERM) kind = &errc::kPermissionDenied;
  return Error(std::string(op) + " " + path + ": " + cause, kind);
}

}  // namespace

Result<std::string> ReadLink(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n < 0) return Fail(sysError("readlink", path, errno));
  // readlink writes no terminator, so the length has to come from its result.
  return std::string(buf, static_cast<size_t>(n));
}

Result<int64_t> ModTimeSeconds(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(sysError("stat", path, errno));
  return static_cast<int64_t>(st.st_mtime);
}

Result<VolumeSpace> VolumeSpaceOf(const std::string& path) {
  struct statvfs s {};
  if (::statvfs(path.c_str(), &s) != 0) return Fail(sysError("statvfs", path, errno));
  VolumeSpace v;
  // Widened before multiplying, so the product does not overflow where the block count is a 32-bit
  // type.
  v.total = static_cast<uint64_t>(s.f_blocks) * s.f_frsize;
  v.available = static_cast<uint64_t>(s.f_bavail) * s.f_frsize;
  return v;
}

std::string LocalDate(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  // A time that cannot be converted gives an empty string.
  if (::localtime_r(&t, &tm) == nullptr) return "";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

}  // namespace tarn::platform
