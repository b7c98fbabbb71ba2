// Registry writes, drive kinds, file identity, process images and link-safe folder walks on
// Windows.
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/unique_handle.h"
#include "platform/handles_win32.h"
#include "platform/machine_admin.h"
#include "platform/machine_admin_internal.h"
#include "platform/win32_text.h"

namespace tarn::platform {
namespace {

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

struct KeyTraits {
  using Native = HKEY;
  static HKEY Invalid() { return nullptr; }
  static bool Valid(HKEY h) { return h != nullptr; }
  static void Close(HKEY h) { RegCloseKey(h); }
};
using UniqueKey = UniqueHandle<KeyTraits>;

// The OS text of `code` alone (callers add their own context), with a kind to branch on.
Error regError(LSTATUS code, const ErrorKind* otherwise) {
  const Error full = Win32Error("registry", static_cast<DWORD>(code));
  const Error& os = *full.Cause();
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
    return Error(errc::kNotFound, os.Text());
  }
  if (otherwise != nullptr) return Error(*otherwise, os.Text());
  return os;
}

bool fileIdentity(const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
  std::wstring w = Widen(path);
  UniqueWinHandle f(CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!f) return false;
  return GetFileInformationByHandle(f.Get(), &info) != 0;
}

// Opens `path` itself, never what a reparse point there points to, and refuses it when it is one
// (kLinkRefused) or is not what the caller wants (a folder or a file). Without FILE_SHARE_DELETE
// in `share`, nobody can rename or delete the object while the handle is held.
Result<UniqueWinHandle> openNoReparse(const std::string& path, DWORD access, DWORD share,
                                      bool folder) {
  const std::wstring w = Widen(path);
  // Backup semantics lets a folder open too, so that one where a file should be is named as such.
  const DWORD flags = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;
  UniqueWinHandle f(CreateFileW(w.c_str(), access, share, nullptr, OPEN_EXISTING, flags, nullptr));
  if (!f) return Fail(Win32Error("open " + path, GetLastError()));
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(f.Get(), FileAttributeTagInfo, &tag, sizeof tag)) {
    return Fail(Win32Error("examine " + path, GetLastError()));
  }
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return Fail(kLinkRefused, path + ": is a reparse point");
  }
  const bool is_folder = (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (folder && !is_folder) return Fail(errc::kNotFound, path + ": not a folder");
  if (!folder && is_folder) return Fail(errc::kInvalidArgument, path + ": not a regular file");
  return f;
}

// The folders of `below` (all names but the last), opened in turn from `base` and held without
// delete sharing, so that none of them can be renamed or swapped for a link until the caller is
// done; `path` becomes the file's full path.
Result<std::vector<UniqueWinHandle>> holdFolders(const std::string& base,
                                                 const std::vector<std::string>& below,
                                                 std::string& path) {
  path = base;
  if (auto st = CheckPlainNames(base, below, "\\/:"); !st) return Fail(st.error());
  std::vector<UniqueWinHandle> held;
  for (size_t i = 0; i + 1 < below.size(); ++i) {
    path += "\\" + below[i];
    auto dir = openNoReparse(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, true);
    if (!dir) return Fail(dir.error());
    held.push_back(std::move(*dir));
  }
  path += "\\" + below.back();
  return held;
}

class Win32MachineAdmin final : public MachineAdmin {
 public:
  Result<std::vector<std::string>> LoadedUserHives() override {
    std::vector<std::string> out;
    wchar_t name[256];
    for (DWORD i = 0;; ++i) {
      DWORD len = sizeof name / sizeof name[0];
      LSTATUS st = RegEnumKeyExW(HKEY_USERS, i, name, &len, nullptr, nullptr, nullptr, nullptr);
      if (st == ERROR_NO_MORE_ITEMS) break;
      if (st != ERROR_SUCCESS) return Fail(regError(st, nullptr).Wrap("listing user hives"));
      out.push_back(Narrow(std::wstring_view(name, len)));
    }
    return out;
  }

