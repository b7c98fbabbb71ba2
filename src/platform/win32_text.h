// UTF-8 <-> UTF-16 conversion and Win32 error translation, for the *_win32.cc files only.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace tarn::platform {

// Converts in two passes: the first call gets no buffer and returns the number of UTF-16 units,
// the second fills a string of that size. Empty text returns early because the API treats a length
// of zero as an error. As the length is explicit, `s` needs no terminating zero and none is
// counted.
inline std::wstring Widen(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// Sized in two passes like Widen, but in bytes: one UTF-16 unit can need several, so the single
// unit 0x00E9 gives n = 2.
inline std::string Narrow(std::wstring_view w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

// The system's text for `code`, lower-cased at the start, without the trailing ".\r\n".
inline Error Win32Error(const std::string& context, DWORD code) {
  wchar_t* buf = nullptr;
  // The system allocates `buf`, hence the pointer cast here and the LocalFree after the copy.
  // Inserts are ignored because no arguments are passed for placeholders such as %1.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n > 0 ? Narrow(std::wstring_view(buf, n)) : std::string();
  if (buf != nullptr) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.' ||
                           text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) text = "windows error " + std::to_string(code);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  // Codes other than the three tested here keep a null kind, so only their text tells them apart.
  const ErrorKind* kind = nullptr;
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) kind = &errc::kNotFound;
  if (code == ERROR_ACCESS_DENIED) kind = &errc::kPermissionDenied;
  return Error(std::move(text), kind).Wrap(context);
}

}  // namespace tarn::platform
