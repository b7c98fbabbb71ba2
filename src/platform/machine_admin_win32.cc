// Registry writes, drive kinds and file identity on Windows.
#include <windows.h>

#include "base/unique_handle.h"
#include "platform/machine_admin.h"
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

struct FileTraits {
  using Native = HANDLE;
  static HANDLE Invalid() { return INVALID_HANDLE_VALUE; }
  static bool Valid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void Close(HANDLE h) { CloseHandle(h); }
};
using UniqueFile = UniqueHandle<FileTraits>;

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
  UniqueFile f(CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!f) return false;
  return GetFileInformationByHandle(f.Get(), &info) != 0;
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
};

}  // namespace

std::unique_ptr<MachineAdmin> MakeNativeMachineAdmin() {
  return std::make_unique<Win32MachineAdmin>();
}

}  // namespace tarn::platform
