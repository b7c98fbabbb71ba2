// Owners for Win32 handles, for the *_win32.cc files. Win32 has two empty values
// (INVALID_HANDLE_VALUE from CreateFile, nullptr from most other calls); both count as empty.
#pragma once

#include <windows.h>

#include "base/unique_handle.h"

namespace tarn::platform {

struct WinHandleTraits {
  using Native = HANDLE;
  static HANDLE Invalid() { return nullptr; }
  static bool Valid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void Close(HANDLE h) { CloseHandle(h); }
};
using UniqueWinHandle = UniqueHandle<WinHandleTraits>;

// Buffers the system allocated with LocalAlloc (security descriptors, FormatMessage text).
struct LocalTraits {
  using Native = HLOCAL;
  static HLOCAL Invalid() { return nullptr; }
  static bool Valid(HLOCAL h) { return h != nullptr; }
  static void Close(HLOCAL h) { LocalFree(h); }
};
using UniqueLocal = UniqueHandle<LocalTraits>;

}  // namespace tarn::platform
