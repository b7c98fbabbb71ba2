/*
 * Decodes by way of UTF-16: code page to wide text, then wide text to UTF-8. Each conversion is
 * called twice, first for the length and then to fill a buffer of that size. When a length call
 * fails, the input is repaired as UTF-8 instead.
 */
#include <windows.h>

#include "base/utf8.h"
#include "platform/console_text.h"

namespace tarn::platform {

std::string CodePageToUtf8(std::string_view bytes, unsigned codePage) {
  // MultiByteToWideChar rejects a length of zero.
  if (bytes.empty()) return {};
  if (codePage == CP_UTF8) return SanitizeUtf8(bytes);
  const int inLen = static_cast<int>(bytes.size());
  int wlen = MultiByteToWideChar(codePage, 0, bytes.data(), inLen, nullptr, 0);
  if (wlen <= 0) return SanitizeUtf8(bytes);
  std::wstring wide(static_cast<size_t>(wlen), L'\0');
  MultiByteToWideChar(codePage, 0, bytes.data(), inLen, wide.data(), wlen);
  int len = WideCharToMultiByte(CP_UTF8, 0, wide.data(), wlen, nullptr, 0, nullptr, nullptr);
  if (len <= 0) return SanitizeUtf8(bytes);
  std::string out(static_cast<size_t>(len), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), wlen, out.data(), len, nullptr, nullptr);
  return out;
}

std::string ConsoleTextToUtf8(std::string_view bytes) { return CodePageToUtf8(bytes, GetOEMCP()); }

}  // namespace tarn::platform
