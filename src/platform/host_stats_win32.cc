/*
 * Gives kUnsupported or an empty name for the calls without a Windows answer here, and real
 * results for process liveness, the processor count and the file helpers. ReadSmallFile and
 * CountDirEntries delegate to ReadFile and ListDir and hand on their errors.
 */
#include <windows.h>

#include <filesystem>

#include "platform/files.h"
#include "platform/host_stats.h"

// The Windows host sample comes from PowerShell; these POSIX-shaped calls have nothing to do.
namespace tarn::platform {

Result<FsSpace> HostStats::StatFs(const std::string& path) {
  return Fail(errc::kUnsupported, "statvfs " + path + ": not available on windows");
}
Result<std::string> HostStats::ReadLink(const std::string& path) {
  return Fail(errc::kUnsupported, "readlink " + path + ": not available on windows");
}
std::string HostStats::UserName(uint32_t) { return ""; }
bool HostStats::ProcessExists(int64_t pid) {
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  // Access denied means the process exists but may not be opened, so it counts as alive; other
  // failures count as absent.
  if (h == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;
  ::CloseHandle(h);
  return true;
}
Result<ClockState> HostStats::ReadClockState() {
  return Fail(errc::kUnsupported, "kernel clock state: not available on windows");
}
int HostStats::OnlineCpus() {
  SYSTEM_INFO si;
  ::GetSystemInfo(&si);
  return static_cast<int>(si.dwNumberOfProcessors);
}
int64_t HostStats::ClockTicksPerSecond() { return 100; }

Status ReadSmallFile(const std::string& path, std::string& out) {
  auto text = ReadFile(path);
  if (!text) return Fail(text.error());
  // Assigned only after a successful read, so on failure `out` keeps its previous contents.
  out = std::move(*text);
  return Ok();
}

Result<int64_t> CountDirEntries(const std::string& path) {
  auto names = ListDir(path);
  if (!names) return Fail(names.error());
  return static_cast<int64_t>(names->size());
}

bool PathExists(const std::string& path) {
  std::error_code ec;
  // The error_code overload reports a failed lookup as false instead of throwing.
  return std::filesystem::exists(std::filesystem::u8path(path), ec);
}

}  // namespace tarn::platform
