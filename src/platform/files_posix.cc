#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/unique_handle.h"
#include "platform/files.h"

namespace tarn::platform {
namespace {

struct FdTraits {
  using Native = int;
  static int Invalid() { return -1; }
  static bool Valid(int fd) { return fd >= 0; }
  static void Close(int fd) { ::close(fd); }
};
using UniqueFd = UniqueHandle<FdTraits>;

Error osError(const std::string& op, const std::string& path, int err) {
  const ErrorKind* kind = nullptr;
  if (err == ENOENT || err == ENOTDIR) kind = &errc::kNotFound;
  if (err == EACCES || err == EPERM) kind = &errc::kPermissionDenied;
  return Error(std::string(op) + " " + path + ": " + std::strerror(err), kind);
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(osError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(osError("open", path, errno));
  std::string out;
  struct stat st {};
  if (::fstat(fd.Get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(osError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status WriteFile(const std::string& path, std::string_view data, unsigned mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return Fail(osError("open", path, errno));
  return writeAll(fd.Get(), data, path);
}

Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  const std::string tmp = path + ".tmp";
  {
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd) return Fail(osError("open", tmp, errno));
    if (auto st = writeAll(fd.Get(), data, tmp); !st) return st;
    if (::fsync(fd.Get()) != 0) return Fail(osError("sync", tmp, errno));
  }
  return RenameFile(tmp, path);
}

Status MakeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return Ok();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error("mkdir " + path + ": not a directory"));
  }
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto s = MakeDirs(path.substr(0, slash), mode); !s) return s;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return Fail(osError("mkdir", path, errno));
  }
  return Ok();
}

Status RenameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(osError("rename", from, errno));
  return Ok();
}

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Fail(osError("remove", path, errno));
  return Ok();
}

}  // namespace tarn::platform
