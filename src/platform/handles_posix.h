// Owners for POSIX descriptors and the translation of errno, for the *_posix.cc files.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/error.h"
#include "base/unique_handle.h"

namespace tarn::platform {

struct FdTraits {
  using Native = int;
  static int Invalid() { return -1; }
  static bool Valid(int fd) { return fd >= 0; }
  static void Close(int fd) { ::close(fd); }
};
using UniqueFd = UniqueHandle<FdTraits>;

// "<op> <path>: <strerror>", with kNotFound for a missing file or process and kPermissionDenied
// for a refusal.
inline Error PosixError(const std::string& op, const std::string& path, int err) {
  const ErrorKind* kind = nullptr;
  if (err == ENOENT || err == ENOTDIR || err == ESRCH) kind = &errc::kNotFound;
  if (err == EACCES || err == EPERM) kind = &errc::kPermissionDenied;
  return Error(op + " " + path + ": " + std::strerror(err), kind);
}

}  // namespace tarn::platform
