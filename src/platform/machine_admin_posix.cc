// POSIX stand-in: no registry (every Run key is missing), no transient drives, real file identity,
// processes from /proc, and folder walks through openat with O_NOFOLLOW.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/handles_posix.h"
#include "platform/machine_admin.h"
#include "platform/machine_admin_internal.h"

namespace tarn::platform {
namespace {

// Why `name` inside `dir` could not be opened: kLinkRefused when it is a symbolic link (O_NOFOLLOW
// reports ELOOP, or ENOTDIR together with O_DIRECTORY), else the open's own error.
Error openError(int dir, const std::string& name, const std::string& path, int err) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return Error(kLinkRefused, path + ": is a symbolic link");
  }
  return PosixError("open", path, err);
}

// The folder holding the last name of `below`, opened one name at a time from `base` without
// following links; `path` becomes the file's path for messages.
Result<UniqueFd> openParent(const std::string& base, const std::vector<std::string>& below,
                            std::string& path) {
  path = base;
  if (auto st = CheckPlainNames(base, below, "/"); !st) return Fail(st.error());
  UniqueFd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return Fail(PosixError("open", base, errno));
  for (size_t i = 0; i + 1 < below.size(); ++i) {
    path += "/" + below[i];
    UniqueFd next(
        ::openat(dir.Get(), below[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return Fail(openError(dir.Get(), below[i], path, errno));
    dir = std::move(next);
  }
  path += "/" + below.back();
  return dir;
}

class PosixMachineAdmin final : public MachineAdmin {
 public:
  Result<std::vector<std::string>> LoadedUserHives() override { return std::vector<std::string>{}; }
  Status DeleteRunValue(std::string_view, std::string_view) override {
    return Fail(errc::kNotFound, "no registry on this platform");
  }
  DriveKind DriveKindOf(std::string_view) override { return DriveKind::kOther; }
  bool SameFile(const std::string& a, const std::string& b) override {
    struct stat sa {
    }, sb{};
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  }

  Result<std::string> ProcessImagePath(int pid) override {
    if (pid <= 0) return Fail(errc::kNotFound, "no process " + std::to_string(pid));
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    std::string buf(4096, '\0');
    const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return Fail(PosixError("reading", link, errno));
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

  Result<std::string> ReadFileBelow(const std::string& base, const std::vector<std::string>& below,
                                    size_t limit) override {
    std::string path;
    auto dir = openParent(base, below, path);
    if (!dir) return Fail(dir.error());
    // O_NONBLOCK: a FIFO planted under the name must not hang the open.
    UniqueFd fd(
        ::openat(dir->Get(), below.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return Fail(openError(dir->Get(), below.back(), path, errno));
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) return Fail(PosixError("stat", path, errno));
    if (!S_ISREG(st.st_mode)) return Fail(errc::kInvalidArgument, path + ": not a regular file");
    std::string out;
    char chunk[4096];
    while (out.size() < limit) {
      const ssize_t n = ::read(fd.Get(), chunk, std::min(sizeof chunk, limit - out.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(PosixError("read", path, errno));
      if (n == 0) break;
      out.append(chunk, static_cast<size_t>(n));
    }
    return out;
  }

  Status RemoveFileBelow(const std::string& base, const std::vector<std::string>& below) override {
    std::string path;
    auto dir = openParent(base, below, path);
    if (!dir) return Fail(dir.error());
    struct stat st {};
    if (::fstatat(dir->Get(), below.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return Fail(PosixError("stat", path, errno));
    }
    if (S_ISLNK(st.st_mode)) return Fail(kLinkRefused, path + ": is a symbolic link");
    if (S_ISDIR(st.st_mode)) return Fail(errc::kInvalidArgument, path + ": not a regular file");
    // Relative to the folder we hold: a name swapped meanwhile loses only that name, never a
    // file elsewhere.
    if (::unlinkat(dir->Get(), below.back().c_str(), 0) != 0) {
      return Fail(PosixError("delete", path, errno));
    }
    return Ok();
  }
};

}  // namespace

std::unique_ptr<MachineAdmin> MakeNativeMachineAdmin() {
  return std::make_unique<PosixMachineAdmin>();
}

}  // namespace tarn::platform
