/*
 * Implements the whole-file helpers and the File class on POSIX descriptors. The writing functions
 * push their data through one shared loop, and the replacing ones fill a temporary sibling, close
 * it and finish with RenameFile. Free functions hold descriptors in UniqueFd, so early returns
 * close them, while a File owns its descriptor in h_, where -1 means closed. System call failures
 * become errors straight from errno, which has to be read before another call changes it.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/files.h"
#include "platform/handles_posix.h"

namespace tarn::platform {
namespace {

// write() may take fewer bytes than offered, so the loop drops what was accepted and offers the
// rest: if 4 of 10 bytes go out, the next call gets 6. Empty data makes no call and succeeds.
// After a failure, the earlier bytes stay in the file.
Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PosixError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(PosixError("open", path, errno));
  std::string out;
  struct stat st {};
  // The size is only a hint that saves reallocations. The loop below reads until read() returns 0,
  // so a file that grows meanwhile, or reports size 0 as many under /proc do, still comes back
  // whole.
  if (::fstat(fd.Get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PosixError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status WriteFile(const std::string& path, std::string_view data, unsigned mode) {
  // O_TRUNC empties an existing file before the first byte is written, so a later failure leaves
  // it empty or partial. `mode` matters only when the file is created, and the umask is applied to
  // it.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return Fail(PosixError("open", path, errno));
  return writeAll(fd.Get(), data, path);
}

Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  const std::string tmp = path + ".tmp";
  {
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd) return Fail(PosixError("open", tmp, errno));
    if (auto st = writeAll(fd.Get(), data, tmp); !st) return st;
    // The data must reach the disk before the rename does; otherwise a power loss could leave the
    // new name pointing at missing content.
    if (::fsync(fd.Get()) != 0) return Fail(PosixError("sync", tmp, errno));
  }
  return RenameFile(tmp, path);
}

Status WriteFileAtomicKeepingAccess(const std::string& path, std::string_view data, unsigned mode) {
  struct stat old {};
  const bool existed = ::stat(path.c_str(), &old) == 0;
  const std::string tmp = path + ".tmp";
  {
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd) return Fail(PosixError("open", tmp, errno));
    // The owner is changed before the mode because chown can clear the set-uid and set-gid bits,
    // which fchmod then restores. Both steps come before any data is written.
    if (existed) {
      // The owner can only be kept by a process allowed to give files away; the mode always.
      (void)!::fchown(fd.Get(), old.st_uid, old.st_gid);
      // The mask drops the file type and keeps the permission and special bits: 0100640 becomes
      // 0640. Unlike the mode given to open, this one is not reduced by the umask.
      if (::fchmod(fd.Get(), old.st_mode & 07777) != 0) {
        // Saved first, since unlink may overwrite errno.
        const int err = errno;
        ::unlink(tmp.c_str());
        return Fail(PosixError("chmod", tmp, err));
      }
    }
    if (auto st = writeAll(fd.Get(), data, tmp); !st) return st;
    if (::fsync(fd.Get()) != 0) return Fail(PosixError("sync", tmp, errno));
  }
  return RenameFile(tmp, path);
}

// Works from the end of the path back to the nearest existing folder, then creates on the way out.
// For "a/b/c" with only "a" present, the inner call makes "a/b" and the outer one "a/b/c".
Status MakeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return Ok();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error("mkdir " + path + ": not a directory"));
  }
  auto slash = path.find_last_of('/');
  // Stops the recursion at "/x", whose parent is the root, and at a bare relative name, which has
  // no parent to create.
  if (slash != std::string::npos && slash > 0) {
    if (auto s = MakeDirs(path.substr(0, slash), mode); !s) return s;
  }
  // EEXIST is accepted because another process may have created the folder since the stat. It also
  // covers "a/b/", where the recursive call has just made "a/b".
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return Fail(PosixError("mkdir", path, errno));
  }
  return Ok();
}

Status RenameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(PosixError("rename", from, errno));
  return Ok();
}

Status RemoveFile(const std::string& path) {
  // unlink removes only the name: a File already open on it keeps working until it is closed.
  if (::unlink(path.c_str()) != 0) return Fail(PosixError("remove", path, errno));
  return Ok();
}

Status WriteFileDurable(const std::string& path, std::string_view data, unsigned mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return Fail(PosixError("open", path, errno));
  if (auto st = writeAll(fd.Get(), data, path); !st) return st;
  if (::fsync(fd.Get()) != 0) return Fail(PosixError("sync", path, errno));
  return Ok();
}

Status WriteFileAtomicUnsynced(const std::string& path, std::string_view data, unsigned mode) {
  const std::string tmp = path + ".tmp";
  {
    // The descriptor is taken out of UniqueFd before the explicit close below, so the destructor
    // cannot close the same number again after it may have been reused.
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd) return Fail(PosixError("open", tmp, errno));
    if (auto st = writeAll(fd.Get(), data, tmp); !st) return st;
    // close() reports late write errors (NFS, quotas) that would otherwise tear the file.
    if (::close(fd.Release()) != 0) return Fail(PosixError("close", tmp, errno));
  }
  return RenameFile(tmp, path);
}

Result<std::vector<std::string>> ListDir(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (!d) return Fail(PosixError("list", dir, errno));
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on error, and leaves errno alone at the end.
    // Clearing errno before each call is what tells the two apart.
    errno = 0;
    struct dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return Fail(PosixError("list", dir, errno));
      break;
    }
    // This view points into the directory entry, which the next readdir may overwrite, so the name
    // is copied into the list.
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  return names;
}

Result<int64_t> FileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(PosixError("stat", path, errno));
  return static_cast<int64_t>(st.st_size);
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // Both "a" and "a/" joined with "b" give "a/b". An empty `dir` gives just "b", so the result
  // stays relative instead of starting at the root.
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

Result<File> File::OpenForAppend(const std::string& path, unsigned mode) {
  // O_APPEND makes the kernel move to the end of the file for each write, so Write needs no seek.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return Fail(PosixError("open", path, errno));
  return File(fd, path);
}

Result<File> File::OpenForRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PosixError("open", path, errno));
  return File(fd, path);
}

File::~File() {
  if (h_ >= 0) ::close(static_cast<int>(h_));
}

// The source is left at -1, so its destructor closes nothing and the descriptor keeps a single
// owner.
File::File(File&& o) noexcept : h_(std::exchange(o.h_, -1)), path_(std::move(o.path_)) {}

File& File::operator=(File&& o) noexcept {
  // Without this test a self-move would close the descriptor and then keep its stale number.
  if (this != &o) {
    if (h_ >= 0) ::close(static_cast<int>(h_));
    h_ = std::exchange(o.h_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

bool File::IsOpen() const { return h_ >= 0; }

Status File::Write(std::string_view data) {
  if (h_ < 0) return Fail(Error("write " + path_ + ": file is closed"));
  return writeAll(static_cast<int>(h_), data, path_);
}

Status File::Sync() {
  if (h_ < 0) return Fail(Error("sync " + path_ + ": file is closed"));
  if (::fsync(static_cast<int>(h_)) != 0) return Fail(PosixError("sync", path_, errno));
  return Ok();
}

Result<int64_t> File::Size() const {
  if (h_ < 0) return Fail(Error("stat " + path_ + ": file is closed"));
  struct stat st {};
  if (::fstat(static_cast<int>(h_), &st) != 0) return Fail(PosixError("stat", path_, errno));
  return static_cast<int64_t>(st.st_size);
}

// pread takes its own offset and leaves the file position alone. The loop makes up for short
// reads: 20 bytes asked at offset 90 of a 100-byte file gives 10, then 0, so the result is 10.
Result<size_t> File::ReadAt(int64_t offset, char* buf, size_t n) const {
  if (h_ < 0) return Fail(Error("read " + path_ + ": file is closed"));
  if (offset < 0) return Fail(errc::kInvalidArgument, "read " + path_ + ": negative offset");
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(static_cast<int>(h_), buf + got, n - got,
                        static_cast<off_t>(offset + static_cast<int64_t>(got)));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(PosixError("read", path_, errno));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

Status File::Close() {
  if (h_ < 0) return Ok();
  // h_ is cleared before the close, so the object counts as closed even when close reports an
  // error, and the destructor does not close the number again.
  int fd = static_cast<int>(std::exchange(h_, -1));
  if (::close(fd) != 0) return Fail(PosixError("close", path_, errno));
  return Ok();
}

}  // namespace tarn::platform
