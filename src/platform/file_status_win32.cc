#include <windows.h>

#include "platform/file_status.h"
#include "platform/win32_text.h"

namespace tarn::platform {
namespace {

// FILETIME counts 100 ns units since 1601-01-01 UTC.
int64_t unixNanos(const FILETIME& ft) {
  constexpr int64_t kEpochDiff = 116444736000000000;  // 1601 to 1970 in 100 ns units
  int64_t t = (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return (t - kEpochDiff) * 100;
}

}  // namespace

Result<FileStatus> StatFile(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  std::wstring w = Widen(path);
  if (!GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &data)) {
    DWORD code = GetLastError();
    Error e = Win32Error("stat " + path, code);
    // A missing folder on the way or an invalid name means the same as a
    // missing file here.
    if (code == ERROR_INVALID_NAME || code == ERROR_BAD_NETPATH || code == ERROR_INVALID_DRIVE) {
      return Fail(Error(errc::kNotFound, e.Message()));
    }
    return Fail(e);
  }
  FileStatus st;
  st.Size = (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  st.ModTimeNs = unixNanos(data.ftLastWriteTime);
  st.Identity = unixNanos(data.ftCreationTime);
  st.Directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return st;
}

}  // namespace tarn::platform
