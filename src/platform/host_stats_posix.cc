/*
 * Answers host queries with direct system calls, turning failures into errors built from errno or
 * into a plain fallback value. The member functions keep no state, so they can be called in any
 * order. ReadSmallFile and CountDirEntries hold their descriptor or directory stream in an owner,
 * which closes it on every return path.
 */
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/timex.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/handles_posix.h"
#include "platform/host_stats.h"

namespace tarn::platform {

namespace {}  // namespace

Result<FsSpace> HostStats::StatFs(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return Fail(PosixError("statvfs", path, errno));
  // Block counts are in units of f_frsize, with f_bsize standing in when that is zero: 1000 blocks
  // of 4096 give 4096000 bytes.
  const uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  return FsSpace{static_cast<uint64_t>(st.f_blocks) * unit,
                 static_cast<uint64_t>(st.f_bfree) * unit,
                 static_cast<uint64_t>(st.f_bavail) * unit};
}

Result<std::string> HostStats::ReadLink(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n < 0) return Fail(PosixError("readlink", path, errno));
  // readlink writes no terminating NUL, so the length must come from its return value.
  return std::string(buf, static_cast<size_t>(n));
}

std::string HostStats::UserName(uint32_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(4096);
  for (;;) {
    int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    // ERANGE means the entry did not fit. The buffer doubles from 4096 bytes up to 1 MiB, after
    // which ERANGE ends in the empty name.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // An unknown uid is not an error for getpwuid_r: it returns 0 and leaves `found` null.
    if (rc != 0 || found == nullptr) return "";
    return pw.pw_name;
  }
}

bool HostStats::ProcessExists(int64_t pid) {
  // kill gives zero and negative pids a process-group meaning, so they must not reach it.
  if (pid <= 0) return false;
  // Signal 0 tests for existence without delivering anything; EPERM still proves that the process
  // is there.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

Result<ClockState> HostStats::ReadClockState() {
  struct timex tx {};
  tx.modes = 0;  // read only: needs no privilege
  int rc = ::adjtimex(&tx);
  if (rc < 0) return Fail(PosixError("adjtimex", "", errno));
  return ClockState{rc, static_cast<int64_t>(tx.status), static_cast<int64_t>(tx.maxerror)};
}

int HostStats::OnlineCpus() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 0;
}

int64_t HostStats::ClockTicksPerSecond() {
  long n = ::sysconf(_SC_CLK_TCK);
  return n > 0 ? n : 100;
}

Status ReadSmallFile(const std::string& path, std::string& out) {
  out.clear();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(PosixError("open", path, errno));
  if (out.capacity() < 4096) out.reserve(4096);
  for (;;) {
    size_t have = out.size();
    if (out.capacity() - have < 1024) out.reserve(out.capacity() * 2);
    // Exposes the whole capacity to read, then the resize below cuts back to the bytes received.
    // With capacity 4096 and 3500 bytes held, only 596 are spare, so the buffer grows first.
    out.resize(out.capacity());
    ssize_t n = ::read(fd.Get(), out.data() + have, out.size() - have);
    if (n < 0) {
      // Saved before the resize, which could disturb errno. An interrupted read retries with the
      // earlier bytes intact.
      int err = errno;
      out.resize(have);
      if (err == EINTR) continue;
      return Fail(PosixError("read", path, err));
    }
    out.resize(have + static_cast<size_t>(n));
    // A short read is not taken as the end; only a read of zero bytes is.
    if (n == 0) return Ok();
  }
}

Result<int64_t> CountDirEntries(const std::string& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(path.c_str()), &::closedir);
  if (!d) return Fail(PosixError("list", path, errno));
  int64_t n = 0;
  while (struct dirent* e = ::readdir(d.get())) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
  }
  return n;
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace tarn::platform