  Status DeleteRunValue(std::string_view hive, std::string_view name) override {
    HKEY root = HKEY_CURRENT_USER;
    std::wstring path = kRunKey;
    if (!hive.empty()) {
      root = HKEY_USERS;
      path = Widen(hive) + L"\\" + path;
    }
    HKEY raw = nullptr;
    LSTATUS st = RegOpenKeyExW(root, path.c_str(), 0, KEY_SET_VALUE, &raw);
    if (st != ERROR_SUCCESS) return Fail(regError(st, &kRunKeyUnavailable));
    UniqueKey key(raw);
    std::wstring wname = Widen(name);
    st = RegDeleteValueW(key.Get(), wname.c_str());
    if (st != ERROR_SUCCESS) return Fail(regError(st, nullptr));
    return Ok();
  }

  DriveKind DriveKindOf(std::string_view root) override {
    std::wstring w = Widen(root);
    switch (GetDriveTypeW(w.c_str())) {
      case DRIVE_REMOVABLE:
        return DriveKind::kRemovable;
      case DRIVE_CDROM:
        return DriveKind::kCdRom;
      default:
        return DriveKind::kOther;
    }
  }

  bool SameFile(const std::string& a, const std::string& b) override {
    BY_HANDLE_FILE_INFORMATION ia{}, ib{};
    if (!fileIdentity(a, ia) || !fileIdentity(b, ib)) return false;
    return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
           ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
  }

  Result<std::string> ProcessImagePath(int pid) override {
    const std::string what = "process " + std::to_string(pid);
    if (pid <= 0) return Fail(errc::kNotFound, "no " + what);
    UniqueWinHandle proc(
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
    if (!proc) {
      const DWORD code = GetLastError();
      // A process id that names no process is an invalid parameter to OpenProcess.
      if (code == ERROR_INVALID_PARAMETER) return Fail(errc::kNotFound, "no " + what);
      return Fail(Win32Error("open " + what, code));
    }
    std::wstring buf(32768, L'\0');
    DWORD len = static_cast<DWORD>(buf.size());
    if (!QueryFullProcessImageNameW(proc.Get(), 0, buf.data(), &len)) {
      return Fail(Win32Error("image of " + what, GetLastError()));
    }
    buf.resize(len);
    return Narrow(buf);
  }

  Result<std::string> ReadFileBelow(const std::string& base, const std::vector<std::string>& below,
                                    size_t limit) override {
    std::string path;
    auto held = holdFolders(base, below, path);
    if (!held) return Fail(held.error());
    auto f = openNoReparse(path, GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, false);
    if (!f) return Fail(f.error());
    if (GetFileType(f->Get()) != FILE_TYPE_DISK) {
      return Fail(errc::kInvalidArgument, path + ": not a regular file");
    }
    std::string out;
    char chunk[4096];
    while (out.size() < limit) {
      DWORD n = 0;
      const DWORD want = static_cast<DWORD>(std::min<size_t>(sizeof chunk, limit - out.size()));
      if (!::ReadFile(f->Get(), chunk, want, &n, nullptr)) {
        return Fail(Win32Error("read " + path, GetLastError()));
      }
      if (n == 0) break;
      out.append(chunk, n);
    }
    return out;
  }

  Status RemoveFileBelow(const std::string& base, const std::vector<std::string>& below) override {
    std::string path;
    auto held = holdFolders(base, below, path);
    if (!held) return Fail(held.error());
    auto f = openNoReparse(path, DELETE | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, false);
    if (!f) return Fail(f.error());
    // Deleted through the handle we examined: whatever the name means by now, only this file
    // goes.
    FILE_DISPOSITION_INFO info{};
    info.DeleteFile = TRUE;
    if (!SetFileInformationByHandle(f->Get(), FileDispositionInfo, &info, sizeof info)) {
      return Fail(Win32Error("delete " + path, GetLastError()));
    }
    return Ok();
  }
};

}  // namespace

std::unique_ptr<MachineAdmin> MakeNativeMachineAdmin() {
  return std::make_unique<Win32MachineAdmin>();
}

}  // namespace tarn::platform
