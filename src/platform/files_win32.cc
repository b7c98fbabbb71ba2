#include <windows.h>

#include "base/unique_handle.h"
#include "platform/files.h"
#include "platform/win32_text.h"

namespace tarn::platform {
namespace {

struct FileTraits {
  using Native = HANDLE;
  static HANDLE Invalid() { return INVALID_HANDLE_VALUE; }
  static bool Valid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void Close(HANDLE h) { CloseHandle(h); }
};
using UniqueFile = UniqueHandle<FileTraits>;

Error fileError(const std::string& op, const std::string& path) {
  return Win32Error(op + " " + path, GetLastError());
}

Result<UniqueFile> openForWrite(const std::string& path) {
  std::wstring w = Widen(path);
  UniqueFile f(CreateFileW(w.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f) return Fail(fileError("open", path));
  return f;
}

Status writeAll(HANDLE h, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(h, data.data(), chunk, &n, nullptr)) return Fail(fileError("write", path));
    data.remove_prefix(n);
  }
  return Ok();
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  std::wstring w = Widen(path);
  UniqueFile f(CreateFileW(w.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE |
                           FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr));
  if (!f) return Fail(fileError("open", path));
  std::string out;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(f.Get(), &size) && size.QuadPart > 0) {
    out.reserve(static_cast<size_t>(size.QuadPart));
  }
  char buf[65536];
  DWORD n = 0;
  for (;;) {
    if (!::ReadFile(f.Get(), buf, sizeof buf, &n, nullptr)) return Fail(fileError("read", path));
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

Status WriteFile(const std::string& path, std::string_view data, unsigned) {
  auto f = openForWrite(path);
  if (!f) return Fail(f.error());
  return writeAll(f->Get(), data, path);
}

Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned) {
  const std::string tmp = path + ".tmp";
  {
    auto f = openForWrite(tmp);
    if (!f) return Fail(f.error());
    if (auto st = writeAll(f->Get(), data, tmp); !st) return st;
    if (!FlushFileBuffers(f->Get())) return Fail(fileError("sync", tmp));
  }
  return RenameFile(tmp, path);
}

Status MakeDirs(const std::string& path, unsigned) {
  if (path.empty()) return Ok();
  std::wstring w = Widen(path);
  DWORD attr = GetFileAttributesW(w.c_str());
  if (attr != INVALID_FILE_ATTRIBUTES) {
    if (attr & FILE_ATTRIBUTE_DIRECTORY) return Ok();
    return Fail(Error("mkdir " + path + ": not a directory"));
  }
  auto sep = path.find_last_of("\\/");
  if (sep != std::string::npos && sep > 0 && path[sep - 1] != ':') {
    if (auto s = MakeDirs(path.substr(0, sep), 0); !s) return s;
  }
  if (!CreateDirectoryW(w.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return Fail(fileError("mkdir", path));
  }
  return Ok();
}

Status RenameFile(const std::string& from, const std::string& to) {
  std::wstring wf = Widen(from), wt = Widen(to);
  if (!MoveFileExW(wf.c_str(), wt.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return Fail(fileError("rename", from));
  }
  return Ok();
}

Status RemoveFile(const std::string& path) {
  std::wstring w = Widen(path);
  if (!DeleteFileW(w.c_str())) return Fail(fileError("remove", path));
  return Ok();
}

}  // namespace tarn::platform
